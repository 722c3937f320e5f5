#include "platform/gtk/window_frame.h"

#include <gtk/gtk.h>

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

// Last: the X11 headers define names such as Status that other headers use.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace quenlark::platform::gtk {
namespace {

constexpr const char* frame_property = "_NET_FRAME_EXTENTS";

// Windows come and go on the display while they are read; an error then only means "not there".
class ErrorTrap {
 public:
  explicit ErrorTrap(GdkDisplay* display) : display_(display) { gdk_x11_display_error_trap_push(display_); }
  ~ErrorTrap() {
    if (display_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed() {
    const bool failed = gdk_x11_display_error_trap_pop(display_) != 0;
    display_ = nullptr;
    return failed;
  }

 private:
  GdkDisplay* display_;
};

GdkWindow* x11_surface_of(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !GDK_IS_X11_DISPLAY(gdk_window_get_display(surface))) return nullptr;
  return surface;
}

// The window directly below the root that holds `window`, or `window` itself; 0 when the display
// does not answer.
::Window outermost_of(Display* display, ::Window window) {
  for (int depth = 0; depth < 16; ++depth) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) break;
    window = parent;
  }
  return window;
}

// The window's outer edge below the root, its border included: a window manager that publishes
// nothing draws its frame as the window it puts the program's window in, and may draw part of
// it as that window's border.
std::optional<DeviceRect> outermost_rect(Display* display, ::Window window) {
  window = outermost_of(display, window);
  if (window == 0) return std::nullopt;
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  return DeviceRect{x, y, static_cast<int>(width + 2 * border), static_cast<int>(height + 2 * border)};
}

std::optional<DeviceRect> inner_rect(Display* display, ::Window window) {
  ::Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth)) return std::nullopt;
  int root_x = 0, root_y = 0;
  if (!XTranslateCoordinates(display, window, root, 0, 0, &root_x, &root_y, &child)) return std::nullopt;
  return DeviceRect{root_x, root_y, static_cast<int>(width), static_cast<int>(height)};
}

// The toolkit's own reading where the display is not X11: whole logical pixels.
FrameSides toolkit_frame(GtkWidget* window, GdkWindow* surface) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(surface, &frame);
  int x = 0, y = 0;
  gdk_window_get_origin(surface, &x, &y);
  const int scale = gtk_widget_get_scale_factor(window);
  const int left = std::max(0, x - frame.x);
  const int top = std::max(0, y - frame.y);
  const int right = std::max(0, frame.width - gdk_window_get_width(surface) - left);
  const int bottom = std::max(0, frame.height - gdk_window_get_height(surface) - top);
  return FrameSides{left * scale, right * scale, top * scale, bottom * scale};
}

// The thirty-two-bit items of the window's property `name` of type `type`, at most `most` of
// them; nothing when the window has no such property or the display does not answer.
std::optional<std::vector<long>> property_items(GdkWindow* surface, const char* name, Atom type, long most) {
  GdkDisplay* display = gdk_window_get_display(surface);
  Atom found = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  ErrorTrap trap(display);
  const int read =
      XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface),
                         gdk_x11_get_xatom_by_name_for_display(display, name), 0, most, False, type, &found, &format,
                         &items, &after, &data);
  std::optional<std::vector<long>> values;
  // Thirty-two-bit items come as longs.
  if (read == Success && !trap.failed() && data && found == type && format == 32) {
    const auto* first = reinterpret_cast<const long*>(data);
    values.emplace(first, first + items);
  }
  if (data) XFree(data);
  return values;
}

// left, right, top, bottom as the window manager published them on the window.
std::optional<FrameSides> published_frame(GdkWindow* surface) {
  const auto sides = property_items(surface, frame_property, XA_CARDINAL, 4);
  if (!sides || sides->size() != 4 ||
      !std::all_of(sides->begin(), sides->end(), [](long side) { return side >= 0 && side < 1 << 16; }))
    return std::nullopt;
  return FrameSides{static_cast<int>((*sides)[0]), static_cast<int>((*sides)[1]), static_cast<int>((*sides)[2]),
                    static_cast<int>((*sides)[3])};
}

