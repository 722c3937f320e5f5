#pragma once

#include <chrono>
#include <optional>

typedef struct _GtkWidget GtkWidget;

namespace quenlark::platform::gtk {

// How far the window manager's frame reaches past the window on each side, in device pixels.
struct FrameSides {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  int width() const { return left + right; }
  int height() const { return top + bottom; }
  friend bool operator==(const FrameSides&, const FrameSides&) = default;
};

// A place on the display, in device pixels from the root's corner.
struct DeviceRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const DeviceRect&, const DeviceRect&) = default;
};

// The frame once it is settled: as the window manager has published it, or as the display shows
// it where no window manager publishes one (none at all: nothing). Nothing while a window
// manager that publishes its frame has not yet done so for this window, which some do only a
// while after the window is on the screen.
std::optional<FrameSides> settled_frame(GtkWidget* window);

// The frame as the display shows it now, settled or not: while a window manager has yet to
// publish it, only part of it may show.
FrameSides shown_frame(GtkWidget* window);

// The window itself, inside any frame, where the display has it now, shown or not; nothing
// before it exists on the display. Read in device pixels, as the display counts them: the
// toolkit's own coordinates are divided by the scale and lose the odd pixel.
std::optional<DeviceRect> shown_window(GtkWidget* window);

// The frame the window manager will put around the window, which is not yet shown: as it has
// published it, or as it publishes it when asked, within `wait`. Nothing where the window manager
// publishes no frames, takes no such requests, or does not answer in time.
std::optional<FrameSides> frame_to_come(GtkWidget* window, std::chrono::milliseconds wait);

// Asks the display to put the window's corner at `x`, `y` device pixels, which the toolkit can
// ask only in steps of its scale. Nothing happens to a window that does not exist on the
// display yet.
void move_window_exactly(GtkWidget* window, int x, int y);

// Asks the display to make the window itself `width` by `height` device pixels, as the toolkit
// would only once it has shown the window at the size it had before. Nothing happens to a window
// that does not exist on the display yet.
void resize_window_exactly(GtkWidget* window, int width, int height);

// How the window manager holds the window: maximized each way (some maximize one way only, and
// some one way and then the other), full screen, minimized. In any of them, or on its way there,
// the window's place and size are the manager's, not the person's.
struct ManagedState {
  bool maximized_vertically = false;
  bool maximized_horizontally = false;
  bool fullscreen = false;
  bool minimized = false;
  // Maximized as the toolkit means it and as a window is kept: both ways.
  bool maximized() const { return maximized_vertically && maximized_horizontally; }
  bool stands_normal() const { return !(maximized_vertically || maximized_horizontally || fullscreen || minimized); }
  // Whether this holds any of what `asked` names.
  bool holds_any(ManagedState asked) const {
    return (asked.maximized_vertically && maximized_vertically) ||
           (asked.maximized_horizontally && maximized_horizontally) || (asked.fullscreen && fullscreen) ||
           (asked.minimized && minimized);
  }
  ManagedState with(ManagedState more) const {
    return {maximized_vertically || more.maximized_vertically, maximized_horizontally || more.maximized_horizontally,
            fullscreen || more.fullscreen, minimized || more.minimized};
  }
  friend bool operator==(const ManagedState&, const ManagedState&) = default;
};

// What the window manager says of the window now, as the display has it: only what it says it
// can hold a window in counts, for a state it cannot answer for (none at all: every state) is
// only what the toolkit asked for. Nothing where the display is not X11 or does not answer.
std::optional<ManagedState> told_state(GtkWidget* window);

// The state the window manager has just told, if `x_event` (an event as the display delivered
// it) is the change of the window's property that tells it: the toolkit hears of it only after
// the moves and sizes that came with it, and a window manager may send those first.
std::optional<ManagedState> state_told_by(GtkWidget* window, const void* x_event);

// A request, sent to the window manager by whoever asks (a pager, a key binding, the toolkit for
// the page), to change the window's maximized or full-screen state.
struct StateRequest {
  enum class Action { remove, add, toggle } action = Action::add;
  ManagedState states;
};

// Lets the window's display connection hear the requests others send the window manager about
// its windows' states, as they are sent and so before the window manager's answer (some move
// and size a window on its way to full screen or maximized before they tell it the state), and
// the moves of the frames the manager puts around them. Nothing where the display is not X11.
void hear_state_requests(GtkWidget* window);

// The request `x_event` (an event as the display delivered it) makes about the window, if it is
// one about its maximized or full-screen state, with only the states the window manager says it
// can answer for: a request no one answers leaves the window as it stands.
std::optional<StateRequest> state_request_for(GtkWidget* window, const void* x_event);

// A corner and a size on the display, in device pixels.
struct DeviceCorner {
  int x = 0;
  int y = 0;
  friend bool operator==(const DeviceCorner&, const DeviceCorner&) = default;
};
struct DeviceSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const DeviceSize&, const DeviceSize&) = default;
};

// The window directly below the root that holds the window: the window manager's frame, or the
// window itself where none holds it. 0 when the window is not on the display.
unsigned long outermost_window(GtkWidget* window);

// What one event the display delivered tells of where the window stands, in the order the window
// manager made its changes: a look at the display while events wait to be handled shows where
// the window stands after all of them.
struct PlaceTold {
  std::optional<DeviceCorner> edge;  // the corner of `outermost`, its border included
  std::optional<DeviceSize> size;    // the window's own, without the frame
  bool reparented = false;           // the window has been put in another window
};
std::optional<PlaceTold> place_told(GtkWidget* window, unsigned long outermost, const void* x_event);

// Whether `atom_name` names the property in which the window manager publishes the frame.
bool is_frame_property(const char* atom_name);

}  // namespace quenlark::platform::gtk
