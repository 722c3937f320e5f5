#include "platform/gtk/window_frame.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

// Last: the X11 headers define names such as Status that other headers use.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace quenlark::platform::gtk {
namespace {

constexpr const char* frame_property = "_NET_FRAME_EXTENTS";

}  // namespace

FrameSides shown_frame(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !gtk_widget_get_mapped(window)) return {};
  // GDK reads the published frame when there is one, else the window's outermost ancestor
  // below the root.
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

namespace {

// left, right, top, bottom as the window manager published them on the window.
std::optional<FrameSides> published_frame(GdkWindow* surface) {
  GdkDisplay* display = gdk_window_get_display(surface);
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(display);
  const int read = XGetWindowProperty(xdisplay, GDK_WINDOW_XID(surface),
                                      gdk_x11_get_xatom_by_name_for_display(display, frame_property), 0, 4, False,
                                      XA_CARDINAL, &type, &format, &items, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  std::optional<FrameSides> frame;
  // Thirty-two-bit items come as longs.
  if (read == Success && data && type == XA_CARDINAL && format == 32 && items == 4) {
    const auto* sides = reinterpret_cast<const long*>(data);
    if (std::all_of(sides, sides + 4, [](long side) { return side >= 0 && side < 1 << 16; }))
      frame = FrameSides{static_cast<int>(sides[0]), static_cast<int>(sides[1]), static_cast<int>(sides[2]),
                         static_cast<int>(sides[3])};
  }
  if (data) XFree(data);
  return frame;
}

}  // namespace

std::optional<FrameSides> settled_frame(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(surface);
  if (!GDK_IS_X11_DISPLAY(display)) return shown_frame(window);
  if (!gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(surface),
                                           gdk_atom_intern_static_string(frame_property)))
    return shown_frame(window);
  return published_frame(surface);
}

bool is_frame_property(const char* atom_name) {
  return atom_name != nullptr && std::strcmp(atom_name, frame_property) == 0;
}

}  // namespace quenlark::platform::gtk