// Whether a window manager holds the display that says it can hold a window in `state`.
bool answers_for(GdkWindow* surface, const char* state) {
  return gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(surface), gdk_atom_intern(state, FALSE));
}

bool publishes_frames(GdkWindow* surface) {
  return gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(surface),
                                             gdk_atom_intern_static_string(frame_property));
}

}  // namespace

std::optional<DeviceRect> shown_window(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return std::nullopt;
  if (!x11_surface_of(window)) {
    const int scale = gtk_widget_get_scale_factor(window);
    int x = 0, y = 0;
    gdk_window_get_origin(surface, &x, &y);
    return DeviceRect{x * scale, y * scale, gdk_window_get_width(surface) * scale,
                      gdk_window_get_height(surface) * scale};
  }
  GdkDisplay* display = gdk_window_get_display(surface);
  ErrorTrap trap(display);
  const auto rect = inner_rect(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface));
  if (trap.failed()) return std::nullopt;
  return rect;
}

FrameSides shown_frame(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return {};
  if (!x11_surface_of(window)) return gtk_widget_get_mapped(window) ? toolkit_frame(window, surface) : FrameSides{};
  if (publishes_frames(surface))
    if (const auto published = published_frame(surface)) return *published;
  GdkDisplay* display = gdk_window_get_display(surface);
  ErrorTrap trap(display);
  const auto inner = inner_rect(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface));
  const auto outer = outermost_rect(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface));
  if (trap.failed() || !inner || !outer) return {};
  const int left = std::max(0, inner->x - outer->x);
  const int top = std::max(0, inner->y - outer->y);
  return FrameSides{left, std::max(0, outer->width - inner->width - left), top,
                    std::max(0, outer->height - inner->height - top)};
}

std::optional<FrameSides> settled_frame(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return std::nullopt;
  if (!x11_surface_of(window) || !publishes_frames(surface)) return shown_frame(window);
  return published_frame(surface);
}

std::optional<FrameSides> frame_to_come(GtkWidget* window, std::chrono::milliseconds wait) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface || !publishes_frames(surface)) return std::nullopt;
  if (const auto published = published_frame(surface)) return published;
  if (!gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(surface),
                                           gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = GDK_WINDOW_XID(surface);
  request.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  request.xclient.format = 32;
  {
    ErrorTrap trap(display);
    XSendEvent(x_display, GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(surface))), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &request);
    XFlush(x_display);
  }
  // The answer comes as a change of the window's property, which the window hears: the display's
  // connection has something to read each time the answer may have come.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (const auto published = published_frame(surface)) return published;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd connection{ConnectionNumber(x_display), POLLIN, 0};
    poll(&connection, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 10)));
  }
}

void move_window_exactly(GtkWidget* window, int x, int y) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface) return;
  GdkDisplay* display = gdk_window_get_display(surface);
  ErrorTrap trap(display);
  XMoveWindow(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface), x, y);
}

void resize_window_exactly(GtkWidget* window, int width, int height) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface || width <= 0 || height <= 0) return;
  GdkDisplay* display = gdk_window_get_display(surface);
  ErrorTrap trap(display);
  XResizeWindow(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface), static_cast<unsigned>(width),
                static_cast<unsigned>(height));
}

std::optional<ManagedState> told_state(GtkWidget* window) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface) return std::nullopt;
  // A window the manager holds in no state has no such property.
  const auto atoms = property_items(surface, "_NET_WM_STATE", XA_ATOM, 64).value_or(std::vector<long>{});
  GdkDisplay* display = gdk_window_get_display(surface);
  const auto holds = [&](const char* state) {
    const auto atom = static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, state));
    return answers_for(surface, state) && std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
  };
  // A manager that keeps no such list (twm) still says a window is minimized the older way.
  const auto icccm = gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE");
  const auto old_state = property_items(surface, "WM_STATE", icccm, 1).value_or(std::vector<long>{});
  const bool iconic = !old_state.empty() && old_state.front() == IconicState;
  return ManagedState{holds("_NET_WM_STATE_MAXIMIZED_VERT"), holds("_NET_WM_STATE_MAXIMIZED_HORZ"),
                      holds("_NET_WM_STATE_FULLSCREEN"), holds("_NET_WM_STATE_HIDDEN") || iconic};
}

