/*
 * An in-memory window system for tests, with a real loop thread standing in for the main thread.
 * FakeWindowSystem owns windows by label, and each FakeWindow points back to it so that destroying
 * a window removes it from the map. Every window operation first checks a per-operation failure
 * set by the test, and then whether the window is destroyed. Success updates a State that
 * snapshot() copies out. Command calls, process failures and run_on_main post work to the loop
 * thread and block until it has run, so the handlers run there as they would on the host's main
 * thread.
 */
#include "fake/fake_window_system.h"

#include <algorithm>
#include <cmath>
#include <future>

namespace quenlark::fake {

FakeWindow::FakeWindow(FakeWindowSystem& system, platform::WindowOptions options)
    : system_(system), label_(options.label) {
  state_.url = options.url;
  state_.visible = options.visible;
  state_.size = {static_cast<std::uint32_t>(options.size.width),
                 static_cast<std::uint32_t>(options.size.height)};
  state_.options = std::move(options);
  // A window created visible counts as shown at creation.
  if (state_.visible) note_first_shown();
}

// Records the geometry at the first show only. A set first_shown_size marks that this has
// happened.
void FakeWindow::note_first_shown() {
  if (state_.first_shown_size) return;
  state_.first_shown_position = state_.position;
  state_.first_shown_size = state_.size;
}

Status FakeWindow::failure_for(const std::string& operation) const {
  const auto found = state_.failures.find(operation);
  // A failure configured for the operation takes precedence over the closed-window error.
  if (found != state_.failures.end()) return fail(found->second);
  if (state_.destroyed) return fail("the window is closed");
  return ok();
}

namespace {

platform::PhysicalSize without_frame(const FakeWindow::State& state) {
  // Removes the frame from the outer size, clamped at zero: 800x600 with a 16x40 frame gives
  // 784x560, and a frame larger than the size gives 0.
  return platform::PhysicalSize{state.size.width - std::min(state.size.width, state.frame.width),
                                state.size.height - std::min(state.size.height, state.frame.height)};
}

}  // namespace

// Must be expanded while mutex_ is held, since failure_for reads state_. On failure it returns
// that error from the enclosing method.
#define FAKE_CHECK(operation)                                    \
  if (auto status = failure_for(operation); !status) return fail(status.error())

Result<std::string> FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("url");
  return state_.url;
}

Status FakeWindow::navigate(std::string_view url) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("navigate");
  state_.url = std::string(url);
  state_.navigations.emplace_back(url);
  // Each navigation starts a new page; the counter is what command calls are stamped with.
  ++state_.page_load;
  return ok();
}

Status FakeWindow::show() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("show");
  state_.visible = true;
  note_first_shown();
  return ok();
}

Status FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("hide");
  state_.visible = false;
  return ok();
}

Status FakeWindow::unminimize() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("unminimize");
  state_.minimized = false;
  return ok();
}

Status FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("set_focus");
  state_.focused = true;
  return ok();
}

Status FakeWindow::close() {
  std::vector<platform::WindowEventHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    FAKE_CHECK("close");
    ++state_.close_requests;
    // Handlers are copied so they run without the lock and may call back into this window.
    handlers = handlers_;
  }
  bool prevented = false;
  for (const auto& handler : handlers)
    prevented = handler({platform::WindowEventKind::close_requested}) ==
                    platform::CloseDecision::prevent ||
                prevented;
  // close_requests has already been counted, even if the destroy then fails.
  if (!prevented) return destroy();
  return ok();
}

Status FakeWindow::destroy() {
  {
    std::lock_guard lock(mutex_);
    FAKE_CHECK("destroy");
    state_.destroyed = true;
    // From now on, every checked operation fails unless a specific failure is configured for it.
    state_.visible = false;
  }
  // Called outside the window's lock. After this, the system no longer finds the window, though
  // holders of the pointer keep the object alive.
  system_.forget(label_);
  return ok();
}

Result<bool> FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("is_visible");
  return state_.visible;
}

Result<bool> FakeWindow::is_minimized() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("is_minimized");
  return state_.minimized;
}

Result<bool> FakeWindow::is_maximized() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("is_maximized");
  return state_.maximized;
}

Result<bool> FakeWindow::is_maximized_one_way() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("is_maximized_one_way");
  return state_.maximized_one_way;
}

Result<bool> FakeWindow::is_fullscreen() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("is_fullscreen");
  return state_.fullscreen;
}

Result<bool> FakeWindow::is_focused() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("is_focused");
  return state_.focused;
}

