#pragma once

#include <gtk/gtk.h>

namespace quenlark::platform::gtk {

// Called on the window thread as a toplevel is about to be shown on the display: after GTK has
// asked the display for the window's place and size, and before it maps the window.
using BeforeMap = void (*)(GtkWidget* window, void* data);

// A toplevel that lets its owner have the last word on its place before it is mapped. GTK asks
// for a toplevel's place as it shows it, in whole steps of its scale, and a window manager
// places a window where it finds it when it maps it.
GtkWidget* placed_window_new(BeforeMap before_map, void* data);

// The owner is gone: the window is shown, if ever again, as GTK places it.
void placed_window_forget_owner(GtkWidget* window);

}  // namespace quenlark::platform::gtk
