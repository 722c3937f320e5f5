#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/main_thread.h"
#include "core/result.h"
#include "platform/geometry.h"

namespace quenlark::platform {

// What a page asked the host to do: the command, its arguments, and who asked. The caller's
// label and URL come from the web view itself (top frame), never from the request.
struct CommandCall {
  std::string command;
  json arguments = json::object();
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  // Which of the web view's pages sent it: the number that Window::page_load gave while that
  // page was shown.
  std::uint64_t page_load = 0;
};

// Resolves or rejects the page's call: a JSON value (records keep their declared key order), or
// an error text sent as a JSON string.
// It may be called from any thread, exactly once.
using CommandReply = std::function<void(Result<ordered_json>)>;
using CommandHandler = std::function<void(CommandCall call, CommandReply reply)>;

// `state_changed`: the window became maximized or full screen, or came back from either.
enum class WindowEventKind { close_requested, destroyed, focused, moved, resized, state_changed };

struct WindowEvent {
  WindowEventKind kind;
};

// Returned by a handler of close_requested: hold the close back or let it pass.
enum class CloseDecision { allow, prevent };
using WindowEventHandler = std::function<CloseDecision(const WindowEvent& event)>;

// A navigation the page or the host started; the handler allows or refuses it.
using NavigationPolicy = std::function<bool(std::string_view window_label, std::string_view url)>;
// The web view reports each load twice: when it starts and when it finishes.
enum class PageLoadStage { started, finished };
using PageLoadHandler = std::function<void(std::string_view window_label, std::string_view url,
                                           PageLoadStage stage)>;
// The web view's content process ended (crash, kill, out of memory).
using ProcessFailedHandler = std::function<void(std::string_view window_label)>;

// The event loop's life: `ready` first, from inside the loop; `exit_requested` and `exit` last.
enum class RunEvent { ready, exit_requested, exit };
using RunEventHandler = std::function<void(RunEvent event)>;

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  LogicalSize size;
  std::optional<LogicalSize> min_size;
  std::optional<Rgba> background;
  bool visible = true;
  // The window's own say over where its page may go, asked after the system's policy; the host
  // keeps a window on the origin it was opened for with it.
  std::function<bool(std::string_view url)> navigation_guard;
};

// A labelled window with one web view labelled like the window. Calls may come from any thread:
// the implementation carries each out on the main thread and waits for its answer (inline when
// already there). The error texts are the system's own.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual Result<std::string> url() const = 0;
  virtual Status navigate(std::string_view url) = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // Asks the window to close, which delivers close_requested to its handlers first.
  virtual Status close() = 0;
  // Ends the window without asking its handlers.
  virtual Status destroy() = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_minimized() const = 0;
  // Maximized both ways, as a window is kept and comes back.
  virtual Result<bool> is_maximized() const = 0;
  // Maximized one way only (vertically or horizontally), which the window manager holds as the
  // person asked it and a kept window does not come back to.
  virtual Result<bool> is_maximized_one_way() const = 0;
  virtual Result<bool> is_fullscreen() const = 0;
  // Whether the window has the keyboard focus of the desktop.
  virtual Result<bool> is_focused() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  // The window without the frame a window manager puts around it: the same under every window
  // manager and under none, however late one says how wide its frame is.
  virtual Result<PhysicalSize> inner_size() const = 0;
  // Where the window comes back to from maximized or full screen, and where it stands otherwise;
  // nothing while it is enlarged and has not stood otherwise. Moves the window manager made
  // before an enlargement count, however late the window hears of them.
  virtual Result<std::optional<NormalPlacement>> normal_placement() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // The display that holds most of the window, when the system knows one.
  virtual Result<std::optional<Display>> current_display() const = 0;
  virtual Status set_position(PhysicalPosition position) = 0;
  // With the frame.
  virtual Status set_size(PhysicalSize size) = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;
  virtual Status set_logical_size(LogicalSize size) = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status minimize() = 0;
  // Lets the window manager move the window with the pointer, from where the pointer is now, as a
  // drag on a title bar does.
  virtual Status start_dragging() = 0;

  // Sends a named event with its payload to this window's page.
  virtual Status emit(std::string_view event, const json& payload) = 0;
  // Sends a named event to the one listener that the page numbered `listener` when it began to
  // listen, unless that listener has heard this event already: it catches a new listener up on
  // what was sent before it listened, and the page's other listeners hear nothing.
  virtual Status emit_to_listener(std::string_view event, std::uint64_t listener, const json& payload) = 0;

  // Handlers live as long as the window.
  virtual void on_event(WindowEventHandler handler) = 0;

  // Loads the current page again, in a new content process when the old one has ended.
  virtual Status reload() = 0;
  // Ends the web view's content process, also one that no longer answers, and loads the current
  // page anew in a new one. This end is the host's own: no process-failed handler hears of it.
  virtual Status restart_content_process() = 0;
  // Counts the pages the web view has shown: it grows when a new page takes the view's place
  // (a navigation or a reload), never for a page that only started loading.
  virtual std::uint64_t page_load() const = 0;
  // Calls `handler` on the main thread each time this web view's content process ends (crash,
  // kill, out of memory); the subscription lasts as long as the web view. Fails when the web
  // view is gone.
  virtual Status on_process_failed(std::function<void()> handler) = 0;
};

// The desktop's windows, displays and event loop.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual MainThreadExecutor& main_thread() = 0;

  virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
  virtual std::shared_ptr<Window> find_window(std::string_view label) const = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

  virtual std::vector<Display> displays() const = 0;
  virtual std::optional<Display> primary_display() const = 0;

  // Sends a named event with its payload to every window's page.
  virtual Status emit_all(std::string_view event, const json& payload) = 0;

  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_navigation_policy(NavigationPolicy policy) = 0;
  virtual void set_page_load_handler(PageLoadHandler handler) = 0;
  virtual void set_process_failed_handler(ProcessFailedHandler handler) = 0;

  // Ends the event loop; the process then exits with `code`. False when the loop is not running.
  virtual bool request_exit(int code) = 0;
};

}  // namespace quenlark::platform