Result<platform::PhysicalPosition> FakeWindow::outer_position() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("outer_position");
  return state_.position;
}

Result<platform::PhysicalSize> FakeWindow::outer_size() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("outer_size");
  return state_.size;
}

Result<platform::PhysicalSize> FakeWindow::inner_size() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("inner_size");
  return without_frame(state_);
}

Result<std::optional<platform::NormalPlacement>> FakeWindow::normal_placement() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("normal_placement");
  // While the window is maximized or fullscreen, the geometry saved by maximize() is returned.
  // This is nullopt if none was saved, for example when maximized_one_way was set directly.
  if (state_.maximized || state_.maximized_one_way || state_.fullscreen) return state_.normal;
  return std::optional<platform::NormalPlacement>(platform::NormalPlacement{state_.position, without_frame(state_)});
}

Result<double> FakeWindow::scale_factor() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("scale_factor");
  return state_.scale_factor;
}

Result<std::optional<platform::Display>> FakeWindow::current_display() const {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("current_display");
  return state_.display;
}

Status FakeWindow::set_position(platform::PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("set_position");
  state_.position = position;
  return ok();
}

Status FakeWindow::set_size(platform::PhysicalSize size) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("set_size");
  state_.size = size;
  return ok();
}

Status FakeWindow::set_inner_size(platform::PhysicalSize size) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("set_inner_size");
  // The frame is added back, the reverse of without_frame().
  state_.size = {size.width + state_.frame.width, size.height + state_.frame.height};
  return ok();
}

Status FakeWindow::set_logical_size(platform::LogicalSize size) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("set_logical_size");
  state_.logical_size = size;
  // Rounded to the nearest pixel: 400x300 at scale factor 1.5 gives 600x450.
  state_.size = {static_cast<std::uint32_t>(std::lround(size.width * state_.scale_factor)),
                 static_cast<std::uint32_t>(std::lround(size.height * state_.scale_factor))};
  return ok();
}

Status FakeWindow::maximize() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("maximize");
  // Saves the normal placement only when entering maximized from a plain state, so a second
  // maximize doesn't overwrite it with maximized geometry.
  if (!state_.maximized && !state_.fullscreen)
    state_.normal = platform::NormalPlacement{state_.position, without_frame(state_)};
  state_.maximized = true;
  return ok();
}

Status FakeWindow::unmaximize() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("unmaximize");
  // Only clears the flag. The position and size saved in normal are not restored.
  state_.maximized = false;
  return ok();
}

Status FakeWindow::minimize() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("minimize");
  state_.minimized = true;
  return ok();
}

Status FakeWindow::start_dragging() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("start_dragging");
  ++state_.drags;
  return ok();
}

Status FakeWindow::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("emit");
  state_.events.push_back({std::string(event), payload});
  return ok();
}

Status FakeWindow::emit_to_listener(std::string_view event, std::uint64_t listener, const json& payload) {
  std::lock_guard lock(mutex_);
  // Shares the "emit" failure key, so one configured failure breaks both kinds of emit.
  FAKE_CHECK("emit");
  state_.events.push_back({std::string(event), payload, listener});
  return ok();
}

void FakeWindow::on_event(platform::WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_.push_back(std::move(handler));
}

Status FakeWindow::reload() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("reload");
  ++state_.reloads;
  ++state_.page_load;
  return ok();
}

Status FakeWindow::restart_content_process() {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("restart_content_process");
  ++state_.content_restarts;
  // A content restart also counts as a reload and a new page.
  ++state_.reloads;
  ++state_.page_load;
  return ok();
}

// Unchecked, so it still answers after the window is closed.
std::uint64_t FakeWindow::page_load() const {
  std::lock_guard lock(mutex_);
  return state_.page_load;
}

Status FakeWindow::on_process_failed(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  FAKE_CHECK("on_process_failed");
  ++state_.process_failure_watchers;
  process_failed_handlers_.push_back(std::move(handler));
  return ok();
}

void FakeWindow::deliver_process_failure() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    // Copied so the handlers run without the lock held.
    handlers = process_failed_handlers_;
  }
  for (const auto& handler : handlers) handler();
}

FakeWindow::State FakeWindow::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

#undef FAKE_CHECK

// loop_thread_ is started in the initializer and runs loop_.run().
FakeWindowSystem::FakeWindowSystem() : loop_thread_([this] { loop_.run(); }) {
  // The loop thread marks itself as the main thread once it runs.
  while (!loop_.post([] {})) std::this_thread::yield();
  // Returns only after a posted task has run, so construction ends with the loop dispatching.
  run_on_main([] {});
}

