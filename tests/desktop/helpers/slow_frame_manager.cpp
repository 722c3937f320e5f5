// A small reparenting window manager for the window tests: it frames each window with 4 pixels
// left, right and below and 24 above, says that it publishes its frame, and publishes it only
// once the test tells it to (SIGUSR1), or never.
//
//   slow_frame_manager <late | never>
//
// It places a window's frame where the window asked to stand, carries out every size and place
// asked of it, and names itself "slow-frame-manager" as window managers do.
#include <poll.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Border widths used three ways: to size each frame, to place the client inside it, and as the
// published extents. A 100x50 client gets a 108x78 frame with the client at (4, 24) inside it.
constexpr int left = 4, right = 4, top = 24, bottom = 4;

// Set by SIGUSR1: the test has looked at the windows without their frames.
volatile sig_atomic_t publish_asked = 0;

// One per client window. `published` makes `publish_all` set each client's extents once, however
// often the flag is seen.
struct Framed {
  ::Window frame = 0;
  bool published = false;
};

class Manager {
 public:
  Manager(::Display* display, bool publishes) : display_(display), root_(DefaultRootWindow(display)), publishes_(publishes) {}

  // Selecting SubstructureRedirect on the root is the request that fails with BadAccess while
  // another manager runs. XSync makes that error arrive, and exit through the handler, before
  // anything is announced. In the shown code this always returns true.
  bool take_over() {
    // Every other error returns 0 and is ignored, such as a request on a window destroyed since
    // its event was read.
    XSetErrorHandler([](::Display*, XErrorEvent* error) {
      // Another manager holds the root: give up; anything else is a window that went away.
      if (error->request_code == 2 /* ChangeWindowAttributes */ && error->error_code == BadAccess) std::exit(2);
      return 0;
    });
    XSelectInput(display_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display_, False);
    announce();
    return true;
  }

