/*
 * A GtkWindow subclass whose map handler first gives an owner's callback the window and its data,
 * then maps it as GtkWindow does. placed_window_new stores the callback and its data on the
 * instance. placed_window_forget_owner clears both, so a window that outlives its owner maps as
 * plain GTK would. The callback's only chance to act is that moment before mapping.
 */
#include "platform/gtk/placed_window.h"

namespace quenlark::platform::gtk {
namespace {

// Named for the program: GLib registers the name for the whole process.
struct QuenlarkPlacedWindow {
  GtkWindow parent;
  BeforeMap before_map;
  void* data;
};

struct QuenlarkPlacedWindowClass {
  GtkWindowClass parent_class;
};

GType quenlark_placed_window_get_type();

G_DEFINE_TYPE(QuenlarkPlacedWindow, quenlark_placed_window, GTK_TYPE_WINDOW)

QuenlarkPlacedWindow* placed(GtkWidget* widget) {
  return G_TYPE_CHECK_INSTANCE_CAST(widget, quenlark_placed_window_get_type(), QuenlarkPlacedWindow);
}

void quenlark_placed_window_map(GtkWidget* widget) {
  QuenlarkPlacedWindow* window = placed(widget);
  // The callback runs before chaining up, so what it sets on the window is in place before the
  // parent class maps it. A null callback, as after placed_window_forget_owner, leaves only the
  // parent's map.
  if (window->before_map) window->before_map(widget, window->data);
  GTK_WIDGET_CLASS(quenlark_placed_window_parent_class)->map(widget);
}

void quenlark_placed_window_class_init(QuenlarkPlacedWindowClass* type) {
  GTK_WIDGET_CLASS(type)->map = quenlark_placed_window_map;
}

void quenlark_placed_window_init(QuenlarkPlacedWindow* window) {
  window->before_map = nullptr;
  window->data = nullptr;
}

}  // namespace

GtkWidget* placed_window_new(BeforeMap before_map, void* data) {
  // The "type" construct property makes it a toplevel; callback and data are set only after
  // construction, so no map can have run with them unset.
  auto* widget = GTK_WIDGET(g_object_new(quenlark_placed_window_get_type(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
  QuenlarkPlacedWindow* window = placed(widget);
  window->before_map = before_map;
  window->data = data;
  return widget;
}

void placed_window_forget_owner(GtkWidget* widget) {
  QuenlarkPlacedWindow* window = placed(widget);
  window->before_map = nullptr;
  window->data = nullptr;
}

}  // namespace quenlark::platform::gtk
