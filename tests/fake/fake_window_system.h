#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event_loop.h"
#include "platform/window_system.h"

namespace quenlark::fake {

struct EmittedEvent {
  std::string event;
  json payload;
  // The one listener it was sent to; none when it went to the whole page.
  std::optional<std::uint64_t> listener;
};

class FakeWindowSystem;

// An in-memory window: every operation is recorded for the test to inspect.
class FakeWindow final : public platform::Window {
 public:
  FakeWindow(FakeWindowSystem& system, platform::WindowOptions options);

  const std::string& label() const override { return label_; }
  Result<std::string> url() const override;
  Status navigate(std::string_view url) override;
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status close() override;
  Status destroy() override;
  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_maximized_one_way() const override;
  Result<bool> is_fullscreen() const override;
  Result<bool> is_focused() const override;
  Result<platform::PhysicalPosition> outer_position() const override;
  Result<platform::PhysicalSize> outer_size() const override;
  Result<platform::PhysicalSize> inner_size() const override;
  // Where the window stands while it is neither maximized nor full screen; otherwise where it
  // comes back to, when known.
  Result<std::optional<platform::NormalPlacement>> normal_placement() const override;
  Result<double> scale_factor() const override;
  Result<std::optional<platform::Display>> current_display() const override;
  Status set_position(platform::PhysicalPosition position) override;
  Status set_size(platform::PhysicalSize size) override;
  Status set_inner_size(platform::PhysicalSize size) override;
  Status set_logical_size(platform::LogicalSize size) override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status start_dragging() override;
  Status emit(std::string_view event, const json& payload) override;
  Status emit_to_listener(std::string_view event, std::uint64_t listener, const json& payload) override;
  void on_event(platform::WindowEventHandler handler) override;
  Status reload() override;
  Status restart_content_process() override;
  std::uint64_t page_load() const override;
  Status on_process_failed(std::function<void()> handler) override;

  // What the test reads and sets.
  struct State {
    platform::WindowOptions options;
    std::string url;
    std::vector<std::string> navigations;
    std::vector<EmittedEvent> events;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool maximized_one_way = false;
    bool fullscreen = false;
    bool focused = false;
    bool destroyed = false;
    int close_requests = 0;
    // Every new load of the page: reloads and restarts of the content process alike.
    int reloads = 0;
    int content_restarts = 0;
    // Grows with each navigation and each new load.
    std::uint64_t page_load = 0;
    int process_failure_watchers = 0;
    int drags = 0;
    platform::PhysicalPosition position;
    platform::PhysicalSize size;  // with the frame
    // Where an enlarged window comes back to, as a window manager keeps it: where it stood when
    // maximize() was asked of it; nothing when it is not known.
    std::optional<platform::NormalPlacement> normal;
    // What a window manager adds around the window.
    platform::PhysicalSize frame;
    std::optional<platform::LogicalSize> logical_size;  // the last logical size set
    // Where the window stood when it first came on the screen.
    std::optional<platform::PhysicalPosition> first_shown_position;
    std::optional<platform::PhysicalSize> first_shown_size;
    double scale_factor = 1.0;
    std::optional<platform::Display> display;
    // Makes the named operation fail with this text ("navigate", "show", "close", "emit", ...).
    std::map<std::string, std::string> failures;
  };
  State snapshot() const;
  void deliver_process_failure();
  template <class F>
  void edit(F&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

 private:
  Status failure_for(const std::string& operation) const;
  // Keeps the place the window comes on the screen in, the first time it does.
  void note_first_shown();

  FakeWindowSystem& system_;
  std::string label_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<platform::WindowEventHandler> handlers_;
  std::vector<std::function<void()>> process_failed_handlers_;
};

// The window system of the tests: windows in memory and a real main thread of its own.
class FakeWindowSystem final : public platform::WindowSystem {
 public:
  FakeWindowSystem();
  ~FakeWindowSystem() override;

  MainThreadExecutor& main_thread() override { return loop_; }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override;
  std::shared_ptr<platform::Window> find_window(std::string_view label) const override;
  std::vector<std::shared_ptr<platform::Window>> windows() const override;
  std::vector<platform::Display> displays() const override;
  std::optional<platform::Display> primary_display() const override;
  Status emit_all(std::string_view event, const json& payload) override;
  void set_command_handler(platform::CommandHandler handler) override;
  void set_navigation_policy(platform::NavigationPolicy policy) override;
  void set_page_load_handler(platform::PageLoadHandler handler) override;
  void set_process_failed_handler(platform::ProcessFailedHandler handler) override;
  bool request_exit(int code) override;

  // Test controls.
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) const;
  void set_displays(std::vector<platform::Display> displays);
  void fail_window_creation(std::string text);
  std::optional<int> exit_code() const;
  // Calls the command handler as the bridge would, on the main thread, and waits for the reply.
  Result<ordered_json> call_command(platform::CommandCall call);
  // Ends the web view's content process as a crash would: the window's own subscribers and the
  // system's handler hear of it, on the main thread.
  void fail_process(std::string_view label);
  // Runs `work` on the main thread and waits for it.
  void run_on_main(std::function<void()> work);

 private:
  friend class FakeWindow;
  void forget(const std::string& label);

  EventLoop loop_;
  std::thread loop_thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
  std::vector<platform::Display> displays_{platform::Display{{0, 0}, {1920, 1080}, 1.0}};
  std::optional<std::string> creation_failure_;
  std::optional<int> exit_code_;
  platform::CommandHandler command_handler_;
  platform::NavigationPolicy navigation_policy_;
  platform::PageLoadHandler page_load_handler_;
  platform::ProcessFailedHandler process_failed_handler_;
};

}  // namespace quenlark::fake
