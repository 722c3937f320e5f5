// The placement the program keeps between starts, on the program itself, under the window
// managers people use and under none. Everything is read from the display through a connection
// of the test's own, as the person sees it, and the program is ended the way the person ends it:
// through the window manager's close.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_program.h"
#include "platform/window_state.h"
#include "shared/app_settings.h"
#include "window_manager.h"

// Last, because Xlib defines names such as Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

std::ostream& operator<<(std::ostream& out, const Rect& rect) {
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

std::ostream& operator<<(std::ostream& out, const std::optional<Shown>& shown) {
  if (!shown) return out << "no single window on the screen";
  return out << "window " << shown->inner << ", frame " << shown->frame;
}

// The test's own connection to the display, apart from the toolkit's.
class DisplayLink {
 public:
  DisplayLink() : display_(XOpenDisplay(nullptr)) {}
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
      } else if (event.type == MapNotify && !first_maps_.contains(event.xmap.window) &&
                 places_.contains(event.xmap.window)) {
        first_maps_[event.xmap.window] = places_[event.xmap.window];
      }
    }
    const auto found = first_maps_.find(window);
    if (found == first_maps_.end()) return std::nullopt;
    return found->second;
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
};

// What the window managers and none: a person's desktop has one, and the state the program keeps
// must mean the same under each.
enum class Desk { none, openbox, fluxbox };

std::string name_of(Desk desk) {
  switch (desk) {
    case Desk::none: return "NoWindowManager";
    case Desk::openbox: return "Openbox";
    case Desk::fluxbox: return "Fluxbox";
  }
  return "";
}

class ProgramWindowState : public WindowManagedDesktop, public ::testing::WithParamInterface<Desk> {
 protected:
  void SetUp() override {
    desk_ = GetParam();
    WindowManagedDesktop::SetUp();
  }
  bool window_managed() const override { return GetParam() != Desk::none; }
  WindowManagerKind window_manager_kind() const override {
    return GetParam() == Desk::fluxbox ? WindowManagerKind::fluxbox : WindowManagerKind::openbox;
  }

  std::filesystem::path kept_file() const {
    return program_.home() / "config" / build_app_settings().identifier / platform::window_state_file_name;
  }

  std::optional<platform::WindowStateRecord> kept() const {
    const auto state = platform::read_window_state(kept_file());
    const auto found = state.find("main");
    if (found == state.end()) return std::nullopt;
    return found->second;
  }

  // The program's one window, once the window manager has done with it: its frame told where a
  // window manager frames it, and the same on two looks in a row.
  std::optional<Shown> settled_window(pid_t pid, const std::function<bool(const Shown&)>& wanted) {
    std::optional<Shown> last;
    std::optional<Shown> settled;
    program_.wait_until([&] {
      auto now = display_.the_shown_window(pid);
      const bool steady = now && last && now->client == last->client && now->inner == last->inner &&
                          now->frame == last->frame && (now->frame_published || desk_ == Desk::none) &&
                          wanted(*now);
      last = now;
      if (steady) settled = now;
      return steady;
    }, 60s);
    if (!settled) ADD_FAILURE() << "the window never settled; last seen: " << last;
    return settled;
  }

  // A close the pages did not answer in time leaves the window open, and the person closes it
  // again.
  std::optional<int> close_and_wait(pid_t pid, ::Window client) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      display_.ask_to_close(client);
      if (auto code = program_.wait_for_exit(pid, 15s)) return code;
    }
    return std::nullopt;
  }

  // The desk the program runs under from its next start on.
  void switch_desk(Desk desk) {
    desk_ = desk;
    if (desk == Desk::none) return use_window_manager(std::nullopt);
    use_window_manager(desk == Desk::fluxbox ? WindowManagerKind::fluxbox : WindowManagerKind::openbox);
  }

  // Waits until the workspace of the program's `count`th start has shown its page.
  void wait_for_workspace(int count) {
    ASSERT_TRUE(program_.wait_until([&] {
      int seen = 0;
      for (const PageReport& report : program_.page_reports()) seen += report.name == "renderer_heartbeat";
      return seen >= count;
    }, 120s)) << program_.record_text();
  }

  Desk desk_ = Desk::none;
  DisplayLink display_;
  // Every launch of the runtime brings up its workspace, whose page says so once.
  HostProgram program_{json::array(
      {json{{"page", json::array({json{{"command", "renderer_heartbeat"}, {"arguments", json::object()}}})}}})};
};