FakeWindowSystem::~FakeWindowSystem() {
  loop_.quit();
  loop_thread_.join();
}

Result<std::shared_ptr<platform::Window>> FakeWindowSystem::create_window(
    const platform::WindowOptions& options) {
  std::lock_guard lock(mutex_);
  // A configured creation failure comes first and persists for every later call.
  if (creation_failure_) return fail(*creation_failure_);
  // Labels are unique. A duplicate fails and leaves the existing window in place.
  if (windows_.contains(options.label)) return fail("a window with the label " + options.label + " already exists");
  // The window keeps a reference to this system, which must outlive it.
  auto window = std::make_shared<FakeWindow>(*this, options);
  windows_.emplace(options.label, window);
  return std::shared_ptr<platform::Window>(window);
}

std::shared_ptr<platform::Window> FakeWindowSystem::find_window(std::string_view label) const {
  return fake_window(label);
}

std::shared_ptr<FakeWindow> FakeWindowSystem::fake_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<platform::Window>> FakeWindowSystem::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<platform::Window>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

std::vector<platform::Display> FakeWindowSystem::displays() const {
  std::lock_guard lock(mutex_);
  return displays_;
}

std::optional<platform::Display> FakeWindowSystem::primary_display() const {
  std::lock_guard lock(mutex_);
  if (displays_.empty()) return std::nullopt;
  return displays_.front();
}

Status FakeWindowSystem::emit_all(std::string_view event, const json& payload) {
  // Works on a copied list without the system lock. It stops at the first failing window, after
  // earlier windows have already received the event.
  for (const auto& window : windows())
    if (auto sent = window->emit(event, payload); !sent) return sent;
  return ok();
}

void FakeWindowSystem::set_command_handler(platform::CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void FakeWindowSystem::set_navigation_policy(platform::NavigationPolicy policy) {
  std::lock_guard lock(mutex_);
  navigation_policy_ = std::move(policy);
}

void FakeWindowSystem::set_page_load_handler(platform::PageLoadHandler handler) {
  std::lock_guard lock(mutex_);
  page_load_handler_ = std::move(handler);
}

void FakeWindowSystem::set_process_failed_handler(platform::ProcessFailedHandler handler) {
  std::lock_guard lock(mutex_);
  process_failed_handler_ = std::move(handler);
}

// Only records the code. The loop keeps running, and the call always reports success.
bool FakeWindowSystem::request_exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
  return true;
}

void FakeWindowSystem::set_displays(std::vector<platform::Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeWindowSystem::fail_window_creation(std::string text) {
  std::lock_guard lock(mutex_);
  creation_failure_ = std::move(text);
}

std::optional<int> FakeWindowSystem::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

Result<ordered_json> FakeWindowSystem::call_command(platform::CommandCall call) {
  platform::CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  if (!handler) return fail("no command handler");
  auto reply = std::make_shared<std::promise<Result<ordered_json>>>();
  auto answer = reply->get_future();
  // The handler runs on the loop thread. This caller must not be that thread, and the handler must
  // call its reply callback, since answer.get() blocks until it does.
  loop_.post([this, handler, call = std::move(call), reply]() mutable {
    // Stamped with the page its window shows, as the bridge stamps every call.
    if (auto window = fake_window(call.window_label)) call.page_load = window->page_load();
    handler(std::move(call), [reply](Result<ordered_json> result) { reply->set_value(std::move(result)); });
  });
  return answer.get();
}

void FakeWindowSystem::fail_process(std::string_view label) {
  platform::ProcessFailedHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = process_failed_handler_;
  }
  auto window = fake_window(label);
  // Capturing by reference is fine here because run_on_main waits for the work to finish.
  run_on_main([&] {
    // The window's own watchers run before the system-wide handler.
    if (window) window->deliver_process_failure();
    if (handler) handler(label);
  });
}

void FakeWindowSystem::run_on_main(std::function<void()> work) {
  // On the loop thread the work runs inline. Posting and waiting there would never return.
  if (loop_.is_current()) return work();
  std::promise<void> done;
  loop_.post([&] {
    work();
    done.set_value();
  });
  // Blocks until the loop has run the work, which keeps the by-reference capture of done and work
  // valid.
  done.get_future().get();
}

void FakeWindowSystem::forget(const std::string& label) {
  std::lock_guard lock(mutex_);
  // Erasing an absent label does nothing.
  windows_.erase(label);
}

}  // namespace quenlark::fake