std::optional<ManagedState> state_told_by(GtkWidget* window, const void* x_event) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface || x_event == nullptr) return std::nullopt;
  const auto& event = *static_cast<const XEvent*>(x_event);
  if (event.type != PropertyNotify || event.xproperty.window != GDK_WINDOW_XID(surface)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(surface);
  if (event.xproperty.atom != gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE") &&
      event.xproperty.atom != gdk_x11_get_xatom_by_name_for_display(display, "WM_STATE"))
    return std::nullopt;
  return told_state(window);
}

void hear_state_requests(GtkWidget* window) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface) return;
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  const ::Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(surface)));
  ErrorTrap trap(display);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(x_display, root, &attributes)) return;
  // Added to what the toolkit already hears of the root, which it keeps.
  if ((attributes.your_event_mask & SubstructureNotifyMask) == 0)
    XSelectInput(x_display, root, attributes.your_event_mask | SubstructureNotifyMask);
}

std::optional<StateRequest> state_request_for(GtkWidget* window, const void* x_event) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface || x_event == nullptr) return std::nullopt;
  const auto& event = *static_cast<const XEvent*>(x_event);
  if (event.type != ClientMessage || event.xclient.window != GDK_WINDOW_XID(surface) || event.xclient.format != 32)
    return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(surface);
  const auto atom = [&](const char* name) { return static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, name)); };
  if (static_cast<long>(event.xclient.message_type) != atom("_NET_WM_STATE")) return std::nullopt;
  const long action = event.xclient.data.l[0];
  if (action < 0 || action > 2) return std::nullopt;
  const auto names = [&](const char* name) {
    return answers_for(surface, name) &&
           (event.xclient.data.l[1] == atom(name) || event.xclient.data.l[2] == atom(name));
  };
  StateRequest request{static_cast<StateRequest::Action>(action),
                       ManagedState{names("_NET_WM_STATE_MAXIMIZED_VERT"), names("_NET_WM_STATE_MAXIMIZED_HORZ"),
                                    names("_NET_WM_STATE_FULLSCREEN")}};
  if (request.states.stands_normal()) return std::nullopt;
  return request;
}

unsigned long outermost_window(GtkWidget* window) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface) return 0;
  GdkDisplay* display = gdk_window_get_display(surface);
  ErrorTrap trap(display);
  const ::Window outermost = outermost_of(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(surface));
  return trap.failed() ? 0 : outermost;
}

std::optional<PlaceTold> place_told(GtkWidget* window, unsigned long outermost, const void* x_event) {
  GdkWindow* surface = x11_surface_of(window);
  if (!surface || x_event == nullptr) return std::nullopt;
  const auto& event = *static_cast<const XEvent*>(x_event);
  const ::Window self = GDK_WINDOW_XID(surface);
  if (event.type == ReparentNotify && event.xreparent.window == self) return PlaceTold{.reparented = true};
  if (event.type != ConfigureNotify) return std::nullopt;
  const XConfigureEvent& configure = event.xconfigure;
  PlaceTold told;
  // The outermost window's place is told on the root, as the corner of its border. Of the window
  // itself only the size is taken: its place is told on its frame, or, when the window manager
  // sends it, on the root, inside the frame.
  if (configure.window == outermost && outermost != 0) told.edge = DeviceCorner{configure.x, configure.y};
  if (configure.window == self) told.size = DeviceSize{configure.width, configure.height};
  if (!told.edge && !told.size) return std::nullopt;
  return told;
}

bool is_frame_property(const char* atom_name) {
  return atom_name != nullptr && std::strcmp(atom_name, frame_property) == 0;
}

}  // namespace quenlark::platform::gtk