// The person sizes the workspace at the first start and moves it at every start, ends the
// program, and starts it again: the window comes back as they left it, and the kept size never
// grows by a frame told late.
TEST_P(ProgramWindowState, TwentyStartsWithAMoveAndAResizeKeepTheSize) {
  ASSERT_TRUE(display_);
  constexpr int starts = 20;
  const Rect person_size{0, 0, 900, 600};
  std::optional<platform::WindowStateRecord> first_kept;
  std::optional<Shown> left_before;
  int heartbeats = 0;
  for (int start = 0; start < starts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    const pid_t pid = program_.start();
    ASSERT_NO_FATAL_FAILURE(wait_for_workspace(++heartbeats));

    if (left_before) {
      // Where the person left it: the window's own size and the frame's place.
      const auto back = settled_window(pid, [&](const Shown& shown) {
        return shown.inner.width == left_before->inner.width && shown.inner.height == left_before->inner.height &&
               shown.frame.x == left_before->frame.x && shown.frame.y == left_before->frame.y;
      });
      ASSERT_TRUE(back) << "left as " << std::optional<Shown>(left_before);
    }

    const auto before = settled_window(pid, [](const Shown&) { return true; });
    ASSERT_TRUE(before);
    // The first start sizes the window, with a resize away and back; every start moves it to a
    // place of its own, so a size that grows at a start stays grown.
    if (start == 0) {
      display_.move_and_resize(before->client, 80, 60, 860, 560);
      ASSERT_TRUE(settled_window(pid, [](const Shown& shown) { return shown.inner.width == 860; }));
    }
    const int width = start == 0 ? person_size.width : before->inner.width;
    const int height = start == 0 ? person_size.height : before->inner.height;
    display_.move_and_resize(before->client, 90 + 9 * (start % 4), 70 + 6 * (start % 5), width, height);
    const auto left = settled_window(pid, [&](const Shown& shown) {
      return shown.inner.width == width && shown.inner.height == height && shown.frame.x != before->frame.x;
    });
    ASSERT_TRUE(left);

    ASSERT_EQ(close_and_wait(pid, left->client), 0) << program_.record_text();
    const auto kept_now = kept();
    ASSERT_TRUE(kept_now) << "nothing kept after start " << start + 1;
    EXPECT_EQ(kept_now->x, left->frame.x);
    EXPECT_EQ(kept_now->y, left->frame.y);
    if (!first_kept) first_kept = kept_now;
    left_before = left;
    ASSERT_EQ(kept_now->width, first_kept->width) << "the kept size changed at start " << start + 1;
    ASSERT_EQ(kept_now->height, first_kept->height) << "the kept size changed at start " << start + 1;
  }
}

// A place kept under one window manager comes back right under each other one, and under none:
// the window's own size, and its frame (the window itself, without one) where the frame was.
TEST_P(ProgramWindowState, APlaceKeptUnderOneDeskComesBackRightUnderEachOther) {
  ASSERT_TRUE(display_);
  const pid_t pid = program_.start();
  ASSERT_NO_FATAL_FAILURE(wait_for_workspace(1));
  const auto before = settled_window(pid, [](const Shown&) { return true; });
  ASSERT_TRUE(before);
  display_.move_and_resize(before->client, 130, 90, 900, 600);
  const auto left = settled_window(pid, [&](const Shown& shown) {
    return shown.inner.width == 900 && shown.inner.height == 600 && shown.frame.x != before->frame.x;
  });
  ASSERT_TRUE(left);
  ASSERT_EQ(close_and_wait(pid, left->client), 0) << program_.record_text();

  int starts = 1;
  for (Desk other : {Desk::none, Desk::openbox, Desk::fluxbox}) {
    if (other == GetParam()) continue;
    SCOPED_TRACE("then under " + name_of(other));
    ASSERT_NO_FATAL_FAILURE(switch_desk(other));
    const pid_t again = program_.start();
    ASSERT_NO_FATAL_FAILURE(wait_for_workspace(++starts));
    const auto back = settled_window(again, [&](const Shown& shown) {
      return shown.inner.width == 900 && shown.inner.height == 600 && shown.frame.x == left->frame.x &&
             shown.frame.y == left->frame.y;
    });
    ASSERT_TRUE(back) << "left as " << std::optional<Shown>(left);
    ASSERT_EQ(close_and_wait(again, back->client), 0) << program_.record_text();
  }
}

// A start with a kept place: the launcher is first mapped there, at the kept size, and never
// first where a window manager puts a new window.
TEST_P(ProgramWindowState, TheLauncherIsFirstMappedInTheKeptPlaceAndSize) {
  ASSERT_TRUE(display_);
  platform::WindowStateRecord place;
  place.width = 900;
  place.height = 600;
  place.x = 150;
  place.y = 110;
  ASSERT_TRUE(platform::write_window_state(kept_file(), {{"main", place}}));
  // The runtime never says it is ready, so the launcher stays on the screen.
  HostProgram& program = program_;
  program.set_launches(json::array({json{{"send_ready", false}}}));
  display_.watch_first_maps();
  const pid_t pid = program.start();

  const auto launcher = settled_window(pid, [](const Shown&) { return true; });
  ASSERT_TRUE(launcher);
  const auto outermost = display_.outermost(launcher->client);
  ASSERT_TRUE(outermost);
  std::optional<Rect> first;
  ASSERT_TRUE(program.wait_until([&] { return (first = display_.first_mapped(*outermost)).has_value(); }, 60s));
  const int frame_width = launcher->frame.width - launcher->inner.width;
  const int frame_height = launcher->frame.height - launcher->inner.height;
  EXPECT_EQ(*first, (Rect{150, 110, 900 + frame_width, 600 + frame_height}))
      << "the window is now " << std::optional<Shown>(launcher);
}

INSTANTIATE_TEST_SUITE_P(UnderEachDesk, ProgramWindowState,
                         ::testing::Values(Desk::none, Desk::openbox, Desk::fluxbox),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace quenlark::test
