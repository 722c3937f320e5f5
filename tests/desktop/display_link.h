#pragma once

// The display as a person sees it, read through a connection of the test's own, apart from the
// toolkit's: where the program's windows and their frames stand, in the display's own pixels.
#include <sys/types.h>

#include <map>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

// Last, because Xlib defines names such as Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace quenlark::test {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rect& rect) {
  return out << rect.width << "x" << rect.height << " at " << rect.x << "," << rect.y;
}

// A window of the program as the display shows it: the window itself (what the program draws
// in) and its frame, the window manager's decoration included.
struct Shown {
  ::Window client = 0;
  Rect inner;
  Rect frame;
  bool frame_published = false;
};

inline std::ostream& operator<<(std::ostream& out, const std::optional<Shown>& shown) {
  if (!shown) return out << "no single window on the screen";
  return out << "window " << shown->inner << ", frame " << shown->frame;
}

// The test's own connection to the display, apart from the toolkit's.
class DisplayLink {
 public:
  // The test's display, or the one named.
  explicit DisplayLink(const char* name = nullptr) : display_(XOpenDisplay(name)) {}
  ~DisplayLink() {
    if (display_) XCloseDisplay(display_);
  }
  DisplayLink(const DisplayLink&) = delete;
  DisplayLink& operator=(const DisplayLink&) = delete;

  explicit operator bool() const { return display_ != nullptr; }
  ::Display* get() const { return display_; }
  ::Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // The program's windows on the screen, at any depth below the root (a window manager puts
  // its frame between); the toolkit's small helper windows left out.
  std::vector<::Window> shown_windows_of(pid_t pid) {
    std::vector<::Window> found;
    collect(root(), pid, 0, found);
    return found;
  }

  // The one window of the program on the screen.
  std::optional<Shown> the_shown_window(pid_t pid) {
    const auto shown = shown_windows_of(pid);
    if (shown.size() != 1) return std::nullopt;
    return read(shown.front());
  }

  std::optional<Shown> read(::Window client) {
    Trap trap(*this);
    ::Window root_return = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, client, &root_return, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
    int root_x = 0, root_y = 0;
    if (!XTranslateCoordinates(display_, client, root(), 0, 0, &root_x, &root_y, &child)) return std::nullopt;
    Shown shown;
    shown.client = client;
    shown.inner = {root_x, root_y, static_cast<int>(width), static_cast<int>(height)};
    long sides[4] = {0, 0, 0, 0};
    shown.frame_published = cardinals(client, "_NET_FRAME_EXTENTS", sides, 4);
    shown.frame = {root_x - static_cast<int>(sides[0]), root_y - static_cast<int>(sides[2]),
                   static_cast<int>(width + sides[0] + sides[1]), static_cast<int>(height + sides[2] + sides[3])};
    if (trap.failed()) return std::nullopt;
    return shown;
  }

  // From now on, keeps where each window directly below the root stood when it was first
  // mapped, from the display's own events, so that no look comes too late to see it.
  void watch_first_maps() {
    XSelectInput(display_, root(), SubstructureNotifyMask);
    XSync(display_, False);
  }

