#include "platform/gtk/placed_window.h"

namespace quenlark::platform::gtk {
namespace {

struct PlacedWindow {
  GtkWindow parent;
  BeforeMap before_map;
  void* data;
};

struct PlacedWindowClass {
  GtkWindowClass parent_class;
};

GType placed_window_get_type();

G_DEFINE_TYPE(PlacedWindow, placed_window, GTK_TYPE_WINDOW)

void placed_window_map(GtkWidget* widget) {
  auto* window = G_TYPE_CHECK_INSTANCE_CAST(widget, placed_window_get_type(), PlacedWindow);
  if (window->before_map) window->before_map(widget, window->data);
  GTK_WIDGET_CLASS(placed_window_parent_class)->map(widget);
}

void placed_window_class_init(PlacedWindowClass* type) { GTK_WIDGET_CLASS(type)->map = placed_window_map; }

void placed_window_init(PlacedWindow* window) {
  window->before_map = nullptr;
  window->data = nullptr;
}

}  // namespace

GtkWidget* placed_window_new(BeforeMap before_map, void* data) {
  auto* window = static_cast<PlacedWindow*>(g_object_new(placed_window_get_type(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
  window->before_map = before_map;
  window->data = data;
  return GTK_WIDGET(window);
}

void placed_window_forget_owner(GtkWidget* widget) {
  auto* window = G_TYPE_CHECK_INSTANCE_CAST(widget, placed_window_get_type(), PlacedWindow);
  window->before_map = nullptr;
  window->data = nullptr;
}

}  // namespace quenlark::platform::gtk
