#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/geometry.h"
#include "platform/gtk/window_frame.h"

namespace quenlark::platform::gtk {

// What has been asked of a window's place and size and is still to be carried out, and where the
// window last stood: one record, changed only through the steps below, each named for what
// happened to the window, so that no callback of the window system keeps a rule of its own.
// Main thread only; the window carries out with GTK what the record says.
class WindowPlacing {
 public:
  // A size asked of the window, with the window manager's frame or without it.
  struct AskedSize {
    PhysicalSize size;
    bool with_frame = false;
  };
  // A size in the toolkit's own pixels.
  struct ToolkitSize {
    int width = 0, height = 0;
    friend bool operator==(const ToolkitSize&, const ToolkitSize&) = default;
  };

  void ask_position(PhysicalPosition position) { asked_position_ = position; }
  // Maximized: a window off the screen is first shown at its normal place and size and only then
  // maximized, for a window manager may otherwise take the maximized size as the one it returns
  // to (icewm). True while the maximize waits for the window to be on the screen.
  bool maximize_once_shown() { return maximize_asked_ = !on_screen_; }
  void maximize_withdrawn() { maximize_asked_ = false; }
  // Whether the window, now on the screen, is still to be maximized as asked; asked once.
  bool maximize_due() { return on_screen_ && std::exchange(maximize_asked_, false); }
  void ask_size(AskedSize size) { asked_size_ = size; }
  // The toolkit has been asked for `size`; the display has told of no size since.
  void toolkit_asked(ToolkitSize size) {
    requested_size_ = size;
    configured_since_request_ = false;
  }
  // The display told of the window's place and size.
  void configured() { configured_since_request_ = true; }
  // The window is on the screen. Where the display told it stood as it was shown, it stands as
  // asked: a move told after that is someone else's, however soon, and is not undone.
  void mapped() {
    on_screen_ = true;
    if (asked_position_ && told_edge_ && told_edge_->x == asked_position_->x && told_edge_->y == asked_position_->y)
      asked_position_.reset();
  }
  // The window has been put in another window (the window manager's frame), whose edge is yet to
  // be told.
  void reparented() { told_edge_.reset(); }
  void unmapped() {
    on_screen_ = false;
    enlarging_.reset();
  }
  // Someone asked the window manager for `request` of the window, which stands as `now`. Until
  // the window manager tells the window it is maximized or full screen as asked, or is asked to
  // leave it so, the window's moves are on the way there, not the person's: some window managers
  // move a window to the corner, or maximize it one way first, before they tell the state. True
  // when the window is now on its way, for no longer than the window waits for the answer.
  bool state_asked(StateRequest request, ManagedState now) {
    const bool enlarges = request.action == StateRequest::Action::add ||
                          (request.action == StateRequest::Action::toggle && !now.holds_any(request.states));
    if (enlarges)
      enlarging_ = request.states;
    else if (enlarging_ && enlarging_->holds_any(request.states))
      enlarging_.reset();
    return enlarges;
  }
  // The window manager told the window it holds it as `told`.
  void state_told(ManagedState told) {
    told_ = told;
    if (enlarging_ && told.holds_any(*enlarging_)) enlarging_.reset();
  }
  // No answer came to what was asked: the window stood as it was all along.
  void answer_wait_over() {
    answer_wait_timer = 0;
    enlarging_.reset();
    take_normal_place();
  }
  // The display told where the window's outer edge begins, or the window's own size. Told in the
  // order the window manager made its changes, while the window stood normal and was not on its
  // way elsewhere as far as was told before, they are the place it comes back to.
  void edge_told(DeviceCorner corner) {
    told_edge_ = corner;
    take_normal_place();
  }
  void size_told(DeviceSize size) {
    told_size_ = size;
    take_normal_place();
  }
  // The state to go by: as the window manager tells it, and any enlargement still on its way.
  ManagedState state_from(ManagedState told) const { return enlarging_ ? told.with(*enlarging_) : told; }
  void seen_at(DeviceRect place) { last_shown_ = place; }
  // The window is about to be shown where it was asked to stand: that is the place it comes back
  // to, also when it is shown maximized and so never stands there for the display to tell of.
  void shown_as_asked(NormalPlacement place) { normal_place_ = place; }
  // On the screen, the place asked has been carried out, and the size as well unless it is meant
  // with a frame the window manager has not told yet. True while the size waits for it.
  bool placed_on_screen(bool frame_known) {
    asked_position_.reset();
    if (asked_size_ && (!asked_size_->with_frame || frame_known)) asked_size_.reset();
    return asked_size_.has_value();
  }
  // The window shows `shown`: a size the person or the window manager gave it, other than the one
  // last asked, stands, and the size still to be asked is dropped.
  void shows(ToolkitSize shown) {
    if (asked_size_ && size_given_elsewhere(shown)) asked_size_.reset();
  }
  // The size stays as last asked, with the frame shown then, or none.
  void frame_wait_over() {
    frame_wait_timer = 0;
    asked_size_.reset();
  }

  bool on_screen() const { return on_screen_; }
  const std::optional<PhysicalPosition>& asked_position() const { return asked_position_; }
  bool maximize_asked() const { return maximize_asked_; }
  const std::optional<AskedSize>& asked_size() const { return asked_size_; }
  const std::optional<DeviceRect>& last_shown() const { return last_shown_; }
  bool anything_asked() const { return asked_position_ || asked_size_; }
  const std::optional<NormalPlacement>& normal_place() const { return normal_place_; }

  // The pending end of the wait for the frame: the id of the window system's timer, 0 for none.
  unsigned frame_wait_timer = 0;
  // The window directly below the root that holds the window, whose moves are the frame's: the
  // display's id for it, 0 while it is not known.
  unsigned long outermost_window = 0;
  // The pending end of the wait for the window manager's answer to a state asked: the id of the
  // window system's timer, 0 for none.
  unsigned answer_wait_timer = 0;

 private:
  // The one rule of the place a window comes back to: the last place and size told while it
  // stood neither maximized (either way) nor full screen nor minimized, nor on its way there.
  void take_normal_place() {
    if (!told_.stands_normal() || enlarging_ || !told_edge_ || !told_size_) return;
    normal_place_ = NormalPlacement{{told_edge_->x, told_edge_->y},
                                    {static_cast<std::uint32_t>(told_size_->width),
                                     static_cast<std::uint32_t>(told_size_->height)}};
  }
  bool size_given_elsewhere(ToolkitSize shown) const {
    return on_screen_ && requested_size_ && configured_since_request_ && !(shown == *requested_size_);
  }

  bool on_screen_ = false;
  // Reported as the window's own until it is on the screen to keep it.
  std::optional<PhysicalPosition> asked_position_;
  std::optional<AskedSize> asked_size_;
  bool maximize_asked_ = false;
  std::optional<ToolkitSize> requested_size_;
  bool configured_since_request_ = false;
  // Where the window stood as the display last had it on the screen.
  std::optional<DeviceRect> last_shown_;
  // What someone asked the window manager to make of the window and it has not yet told.
  std::optional<ManagedState> enlarging_;
  // What the display told of the window so far, in the order it was told.
  ManagedState told_;
  std::optional<DeviceCorner> told_edge_;
  std::optional<DeviceSize> told_size_;
  std::optional<NormalPlacement> normal_place_;
};

}  // namespace quenlark::platform::gtk