  // The place a window below the root had when it was first mapped, once it has been.
  std::optional<Rect> first_mapped(::Window window) {
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == CreateNotify) {
        const auto& created = event.xcreatewindow;
        // A window's size leaves out its border, which a window manager may draw its frame with.
        places_[created.window] = {created.x, created.y, created.width + 2 * created.border_width,
                                   created.height + 2 * created.border_width};
      } else if (event.type == ConfigureNotify) {
        const auto& configured = event.xconfigure;
        places_[configured.window] = {configured.x, configured.y, configured.width + 2 * configured.border_width,
                                      configured.height + 2 * configured.border_width};
      } else if (event.type == MapNotify && places_.contains(event.xmap.window)) {
        maps_.push_back({event.xmap.window, places_[event.xmap.window]});
        if (!first_maps_.contains(event.xmap.window)) first_maps_[event.xmap.window] = places_[event.xmap.window];
      }
    }
    const auto found = first_maps_.find(window);
    if (found == first_maps_.end()) return std::nullopt;
    return found->second;
  }

  // How many maps of windows below the root have been seen so far, to look only at later ones.
  std::size_t maps_seen() {
    first_mapped(None);
    return maps_.size();
  }

  // The place a window below the root had when it was first mapped after the first `seen` maps,
  // once it has been: a window manager may map the frame it keeps for a window again.
  std::optional<Rect> first_mapped_after(std::size_t seen, ::Window window) {
    first_mapped(None);
    for (std::size_t index = seen; index < maps_.size(); ++index)
      if (maps_[index].first == window) return maps_[index].second;
    return std::nullopt;
  }

  // The window directly below the root that holds `window`: a window manager's frame, or the
  // window itself where none frames it.
  std::optional<::Window> outermost(::Window window) {
    Trap trap(*this);
    for (int depth = 0; depth < 8; ++depth) {
      ::Window root_return = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return std::nullopt;
      if (children) XFree(children);
      if (parent == root_return) return window;
      window = parent;
    }
    return std::nullopt;
  }

  // As a person's drag of the window's edges and title bar does, through the window manager.
  void move_and_resize(::Window client, int x, int y, int width, int height) {
    XMoveResizeWindow(display_, client, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  // The edge of the window directly below the root that holds `client`, its border included: a
  // window manager's frame as the display shows it, published or not.
  std::optional<Rect> outer_edge(::Window client) {
    const auto top = outermost(client);
    if (!top) return std::nullopt;
    Trap trap(*this);
    ::Window root_return = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, *top, &root_return, &x, &y, &width, &height, &border, &depth) || trap.failed())
      return std::nullopt;
    return Rect{x, y, static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
  }

  // As a person's drag of the window's edges does, through the window manager.
  void resize(::Window client, int width, int height) {
    XResizeWindow(display_, client, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(display_);
  }

  // Takes the window off the screen and puts it back, as the program does when it hides a
  // window and shows it again.
  void unmap(::Window client) {
    XUnmapWindow(display_, client);
    XFlush(display_);
  }
  void map(::Window client) {
    XMapWindow(display_, client);
    XFlush(display_);
  }
  bool viewable(::Window client) {
    Trap trap(*this);
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, client, &attributes) && !trap.failed() &&
           attributes.map_state == IsViewable;
  }

  // As a person's maximize or full-screen command does, through the window manager: asks it to
  // add or remove the named states (such as "_NET_WM_STATE_FULLSCREEN") of the window.
  void change_state(::Window client, bool add, const char* first, const char* second = nullptr) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = atom("_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = add ? 1 : 0;
    event.xclient.data.l[1] = static_cast<long>(atom(first));
    event.xclient.data.l[2] = second ? static_cast<long>(atom(second)) : 0;
    event.xclient.data.l[3] = 1;  // asked by an application
    XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

  // As a person's minimize button does, through the window manager.
  void minimize(::Window client) {
    XEvent event{};
    event.xclient = XClientMessageEvent{.type = ClientMessage, .window = client,
                                        .message_type = atom("WM_CHANGE_STATE"), .format = 32};
    event.xclient.data.l[0] = IconicState;
    XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display_);
  }

  // Whether the window manager says the window has the named state.
  bool has_state(::Window client, const char* name) {
    Trap trap(*this);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, client, atom("_NET_WM_STATE"), 0, 64, False, XA_ATOM, &type, &format, &items,
                           &after, &data) == Success && data != nullptr && format == 32) {
      const Atom wanted = atom(name);
      for (unsigned long index = 0; index < items; ++index)
        found = found || reinterpret_cast<const unsigned long*>(data)[index] == wanted;
    }
    if (data) XFree(data);
    return found && !trap.failed();
  }

  // As the close button of the title bar does.
  void ask_to_close(::Window client) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = client;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, client, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  // Windows come and go while they are looked at; an error then only means "not there".
  class Trap {
   public:
    explicit Trap(DisplayLink& display) : display_(display) {
      XSync(display_.display_, False);
      previous_ = XSetErrorHandler([](::Display*, XErrorEvent*) {
        ++errors_;
        return 0;
      });
      before_ = errors_;
    }
    ~Trap() {
      XSync(display_.display_, False);
      XSetErrorHandler(previous_);
    }
    bool failed() {
      XSync(display_.display_, False);
      return errors_ != before_;
    }

   private:
    static inline int errors_ = 0;
    DisplayLink& display_;
    int (*previous_)(::Display*, XErrorEvent*) = nullptr;
    int before_ = 0;
  };

  bool cardinals(::Window window, const char* name, long* values, unsigned long count) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool read = XGetWindowProperty(display_, window, atom(name), 0, static_cast<long>(count), False, XA_CARDINAL,
                                         &type, &format, &items, &after, &data) == Success &&
                      data != nullptr && format == 32 && items == count;
    if (read)
      for (unsigned long index = 0; index < count; ++index) values[index] = reinterpret_cast<long*>(data)[index];
    if (data) XFree(data);
    return read;
  }

  void collect(::Window window, pid_t pid, int depth, std::vector<::Window>& found) {
    Trap trap(*this);
    ::Window root_return = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, window, &root_return, &parent, &children, &count)) return;
    std::vector<::Window> below(children, children + count);
    if (children) XFree(children);
    for (::Window child : below) {
      long owner = 0;
      XWindowAttributes attributes{};
      if (cardinals(child, "_NET_WM_PID", &owner, 1) && owner == pid &&
          XGetWindowAttributes(display_, child, &attributes) && attributes.map_state == IsViewable &&
          attributes.width >= 400)
        found.push_back(child);
      else if (depth < 3)
        collect(child, pid, depth + 1, found);
    }
  }

  ::Display* display_;
  std::map<::Window, Rect> places_;
  std::map<::Window, Rect> first_maps_;
  // Every map below the root in the order the display told of them, with the place it had.
  std::vector<std::pair<::Window, Rect>> maps_;
};

}  // namespace quenlark::test
