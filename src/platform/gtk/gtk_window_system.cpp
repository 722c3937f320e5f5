/*
 * Runs GTK windows with WebKit web views on one GLib main loop, and keeps the windows in a map by
 * label. create opens the display. The constructor builds the one web context every window shares,
 * with its bundled scheme and download handling. create_window adds windows under a mutex, so any
 * thread may look them up. Handlers set from any thread are copied out under that mutex and called
 * outside it. The windows report destruction, commands, navigation and page loads back here on the
 * main thread. The first window's page loads alone while later windows' loads are held, and run
 * drives the loop until an exit is requested or the last window is destroyed.
 */
#include "platform/gtk/gtk_window_system.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <utility>

#include "platform/gtk/bundled_scheme.h"
#include "platform/gtk/downloads.h"
#include "platform/gtk/gdk_displays.h"
#include "platform/gtk/window_thread.h"

namespace quenlark::platform::gtk {

namespace {

// With a path, storage goes in its "data" and "cache" subfolders; without one, an ephemeral
// manager keeps nothing on disk.
WebKitWebContext* new_web_context(const std::optional<std::filesystem::path>& website_data) {
  WebKitWebsiteDataManager* data =
      website_data
          ? webkit_website_data_manager_new("base-data-directory", (*website_data / "data").c_str(),
                                            "base-cache-directory", (*website_data / "cache").c_str(),
                                            nullptr)
          : webkit_website_data_manager_new_ephemeral();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  // The context holds the manager through its property, so the local reference is dropped here.
  g_object_unref(data);
  return context;
}

}  // namespace

Result<std::unique_ptr<GtkWindowSystem>> GtkWindowSystem::create(GtkWindowSystemOptions options) {
  // The constructor is private, so a system only exists once a display has been opened here.
  if (!gtk_init_check(nullptr, nullptr)) return fail("The system has no display to show windows on.");
  return std::unique_ptr<GtkWindowSystem>(new GtkWindowSystem(std::move(options)));
}

GtkWindowSystem::GtkWindowSystem(GtkWindowSystemOptions options) : options_(std::move(options)) {
  context_ = new_web_context(options_.website_data);
  // The scheme is registered only when both a name and a handler are given.
  if (!options_.bundled_scheme.empty() && options_.bundled_content)
    register_bundled_scheme(context_, options_.bundled_scheme, options_.bundled_content);
  // The label is found by the view that downloaded; label_of gives an empty label when that view's
  // window is gone.
  save_downloads_in(context_, options_.download_folder, [this](WebKitWebView* view, PageDownloadEnd end) {
    if (!options_.download_ended) return;
    end.label = label_of(view);
    options_.download_ended(end);
  });
}

GtkWindowSystem::~GtkWindowSystem() {
  expect_window_thread(main_thread_, "GtkWindowSystem::~GtkWindowSystem");
  // Removed first, so the hold callback can never run against a system being destroyed.
  if (first_page_hold_timer_) g_source_remove(first_page_hold_timer_);
  main_thread_.close();
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows;
  {
    std::lock_guard lock(mutex_);
    // The windows are swapped out under the lock and released outside it, so nothing their
    // teardown does runs while the mutex is held.
    windows.swap(windows_);
  }
  windows.clear();  // each window tears its widgets down without calling back
  if (loop_) g_main_loop_unref(loop_);
  // Released last, after every window whose view was built on it.
  g_object_unref(context_);
}

Result<std::shared_ptr<Window>> GtkWindowSystem::create_window(const WindowOptions& options) {
  expect_window_thread(main_thread_, "GtkWindowSystem::create_window");
  // Labels key the map, so an empty one is refused and a duplicate fails below.
  if (options.label.empty()) return fail("A window needs a label.");
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(options.label)) return fail("A window labelled " + options.label + " already exists.");
  }
  // Built outside the lock: its first load asks about the other windows. Only this thread adds
  // windows, so the label is still free afterwards.
  auto window = std::make_shared<GtkWebWindow>(*this, context_, options);
  std::lock_guard lock(mutex_);
  windows_.emplace(options.label, window);
  return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> GtkWindowSystem::find_window(std::string_view label) const {
  return gtk_window(label);
}

std::shared_ptr<GtkWebWindow> GtkWindowSystem::gtk_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : found->second;
}

std::string GtkWindowSystem::label_of(const WebKitWebView* view) const {
  std::lock_guard lock(mutex_);
  // A linear search; a null view matches nothing and gives the empty label.
  for (const auto& [label, window] : windows_)
    if (view != nullptr && window->web_view() == view) return label;
  return {};
}

std::vector<std::shared_ptr<Window>> GtkWindowSystem::windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Window>> all;
  for (const auto& [label, window] : windows_) all.push_back(window);
  return all;
}

std::vector<Display> GtkWindowSystem::displays() const {
  // Runs on the window thread; the last argument, an empty list, is the answer when it cannot.
  return call_on_main_thread<std::vector<Display>>(main_thread_, [this] { return gdk_displays(main_thread_); }, {});
}

std::optional<Display> GtkWindowSystem::primary_display() const {
  return call_on_main_thread<std::optional<Display>>(
      main_thread_, [this] { return gdk_primary_display(main_thread_); }, std::nullopt);
}

Status GtkWindowSystem::emit_all(std::string_view event, const json& payload) {
  // windows() is a copy, so emit runs without the lock; the first failure stops the loop, after
  // the earlier windows have already received the event.
  for (const auto& window : windows())
    if (auto status = window->emit(event, payload); !status) return status;
  return ok();
}

void GtkWindowSystem::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void GtkWindowSystem::set_navigation_policy(NavigationPolicy policy) {
  std::lock_guard lock(mutex_);
  navigation_policy_ = std::move(policy);
}

