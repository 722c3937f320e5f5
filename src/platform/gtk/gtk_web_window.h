#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/window_frame.h"
#include "platform/gtk/window_placing.h"
#include "platform/gtk/window_thread.h"
#include "platform/window_system.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebContext WebKitWebContext;

namespace quenlark::platform::gtk {

class GtkWindowSystem;

// A GTK window holding one WebKit web view, both labelled alike. A call from another thread is
// carried to the main thread and waits there for its answer.
class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkWindowSystem& system, WebKitWebContext* context, const WindowOptions& options);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  Result<std::string> url() const override;
  Status navigate(std::string_view url) override;

  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status start_dragging() override;
  Status close() override;
  Status destroy() override;

  Result<bool> is_visible() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Result<bool> is_maximized_one_way() const override;
  Result<bool> is_fullscreen() const override;
  Result<bool> is_focused() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<std::optional<NormalPlacement>> normal_placement() const override;
  Result<double> scale_factor() const override;
  Result<std::optional<Display>> current_display() const override;
  Status set_position(PhysicalPosition position) override;
  Status set_size(PhysicalSize size) override;
  Status set_inner_size(PhysicalSize size) override;
  Status set_logical_size(LogicalSize size) override;

  Status emit(std::string_view event, const json& payload) override;
  Status emit_to_listener(std::string_view event, std::uint64_t listener, const json& payload) override;
  void on_event(WindowEventHandler handler) override;
  Status reload() override;
  Status restart_content_process() override;
  std::uint64_t page_load() const override { return page_load_.load(); }
  Status on_process_failed(std::function<void()> handler) override;

  // Writes what the web view shows now as a PNG file; `done` runs on the main thread.
  void save_snapshot(std::filesystem::path file, std::function<void(Status)> done);
  // The load kept back, now that the window system lets it start; nothing when none is.
  void start_held_load();
  // The web view itself, for tests that drive the engine directly.
  WebKitWebView* web_view() const { return view_; }

 private:
  template <class R, class F>
  R call_on_main(F&& body) const;
  Status run_in_bridge(const std::string& script);
  bool deliver(WindowEventKind kind);
  void forget_widgets();
  // Loads `url`, or keeps it for later while the window system holds this window's load back.
  void load(const std::string& url);
  void build_view();
  using AskedSize = WindowPlacing::AskedSize;
  // Asks GTK for the place last asked of this window, and forgets it once the window is on the
  // screen to keep it.
  void place_as_asked();
  // The frame once the window manager has settled it, else the one its other windows have.
  FrameSides frame_or_likely() const;
  // The window with its frame, in device pixels; off the screen, where it was last seen, and
  // before it has ever been on the display, what GTK means to give it.
  DeviceRect physical_frame() const;
  void remember_place();
  void learn_frame_before_showing();
  void ask_size(AskedSize size);
  // The size the window shows now, as the display last told it.
  WindowPlacing::ToolkitSize shown_size() const { return {last_width_, last_height_}; }
  bool stands_at(PhysicalPosition position) const;
  void wait_for_frame();
  void stop_frame_wait();
  static int on_frame_wait_over(void* data);
  void wait_for_answer();
  void stop_answer_wait();
  static int on_answer_wait_over(void* data);
  PhysicalSize inner_of(const AskedSize& asked) const;

  MainThreadExecutor& main_thread() const;
  ManagedState managed_state() const;

  static int on_delete(GtkWidget*, void*, GtkWebWindow* self);
  static void on_destroy(GtkWidget*, GtkWebWindow* self);
  static int on_configure(GtkWidget*, void* event, GtkWebWindow* self);
  static int on_map(GtkWidget*, void*, GtkWebWindow* self);
  static int on_unmap(GtkWidget*, void*, GtkWebWindow* self);
  static void before_map(GtkWidget*, void* self);
  static int on_property(GtkWidget*, void* event, GtkWebWindow* self);
  static int on_focus_in(GtkWidget*, void*, GtkWebWindow* self);
  static int on_state(GtkWidget*, void* event, GtkWebWindow* self);
  static int on_display_event(void* x_event, void* event, GtkWebWindow* self);
  static void on_load_changed(WebKitWebView*, int load_event, GtkWebWindow* self);
  static void on_uri_changed(WebKitWebView*, void* property, GtkWebWindow* self);
  static int on_decide_policy(WebKitWebView*, void* decision, int type, GtkWebWindow* self);
  static void on_process_terminated(WebKitWebView*, int reason, GtkWebWindow* self);
  static int on_script_message(WebKitUserContentManager*, void* value, void* reply,
                               GtkWebWindow* self);

  GtkWindowSystem& system_;
  std::string label_;
  std::function<bool(std::string_view url)> navigation_guard_;
  GtkWidget* window_ = nullptr;
  WebKitWebContext* context_;
  std::optional<Rgba> background_;
  // None until the window's first load starts (build_view).
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::vector<WindowEventHandler> handlers_;
  // The address last asked for, and whether its load waits for the window system.
  std::string requested_url_;
  bool load_held_ = false;
  std::vector<std::function<void()>> process_failed_handlers_;
  // Set while the end of the content process that the host asked for has not been reported.
  bool ending_process_ = false;
  // Main thread writes it when a page commits; command calls are stamped with it there.
  std::atomic<std::uint64_t> page_load_{0};
  // The web view's address as of its last change, for callers on other threads: a command's
  // caller check then never waits for the main thread, which may be waiting for that command.
  mutable std::mutex shown_url_mutex_;
  std::optional<std::string> shown_url_;
  bool closed_ = false;
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0;
  // Main thread only.
  WindowPlacing placing_;
};

template <class R, class F>
R GtkWebWindow::call_on_main(F&& body) const {
  return call_on_main_thread<R>(
      main_thread(),
      [this, &body]() -> R {
        if (!window_) return fail("The window is closed.");
        return body();
      },
      fail("The window system has stopped."));
}

}  // namespace quenlark::platform::gtk
