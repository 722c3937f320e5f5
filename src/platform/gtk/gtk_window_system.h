#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bundled_content.h"
#include "platform/gtk/gtk_main_thread.h"
#include "platform/gtk/gtk_web_window.h"
#include "platform/page_download.h"
#include "platform/window_system.h"

typedef struct _GMainLoop GMainLoop;

namespace quenlark::platform::gtk {

struct GtkWindowSystemOptions {
  // The URI scheme of the host's own content and what serves it.
  std::string bundled_scheme;
  BundledContentHandler bundled_content;
  // Where pages keep their storage; without one the web views keep nothing on disk.
  std::optional<std::filesystem::path> website_data;
  // Where downloads land; empty means the user's download folder.
  std::filesystem::path download_folder;
  // Told of every download once its file is complete or it has failed; may be empty.
  PageDownloadHandler download_ended;
  // The page of the frame that seals every page command before it reaches the host; empty when
  // pages send their commands as they are.
  std::string isolation_frame_url;
  // A style sheet for every page that the page's own policy does not govern.
  std::string page_style;
  // Freezes Object.prototype in every page before any of its scripts runs.
  bool freeze_prototype = false;
  // The longest a later window's load waits for the first window's page.
  std::chrono::milliseconds first_page_longest_hold{1500};
  // The longest a size meant with the window manager's frame waits for the manager to say how
  // wide its frame is.
  std::chrono::milliseconds frame_wait{1000};
  // The longest the first window of a start waits, before it is shown, for the window manager to
  // say what frame it will have. The window thread draws nothing meanwhile, and some managers
  // that say they answer never do: short, for a manager that answers within a few trips.
  std::chrono::milliseconds frame_request_wait{100};
  // The longest a window counts as on its way to a state someone asked of the window manager
  // (maximized, full screen) before the manager tells it so: one that lists the state may still
  // refuse it for this window.
  std::chrono::milliseconds state_answer_wait{2000};
};


// GTK 3 windows with WebKitGTK web views, on the GLib main loop of the thread that made it (the
// window thread). Windows are created, the loop run and the system destroyed on that thread
// only; displays and the windows themselves may be asked from any thread, which waits while
// the window thread answers.
class GtkWindowSystem final : public WindowSystem {
 public:
  // Opens the display; fails when there is none.
  static Result<std::unique_ptr<GtkWindowSystem>> create(GtkWindowSystemOptions options);
  ~GtkWindowSystem() override;

  MainThreadExecutor& main_thread() override { return main_thread_; }
  Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
  std::shared_ptr<Window> find_window(std::string_view label) const override;
  std::vector<std::shared_ptr<Window>> windows() const override;
  std::vector<Display> displays() const override;
  std::optional<Display> primary_display() const override;
  Status emit_all(std::string_view event, const json& payload) override;
  void set_command_handler(CommandHandler handler) override;
  void set_navigation_policy(NavigationPolicy policy) override;
  void set_page_load_handler(PageLoadHandler handler) override;
  void set_process_failed_handler(ProcessFailedHandler handler) override;
  bool request_exit(int code) override;

  // Runs the event loop until an exit is asked for or the last window is gone, and gives the
  // exit code. `ready` comes first, from inside the loop; `exit_requested` and `exit` come last.
  int run(RunEventHandler on_event);

  std::shared_ptr<GtkWebWindow> gtk_window(std::string_view label) const;

 private:
  friend class GtkWebWindow;
  explicit GtkWindowSystem(GtkWindowSystemOptions options);

  // Called by the windows, on the main thread.
  void window_destroyed(const std::string& label);
  void command_received(CommandCall call, CommandReply reply);
  bool navigation_allowed(std::string_view label, std::string_view url);
  // True for an address on the isolation frame's origin.
  bool is_isolation_frame(std::string_view url) const;
  void page_loaded(std::string_view label, std::string_view url, PageLoadStage stage);
  void process_failed(std::string_view label);
  // The label of the window that shows `view`; empty when none does any more.
  std::string label_of(const WebKitWebView* view) const;

  void finish_loop(int code);

  // The first window's page loads alone while it is on screen: a later window's load (and the
  // web process it starts) waits until that page has finished, failed or gone, until its window
  // is hidden, or for options_.first_page_longest_hold at most. True when `label`'s load must wait;
  // first_page_settled or window_hidden then starts it.
  bool hold_load(const std::string& label);
  bool first_page_on_screen() const;
  void first_page_settled(std::string_view label);
  void window_hidden(std::string_view label);
  void start_held_loads();

  // The window manager frames the host's windows alike: the frame it last settled on one is the
  // likely frame of a window it has not yet told of.
  void frame_settled(FrameSides frame) { last_settled_frame_ = frame; }
  std::optional<FrameSides> last_settled_frame() const { return last_settled_frame_; }

  GtkWindowSystemOptions options_;
  // Mutable: the const questions carry their work to it too.
  mutable GtkMainThread main_thread_;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  RunEventHandler run_handler_;
  int exit_code_ = 0;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows_;
  CommandHandler command_handler_;
  NavigationPolicy navigation_policy_;
  PageLoadHandler page_load_handler_;
  ProcessFailedHandler process_failed_handler_;

  // Main thread only.
  std::optional<std::string> first_page_label_;
  bool first_page_done_ = false;
  std::vector<std::string> held_loads_;
  unsigned first_page_hold_timer_ = 0;
  std::optional<FrameSides> last_settled_frame_;
};

}  // namespace quenlark::platform::gtk