void GtkWindowSystem::set_page_load_handler(PageLoadHandler handler) {
  std::lock_guard lock(mutex_);
  page_load_handler_ = std::move(handler);
}

void GtkWindowSystem::set_process_failed_handler(ProcessFailedHandler handler) {
  std::lock_guard lock(mutex_);
  process_failed_handler_ = std::move(handler);
}

bool GtkWindowSystem::request_exit(int code) {
  // Posted rather than called, so finish_loop runs on the window thread whichever thread asks.
  if (!loop_ || !g_main_loop_is_running(loop_)) return false;
  main_thread_.post([this, code] { finish_loop(code); });
  return true;
}

int GtkWindowSystem::run(RunEventHandler on_event) {
  expect_window_thread(main_thread_, "GtkWindowSystem::run");
  run_handler_ = std::move(on_event);
  // Made once and reused if run is entered again.
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  // Posted so that ready is delivered from inside the running loop, not before it starts.
  main_thread_.post([this] {
    if (run_handler_) run_handler_(RunEvent::ready);
  });
  g_main_loop_run(loop_);
  if (run_handler_) run_handler_(RunEvent::exit);
  return exit_code_;
}

void GtkWindowSystem::finish_loop(int code) {
  // g_main_loop_quit stops the loop counting as running, so only the first request sets the code
  // and reports exit_requested.
  if (!g_main_loop_is_running(loop_)) return;
  exit_code_ = code;
  if (run_handler_) run_handler_(RunEvent::exit_requested);
  g_main_loop_quit(loop_);
}

// The first label ever asked becomes the first page's and is never held. For example, "a" then
// "b": "a" loads at once, and "b" is queued only while "a" is visible. One timer of
// first_page_longest_hold (1500 ms by default) then bounds the wait for every held load.
bool GtkWindowSystem::hold_load(const std::string& label) {
  if (first_page_done_) return false;
  if (!first_page_label_) first_page_label_ = label;
  if (label == *first_page_label_ || !first_page_on_screen()) return false;
  // A label asked again is not queued twice.
  if (std::find(held_loads_.begin(), held_loads_.end(), label) == held_loads_.end()) held_loads_.push_back(label);
  if (!first_page_hold_timer_) {
    first_page_hold_timer_ = g_timeout_add(
        static_cast<guint>(options_.first_page_longest_hold.count()),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkWindowSystem*>(data);
          // Zeroed before settling so start_held_loads does not remove this source;
          // G_SOURCE_REMOVE ends it.
          self->first_page_hold_timer_ = 0;
          self->first_page_settled(*self->first_page_label_);
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return true;
}

bool GtkWindowSystem::first_page_on_screen() const {
  const auto first = gtk_window(*first_page_label_);
  // A failed query, such as for a closed window, counts as not on screen.
  return first && first->is_visible().value_or(false);
}

void GtkWindowSystem::first_page_settled(std::string_view label) {
  // Only the first window's label settles the hold, and only once.
  if (first_page_done_ || !first_page_label_ || label != *first_page_label_) return;
  first_page_done_ = true;
  start_held_loads();
}

void GtkWindowSystem::window_hidden(std::string_view label) {
  // Nobody sees the first page load any more, so the windows that wait for it need not.
  if (!first_page_done_ && first_page_label_ && label == *first_page_label_) start_held_loads();
}

void GtkWindowSystem::start_held_loads() {
  if (first_page_hold_timer_) {
    g_source_remove(first_page_hold_timer_);
    first_page_hold_timer_ = 0;
  }
  // Takes the list and leaves it empty; a label whose window has gone meanwhile is skipped.
  for (const std::string& held : std::exchange(held_loads_, {}))
    if (auto window = gtk_window(held)) window->start_held_load();
}

void GtkWindowSystem::window_destroyed(const std::string& label) {
  std::shared_ptr<GtkWebWindow> last_reference;
  bool none_left = false;
  {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(label);
    if (found == windows_.end()) return;
    // Moved out under the lock so the window outlives its removal from the map.
    last_reference = std::move(found->second);
    windows_.erase(found);
    none_left = windows_.empty();
  }
  // Like closing the last window of any desktop program, this ends the host.
  if (none_left && loop_ && g_main_loop_is_running(loop_)) finish_loop(0);
  // The window is released when the destroy signal is done with it.
  main_thread_.post([kept = std::move(last_reference)] {});
}

void GtkWindowSystem::command_received(CommandCall call, CommandReply reply) {
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  // Without a handler the reply fails at once, so the page's promise does not wait.
  if (!handler) return reply(fail("Command " + call.command + " not found"));
  handler(std::move(call), std::move(reply));
}

bool GtkWindowSystem::navigation_allowed(std::string_view label, std::string_view url) {
  NavigationPolicy policy;
  {
    std::lock_guard lock(mutex_);
    policy = navigation_policy_;
  }
  // With no policy every navigation is allowed.
  return !policy || policy(label, url);
}

bool GtkWindowSystem::is_isolation_frame(std::string_view url) const {
  // The frame's origin: its address up to the path.
  const std::string& frame = options_.isolation_frame_url;
  const auto authority = frame.find("://");
  if (authority == std::string::npos) return false;
  const auto path = frame.find('/', authority + 3);
  if (path == std::string::npos) return false;
  return url.size() > path && url.substr(0, path + 1) == std::string_view(frame).substr(0, path + 1);
}

void GtkWindowSystem::page_loaded(std::string_view label, std::string_view url, PageLoadStage stage) {
  PageLoadHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = page_load_handler_;
  }
  if (handler) handler(label, url, stage);
}

void GtkWindowSystem::process_failed(std::string_view label) {
  ProcessFailedHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = process_failed_handler_;
  }
  if (handler) handler(label);
}

}  // namespace quenlark::platform::gtk