  // Each pass drains the queued events, then checks the signal flag, then waits at most 20 ms for
  // the connection. That wait bounds how late a SIGUSR1 is seen when no X traffic comes.
  void run() {
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      // The flag is never cleared. Once asked, every later pass publishes for windows framed since
      // then too.
      if (publish_asked && publishes_) publish_all();
      pollfd watched{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&watched, 1, 20);
    }
  }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // The check window is a 1x1 child of the root, off screen. Both the root and the check window
  // point at it, and the name goes on it. The count 3 passed for `_NET_SUPPORTED` must match the
  // array.
  void announce() {
    const ::Window check = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
    const char name[] = "slow-frame-manager";
    for (::Window window : {root_, check})
      XChangeProperty(display_, window, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check), 1);
    XChangeProperty(display_, check, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name), static_cast<int>(std::strlen(name)));
    const Atom supported[] = {atom("_NET_SUPPORTING_WM_CHECK"), atom("_NET_WM_NAME"), atom("_NET_FRAME_EXTENTS")};
    XChangeProperty(display_, root_, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 3);
    XFlush(display_);
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case MapRequest: map(event.xmaprequest.window); break;
      case ConfigureRequest: configure(event.xconfigurerequest); break;
      case UnmapNotify: unmapped(event.xunmap); break;
      case DestroyNotify: destroyed(event.xdestroywindow.window); break;
      default: break;
    }
  }

  // Only the first MapRequest of a client makes its frame, at the place the client asked for.
  // Later ones reuse that frame. The save set hands the client back to the root if this connection
  // closes. The frame's substructure masks route the client's later requests and unmap and destroy
  // notices here.
  void map(::Window client) {
    auto found = framed_.find(client);
    if (found == framed_.end()) {
      XWindowAttributes attributes{};
      if (!XGetWindowAttributes(display_, client, &attributes)) return;
      const ::Window frame =
          XCreateSimpleWindow(display_, root_, attributes.x, attributes.y,
                              static_cast<unsigned>(attributes.width + left + right),
                              static_cast<unsigned>(attributes.height + top + bottom), 0, 0, 0x808080);
      XSelectInput(display_, frame, SubstructureRedirectMask | SubstructureNotifyMask);
      XAddToSaveSet(display_, client);
      XReparentWindow(display_, client, frame, left, top);
      found = framed_.emplace(client, Framed{frame}).first;
    }
    XMapWindow(display_, client);
    XMapWindow(display_, found->second.frame);
    tell_place(client);
    XFlush(display_);
  }

  // Windows not yet framed get exactly what they asked. For framed ones only size and place are
  // applied, and the place goes to the frame. Asked for width 200 at x=50, the client becomes 200
  // wide and the frame stands at x=50, 208 wide.
  void configure(const XConfigureRequestEvent& request) {
    const auto found = framed_.find(request.window);
    if (found == framed_.end()) {
      XWindowChanges changes{request.x, request.y, request.width, request.height, request.border_width,
                             request.above, request.detail};
      XConfigureWindow(display_, request.window, static_cast<unsigned>(request.value_mask), &changes);
      XFlush(display_);
      return;
    }
    XWindowAttributes client{}, frame{};
    if (!XGetWindowAttributes(display_, request.window, &client) ||
        !XGetWindowAttributes(display_, found->second.frame, &frame))
      return;
    const int width = (request.value_mask & CWWidth) ? request.width : client.width;
    const int height = (request.value_mask & CWHeight) ? request.height : client.height;
    // The window's corner is where its frame's goes, as for a window that gravitates north-west.
    const int x = (request.value_mask & CWX) ? request.x : frame.x;
    const int y = (request.value_mask & CWY) ? request.y : frame.y;
    XResizeWindow(display_, request.window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XMoveResizeWindow(display_, found->second.frame, x, y, static_cast<unsigned>(width + left + right),
                      static_cast<unsigned>(height + top + bottom));
    tell_place(request.window);
    XFlush(display_);
  }

  // The window learns where it stands on the root, as a reparented window must be told.
  void tell_place(::Window client) {
    const auto found = framed_.find(client);
    XWindowAttributes frame{}, attributes{};
    if (found == framed_.end() || !XGetWindowAttributes(display_, found->second.frame, &frame) ||
        !XGetWindowAttributes(display_, client, &attributes))
      return;
    XEvent event{};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.event = client;
    event.xconfigure.window = client;
    // Root coordinates are the frame's origin plus the borders: a frame at (50, 30) reports (54,
    // 54).
    event.xconfigure.x = frame.x + left;
    event.xconfigure.y = frame.y + top;
    event.xconfigure.width = attributes.width;
    event.xconfigure.height = attributes.height;
    XSendEvent(display_, client, False, StructureNotifyMask, &event);
  }

  // Only the notice delivered through the frame counts. The frame stays in `framed_`, so a later
  // MapRequest shows it again instead of making another.
  void unmapped(const XUnmapEvent& event) {
    const auto found = framed_.find(event.window);
    if (found == framed_.end() || event.event != found->second.frame) return;
    XUnmapWindow(display_, found->second.frame);
    XFlush(display_);
  }

  // Erasing the entry means a reused window id is framed anew.
  void destroyed(::Window client) {
    const auto found = framed_.find(client);
    if (found == framed_.end()) return;
    XDestroyWindow(display_, found->second.frame);
    framed_.erase(found);
    XFlush(display_);
  }

  void publish_all() {
    for (auto& [client, framed] : framed_) {
      if (framed.published) continue;
      framed.published = true;
      // The order left, right, top, bottom is the order `_NET_FRAME_EXTENTS` takes.
      const long sides[] = {left, right, top, bottom};
      XChangeProperty(display_, client, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(sides), 4);
    }
    XFlush(display_);
  }

  ::Display* display_;
  ::Window root_;
  bool publishes_;
  std::map<::Window, Framed> framed_;
};

}  // namespace

int main(int argc, char** argv) {
  // Anything but exactly one argument, "late" or "never", ends with exit code 64.
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode != "late" && mode != "never") {
    std::fprintf(stderr, "usage: slow_frame_manager <late | never>\n");
    return 64;
  }
  const bool publishes = mode == "late";
  // The handler is set before the display opens, so a SIGUSR1 sent once it is in place sets the
  // flag instead of ending the process. With no SA_RESTART, the signal cuts the 20 ms poll short.
  // Under "never" the flag is set but never acted on.
  struct sigaction asked {};
  asked.sa_handler = [](int) { publish_asked = 1; };
  sigaction(SIGUSR1, &asked, nullptr);
  ::Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "slow_frame_manager: no display\n");
    return 1;
  }
  Manager manager(display, publishes);
  if (!manager.take_over()) return 2;
  manager.run();
}
