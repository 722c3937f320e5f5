#include "platform/gtk/gtk_web_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/unicode_text.h"
#include "platform/gtk/bundled_scheme.h"
#include "platform/gtk/gdk_displays.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/placed_window.h"
#include "platform/gtk/window_frame.h"
#include "platform/gtk/window_thread.h"

namespace quenlark::platform::gtk {

namespace {

GdkRGBA to_gdk(const Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha / 255.0};
}

void paint_window_background(GtkWidget* window, const Rgba& colour) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: rgba(" + std::to_string(colour.red) + "," +
                           std::to_string(colour.green) + "," + std::to_string(colour.blue) + "," +
                           std::to_string(colour.alpha / 255.0) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

WebKitUserContentManager* bridged_content_manager(const GtkWindowSystemOptions& options) {
  const std::string& page_style = options.page_style;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!page_style.empty()) {
    WebKitUserStyleSheet* style = webkit_user_style_sheet_new(
        page_style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER,
        nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, style);
    webkit_user_style_sheet_unref(style);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler,
                                                                         bridge_world);
  WebKitUserScript* page_half = webkit_user_script_new(
      page_half_script(options.isolation_frame_url, options.freeze_prototype).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* host_half = webkit_user_script_new_for_world(
      host_half_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page_half);
  webkit_user_content_manager_add_script(content, host_half);
  webkit_user_script_unref(page_half);
  webkit_user_script_unref(host_half);
  return content;
}

// The page's command waits on this until the handler answers, on whichever thread it answers;
// an answer that never comes still settles the page's promise when the last copy is dropped.
class PendingReply {
 public:
  PendingReply(MainThreadExecutor& main_thread, WebKitScriptMessageReply* reply, JSCContext* js)
      : main_thread_(main_thread),
        reply_(webkit_script_message_reply_ref(reply)),
        js_(JSC_CONTEXT(g_object_ref(js))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() { answer(fail("The host dropped the command without an answer.")); }

  // The first answer settles the page's promise; later ones are dropped.
  void answer(Result<ordered_json> result) {
    if (answered_.exchange(true)) return;
    ordered_json envelope = ordered_json::object();
    envelope["ok"] = result.has_value();
    if (result) envelope["value"] = std::move(*result);
    else envelope["error"] = result.error();
    auto send = [reply = reply_, js = js_,
                 text = envelope.dump(-1, ' ', false, json::error_handler_t::replace)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (main_thread_.is_current()) {
      send();
    } else {
      // Dropped unrun only when the loop has ended, and then no page waits any more.
      main_thread_.post(std::move(send));
    }
  }

 private:
  MainThreadExecutor& main_thread_;
  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::atomic<bool> answered_{false};
};

// The engine hands a string over as UTF-8 and stops short, without a word, at a lone surrogate,
// and a NUL would end it for anything that reads C strings: the text counts only when its UTF-8
// holds every unit of the string and no NUL.
std::optional<std::string> whole_text_of(JSCValue* value) {
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = jsc_value_to_double(length);
  g_object_unref(length);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  const auto counted = utf16_length(text);
  if (!counted || static_cast<double>(*counted) != units) return std::nullopt;
  return text;
}

Result<CommandCall> read_command(JSCValue* value) {
  if (!jsc_value_is_string(value)) return fail("The command request is invalid.");
  const auto text = whole_text_of(value);
  if (!text) return fail("The command request is invalid.");
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return fail("The command request is invalid.");
  const json* command = find_member(*parsed, "command");
  const json* arguments = find_member(*parsed, "arguments");
  if (!command || !command->is_string()) return fail("The command request is invalid.");
  CommandCall call;
  call.command = command->get<std::string>();
  if (arguments && !arguments->is_null()) call.arguments = *arguments;
  return call;
}

unsigned start_timer(std::chrono::milliseconds wait, GSourceFunc over, void* data) {
  return g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, wait.count())), over, data);
}

void stop_timer(unsigned& timer) {
  if (timer != 0) g_source_remove(timer);
  timer = 0;
}

}  // namespace

GtkWebWindow::GtkWebWindow(GtkWindowSystem& system, WebKitWebContext* context,
                           const WindowOptions& options)
    : system_(system),
      label_(options.label),
      navigation_guard_(options.navigation_guard),
      context_(context),
      background_(options.background) {
  expect_window_thread(main_thread(), "GtkWebWindow::GtkWebWindow");
  content_ = bridged_content_manager(system.options_);

  window_ = placed_window_new(&GtkWebWindow::before_map, this);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(std::lround(options.size.width)),
                              static_cast<int>(std::lround(options.size.height)));
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(std::lround(options.min_size->width));
    hints.min_height = static_cast<int>(std::lround(options.min_size->height));
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.background) paint_window_background(window_, *options.background);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  gtk_widget_add_events(window_, GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect(window_, "property-notify-event", G_CALLBACK(on_property), this);
  g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  gdk_window_add_filter(nullptr, reinterpret_cast<GdkFilterFunc>(on_display_event), this);
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                   G_CALLBACK(on_script_message), this);

  if (options.visible) gtk_widget_show(window_);
  if (!options.url.empty()) load(options.url);
}

// Built with the window's first load rather than with the window: a web view starts a web
// process of its own at once, and a window whose load is held would have that process compete
// with the first page's.
void GtkWebWindow::build_view() {
  if (view_) return;
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content_, nullptr));
  set_web_view_label(view_, label_);
  if (background_) {
    const GdkRGBA colour = to_gdk(*background_);
    webkit_web_view_set_background_color(view_, &colour);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  gtk_widget_show(GTK_WIDGET(view_));
}

GtkWebWindow::~GtkWebWindow() {
  // Past its destroy signal a window holds nothing of GTK, so its last holder may be any thread.
  if (!window_) return;
  expect_window_thread(main_thread(), "GtkWebWindow::~GtkWebWindow");
  GtkWidget* window = window_;
  forget_widgets();
  gtk_widget_destroy(window);
}

void GtkWebWindow::forget_widgets() {
  stop_frame_wait();
  stop_answer_wait();
  {
    std::lock_guard lock(shown_url_mutex_);
    closed_ = true;
  }
  g_signal_handlers_disconnect_by_data(window_, this);
  gdk_window_remove_filter(nullptr, reinterpret_cast<GdkFilterFunc>(on_display_event), this);
  placed_window_forget_owner(window_);
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
  window_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
}

MainThreadExecutor& GtkWebWindow::main_thread() const { return system_.main_thread(); }

Result<std::string> GtkWebWindow::url() const {
  std::lock_guard lock(shown_url_mutex_);
  if (closed_) return fail("The window is closed.");
  if (!shown_url_) return fail("The web view shows no page.");
  return *shown_url_;
}

Status GtkWebWindow::navigate(std::string_view url) {
  return call_on_main<Status>([&]() -> Status {
    // A window is built on its address and then sent there: loading it again would only cancel
    // the load under way and start it over.
    const char* current = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    const bool under_way = load_held_ || (view_ && webkit_web_view_is_loading(view_) && current && current == requested_url_);
    if (under_way && url == requested_url_) return ok();
    load(std::string(url));
    return ok();
  });
}

void GtkWebWindow::load(const std::string& url) {
  requested_url_ = url;
  if (load_held_ || system_.hold_load(label_)) {
    load_held_ = true;
    // Until its load starts, the window answers with the address it is going to.
    std::lock_guard lock(shown_url_mutex_);
    shown_url_ = url;
    return;
  }
  build_view();
  webkit_web_view_load_uri(view_, url.c_str());
}

void GtkWebWindow::start_held_load() {
  expect_window_thread(main_thread(), "GtkWebWindow::start_held_load");
  if (!load_held_ || !window_) return;
  load_held_ = false;
  build_view();
  webkit_web_view_load_uri(view_, requested_url_.c_str());
}

Status GtkWebWindow::show() {
  return call_on_main<Status>([&]() -> Status {
    learn_frame_before_showing();
    gtk_widget_show(window_);
    return ok();
  });
}

// A size meant with the frame shows at once as it stays only when the frame is known before the
// window is shown: the first window of a start, which no frame has been put around yet, asks the
// window manager for it.
void GtkWebWindow::learn_frame_before_showing() {
  const auto& asked = placing_.asked_size();
  if (placing_.on_screen() || !asked || !asked->with_frame || system_.last_settled_frame()) return;
  gtk_widget_realize(window_);
  const auto frame = frame_to_come(window_, system_.options_.frame_request_wait);
  if (!frame) return;
  system_.frame_settled(*frame);
  place_as_asked();
}

Status GtkWebWindow::hide() {
  return call_on_main<Status>([&]() -> Status {
    gtk_widget_hide(window_);
    system_.window_hidden(label_);
    return ok();
  });
}

Status GtkWebWindow::unminimize() {
  return call_on_main<Status>([&]() -> Status {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok();
  });
}

Status GtkWebWindow::set_focus() {
  return call_on_main<Status>([&]() -> Status {
    gtk_window_present(GTK_WINDOW(window_));
    if (view_) gtk_widget_grab_focus(GTK_WIDGET(view_));
    return ok();
  });
}

Status GtkWebWindow::maximize() {
  return call_on_main<Status>([&]() -> Status {
    if (!placing_.maximize_once_shown()) gtk_window_maximize(GTK_WINDOW(window_));
    return ok();
  });
}

Status GtkWebWindow::unmaximize() {
  return call_on_main<Status>([&]() -> Status {
    placing_.maximize_withdrawn();
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return ok();
  });
}

Status GtkWebWindow::minimize() {
  return call_on_main<Status>([&]() -> Status {
    gtk_window_iconify(GTK_WINDOW(window_));
    return ok();
  });
}

Status GtkWebWindow::start_dragging() {
  return call_on_main<Status>([&]() -> Status {
    // A hidden window has nothing to drag, and GTK asserts as much.
    if (!gtk_widget_get_mapped(window_)) return fail("The window is not on the screen.");
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("The system has no pointer to move the window with.");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return ok();
  });
}

Status GtkWebWindow::close() {
  return call_on_main<Status>([&]() -> Status {
    // GTK drops the close of a window that was never shown without a word; saying so lets the
    // caller take back what it granted for this close.
    if (!gtk_widget_get_realized(window_)) return fail("The window was never shown, so it cannot be closed.");
    // Same path as the title bar's close button: delete-event asks the handlers first.
    gtk_window_close(GTK_WINDOW(window_));
    return ok();
  });
}

Status GtkWebWindow::destroy() {
  return call_on_main<Status>([&]() -> Status {
    gtk_widget_destroy(window_);
    return ok();
  });
}

Result<bool> GtkWebWindow::is_visible() const {
  return call_on_main<Result<bool>>([&]() -> Result<bool> {
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}

Result<bool> GtkWebWindow::is_minimized() const {
  return call_on_main<Result<bool>>([&]() -> Result<bool> {
    GdkWindow* surface = gtk_widget_get_window(window_);
    return surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> GtkWebWindow::is_maximized() const {
  return call_on_main<Result<bool>>([&]() -> Result<bool> { return managed_state().maximized(); });
}

Result<bool> GtkWebWindow::is_maximized_one_way() const {
  return call_on_main<Result<bool>>([&]() -> Result<bool> {
    const ManagedState state = managed_state();
    return state.maximized_vertically != state.maximized_horizontally;
  });
}

Result<bool> GtkWebWindow::is_fullscreen() const {
  return call_on_main<Result<bool>>([&]() -> Result<bool> { return managed_state().fullscreen; });
}

ManagedState GtkWebWindow::managed_state() const {
  // On the screen, what the window manager says now; off it, what the window asks to be when it
  // is shown.
  if (gtk_widget_get_mapped(window_))
    if (const auto told = told_state(window_)) return placing_.state_from(*told);
  GdkWindow* surface = gtk_widget_get_window(window_);
  const GdkWindowState state = surface ? gdk_window_get_state(surface) : GdkWindowState{};
  const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window_)) || placing_.maximize_asked();
  return ManagedState{maximized, maximized, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                      (state & GDK_WINDOW_STATE_ICONIFIED) != 0};
}

Result<bool> GtkWebWindow::is_focused() const {
  return call_on_main<Result<bool>>([&]() -> Result<bool> {
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  });
}

Result<PhysicalPosition> GtkWebWindow::outer_position() const {
  return call_on_main<Result<PhysicalPosition>>([&]() -> Result<PhysicalPosition> {
    if (placing_.asked_position()) return *placing_.asked_position();
    const auto frame = physical_frame();
    return PhysicalPosition{frame.x, frame.y};
  });
}

Result<PhysicalSize> GtkWebWindow::outer_size() const {
  return call_on_main<Result<PhysicalSize>>([&]() -> Result<PhysicalSize> {
    // On the screen the window has what the display shows, whatever is still to be asked again.
    if (const auto& asked = placing_.asked_size(); asked && !placing_.on_screen()) {
      if (asked->with_frame) return asked->size;
      const FrameSides frame = frame_or_likely();
      return PhysicalSize{asked->size.width + frame.width(), asked->size.height + frame.height()};
    }
    const auto frame = physical_frame();
    return PhysicalSize{static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height)};
  });
}

Result<PhysicalSize> GtkWebWindow::inner_size() const {
  return call_on_main<Result<PhysicalSize>>([&]() -> Result<PhysicalSize> {
    if (placing_.asked_size() && !placing_.on_screen()) return inner_of(*placing_.asked_size());
    if (const auto shown = placing_.on_screen() ? shown_window(window_) : std::nullopt)
      return PhysicalSize{static_cast<std::uint32_t>(shown->width), static_cast<std::uint32_t>(shown->height)};
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                        static_cast<std::uint32_t>(std::max(0, height * scale))};
  });
}

Result<std::optional<NormalPlacement>> GtkWebWindow::normal_placement() const {
  return call_on_main<Result<std::optional<NormalPlacement>>>([&]() -> Result<std::optional<NormalPlacement>> {
    // Where the display last told the window stood normal, on the screen or off it (minimized,
    // hidden); until it is where it was asked to stand, there.
    if (!placing_.anything_asked() && placing_.normal_place()) return placing_.normal_place();
    if (!managed_state().stands_normal()) return placing_.normal_place();
    auto position = outer_position();
    if (!position) return fail(position.error());
    auto size = inner_size();
    if (!size) return fail(size.error());
    return std::optional<NormalPlacement>(NormalPlacement{*position, *size});
  });
}

Result<double> GtkWebWindow::scale_factor() const {
  return call_on_main<Result<double>>([&]() -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

Result<std::optional<Display>> GtkWebWindow::current_display() const {
  return call_on_main<Result<std::optional<Display>>>([&]() -> Result<std::optional<Display>> {
    GdkWindow* surface = gtk_widget_get_window(window_);
    if (!surface) return std::optional<Display>();
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (!monitor) return std::optional<Display>();
    return std::optional<Display>(display_of(main_thread(), monitor));
  });
}

Status GtkWebWindow::set_position(PhysicalPosition position) {
  return call_on_main<Status>([&]() -> Status {
    placing_.ask_position(position);
    place_as_asked();
    return ok();
  });
}

Status GtkWebWindow::set_size(PhysicalSize size) {
  return call_on_main<Status>([&]() -> Status {
    ask_size(AskedSize{size, true});
    return ok();
  });
}

Status GtkWebWindow::set_inner_size(PhysicalSize size) {
  return call_on_main<Status>([&]() -> Status {
    ask_size(AskedSize{size, false});
    return ok();
  });
}

Status GtkWebWindow::set_logical_size(LogicalSize size) {
  return call_on_main<Status>([&]() -> Status {
    const double scale = gtk_widget_get_scale_factor(window_);
    ask_size(AskedSize{{static_cast<std::uint32_t>(std::max(1L, std::lround(size.width * scale))),
                        static_cast<std::uint32_t>(std::max(1L, std::lround(size.height * scale)))},
                       true});
    return ok();
  });
}

FrameSides GtkWebWindow::frame_or_likely() const {
  if (const auto frame = placing_.on_screen() ? settled_frame(window_) : std::nullopt) return *frame;
  // The frame this window manager has put around the host's other windows is the one it is
  // about to put around this one; what a window off the screen still carries of its last frame,
  // a manager may have cleared as it let the window go.
  if (const auto likely = system_.last_settled_frame()) return *likely;
  if (const auto frame = settled_frame(window_)) return *frame;
  return shown_frame(window_);
}

DeviceRect GtkWebWindow::physical_frame() const {
  if (const auto inner = placing_.on_screen() ? shown_window(window_) : std::nullopt) {
    const FrameSides frame = frame_or_likely();
    return DeviceRect{inner->x - frame.left, inner->y - frame.top, inner->width + frame.width(),
                      inner->height + frame.height()};
  }
  // Off the screen the window stands where it was last seen.
  if (placing_.last_shown()) return *placing_.last_shown();
  // Before the window has been on the display, what GTK means to give it.
  const int scale = gtk_widget_get_scale_factor(window_);
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  return DeviceRect{x * scale, y * scale, width * scale, height * scale};
}

void GtkWebWindow::remember_place() {
  if (placing_.on_screen() && shown_window(window_)) placing_.seen_at(physical_frame());
}

PhysicalSize GtkWebWindow::inner_of(const AskedSize& asked) const {
  if (!asked.with_frame) return asked.size;
  const FrameSides frame = frame_or_likely();
  const auto inner = [](std::uint32_t outer, int decoration) {
    const auto sides = static_cast<std::uint32_t>(std::max(0, decoration));
    return std::max<std::uint32_t>(1, outer > sides ? outer - sides : 0);
  };
  return PhysicalSize{inner(asked.size.width, frame.width()), inner(asked.size.height, frame.height())};
}

void GtkWebWindow::place_as_asked() {
  const int scale = gtk_widget_get_scale_factor(window_);
  // A window already where it was asked is not asked again: some window managers (twm) take a
  // place asked of a window they manage as the place of the window inside their frame.
  const auto& position = placing_.asked_position();
  if (position && !(placing_.on_screen() && stands_at(*position))) {
    // GTK says where a window asks to stand as it shows it, but only in whole steps of its
    // scale: the display is told the very pixel, now and after GTK's own word (before_map), so
    // that the window is first shown there.
    if (!gtk_widget_get_mapped(window_))
      gtk_window_move(GTK_WINDOW(window_), position->x / scale, position->y / scale);
    gtk_widget_realize(window_);
    move_window_exactly(window_, position->x, position->y);
  }
  const auto frame = placing_.on_screen() ? settled_frame(window_) : std::nullopt;
  if (frame) system_.frame_settled(*frame);
  if (placing_.asked_size()) {
    const PhysicalSize inner = inner_of(*placing_.asked_size());
    const WindowPlacing::ToolkitSize asked{std::max(1, static_cast<int>(inner.width) / scale),
                                           std::max(1, static_cast<int>(inner.height) / scale)};
    placing_.toolkit_asked(asked);
    gtk_window_resize(GTK_WINDOW(window_), asked.width, asked.height);
  }
  // A window manager places a window by its own rules when it maps it, and GTK does not ask it
  // again for what was asked before: until the window is on the screen the place is kept, to be
  // asked for once more when it is. A size meant with the frame waits, besides, for the window
  // manager to say how wide its frame is (a frame guessed at while it is still being drawn
  // would stay added to the window), but no longer than the frame wait, after which the frame
  // shown, or none, stands.
  if (!placing_.on_screen()) return;
  if (placing_.placed_on_screen(frame.has_value())) wait_for_frame();
}

bool GtkWebWindow::stands_at(PhysicalPosition position) const {
  const DeviceRect frame = physical_frame();
  return frame.x == position.x && frame.y == position.y;
}

void GtkWebWindow::ask_size(AskedSize size) {
  placing_.ask_size(size);
  // A new size waits for the frame afresh.
  stop_frame_wait();
  place_as_asked();
}

void GtkWebWindow::wait_for_frame() {
  if (placing_.frame_wait_timer == 0)
    placing_.frame_wait_timer = start_timer(system_.options_.frame_wait, &GtkWebWindow::on_frame_wait_over, this);
}

void GtkWebWindow::stop_frame_wait() { stop_timer(placing_.frame_wait_timer); }

void GtkWebWindow::wait_for_answer() {
  stop_answer_wait();
  placing_.answer_wait_timer =
      start_timer(system_.options_.state_answer_wait, &GtkWebWindow::on_answer_wait_over, this);
}

void GtkWebWindow::stop_answer_wait() { stop_timer(placing_.answer_wait_timer); }

int GtkWebWindow::on_answer_wait_over(void* data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->placing_.answer_wait_over();
  return G_SOURCE_REMOVE;
}

int GtkWebWindow::on_frame_wait_over(void* data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->placing_.frame_wait_over();
  return G_SOURCE_REMOVE;
}

Status GtkWebWindow::emit(std::string_view event, const json& payload) {
  return run_in_bridge(event_delivery_script(event, payload));
}

Status GtkWebWindow::emit_to_listener(std::string_view event, std::uint64_t listener, const json& payload) {
  return run_in_bridge(listener_delivery_script(event, listener, payload));
}

Status GtkWebWindow::run_in_bridge(const std::string& script) {
  return call_on_main<Status>([&]() -> Status {
    // A window whose page has not started loading has no page to hear it yet.
    if (!view_) return ok();
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        bridge_world, nullptr, nullptr, nullptr, nullptr);
    return ok();
  });
}

void GtkWebWindow::on_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

Status GtkWebWindow::reload() {
  return call_on_main<Status>([&]() -> Status {
    // Until its first load starts, the window has nothing to load again.
    if (view_) webkit_web_view_reload(view_);
    return ok();
  });
}

Status GtkWebWindow::restart_content_process() {
  return call_on_main<Status>([&]() -> Status {
    if (!view_) return ok();
    // A reload alone waits behind a content process that no longer answers; ended first, the
    // page loads in a new one. The engine reports the end at once, as a termination by the API.
    ending_process_ = true;
    webkit_web_view_terminate_web_process(view_);
    webkit_web_view_reload(view_);
    return ok();
  });
}

Status GtkWebWindow::on_process_failed(std::function<void()> handler) {
  return call_on_main<Status>([&]() -> Status {
    process_failed_handlers_.push_back(std::move(handler));
    return ok();
  });
}

void GtkWebWindow::save_snapshot(std::filesystem::path file, std::function<void(Status)> done) {
  expect_window_thread(main_thread(), "GtkWebWindow::save_snapshot");
  if (!window_) return done(fail("The window is closed."));
  if (!view_) return done(fail("The web view shows no page."));
  struct Pending {
    std::filesystem::path file;
    std::function<void(Status)> done;
  };
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          std::string text = error ? error->message : "no image";
          g_clear_error(&error);
          return pending->done(fail("The web view could not be captured: " + text));
        }
        const auto written = cairo_surface_write_to_png(surface, pending->file.c_str());
        cairo_surface_destroy(surface);
        if (written != CAIRO_STATUS_SUCCESS)
          return pending->done(fail(std::string("The capture could not be saved: ") +
                                    cairo_status_to_string(written)));
        pending->done(ok());
      },
      new Pending{std::move(file), std::move(done)});
}

bool GtkWebWindow::deliver(WindowEventKind kind) {
  // Copied so that a handler may add handlers; every handler sees the event.
  const auto handlers = handlers_;
  bool prevented = false;
  for (const auto& handler : handlers)
    if (handler(WindowEvent{kind}) == CloseDecision::prevent) prevented = true;
  return prevented;
}

int GtkWebWindow::on_delete(GtkWidget*, void*, GtkWebWindow* self) {
  return self->deliver(WindowEventKind::close_requested) ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, GtkWebWindow* self) {
  self->forget_widgets();
  self->system_.first_page_settled(self->label_);
  self->deliver(WindowEventKind::destroyed);
  self->system_.window_destroyed(self->label_);  // may drop the last reference to self
}

int GtkWebWindow::on_configure(GtkWidget*, void* event, GtkWebWindow* self) {
  const auto* configure = static_cast<GdkEventConfigure*>(event);
  self->placing_.configured();
  if (configure->x != self->last_x_ || configure->y != self->last_y_) {
    self->last_x_ = configure->x;
    self->last_y_ = configure->y;
    self->deliver(WindowEventKind::moved);
  }
  if (configure->width != self->last_width_ || configure->height != self->last_height_) {
    self->last_width_ = configure->width;
    self->last_height_ = configure->height;
    self->deliver(WindowEventKind::resized);
  }
  self->remember_place();
  return FALSE;
}

int GtkWebWindow::on_map(GtkWidget*, void*, GtkWebWindow* self) {
  self->placing_.mapped();
  // The frame the window manager puts around this window it will put around the host's next:
  // a manager that publishes nothing has drawn it by now.
  if (const auto frame = settled_frame(self->window_)) self->system_.frame_settled(*frame);
  if (self->placing_.anything_asked()) self->place_as_asked();
  if (self->placing_.maximize_due()) gtk_window_maximize(GTK_WINDOW(self->window_));
  self->remember_place();
  return FALSE;
}

void GtkWebWindow::before_map(GtkWidget*, void* data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const WindowPlacing& placing = self->placing_;
  if (placing.on_screen()) return;
  // Heard from before the window is shown, so that where it is first shown is told as well.
  hear_state_requests(self->window_);
  if (placing.asked_position()) move_window_exactly(self->window_, placing.asked_position()->x, placing.asked_position()->y);
  if (placing.asked_size()) {
    const PhysicalSize inner = self->inner_of(*placing.asked_size());
    resize_window_exactly(self->window_, static_cast<int>(inner.width), static_cast<int>(inner.height));
    if (placing.asked_position()) self->placing_.shown_as_asked(NormalPlacement{*placing.asked_position(), inner});
  }
}

int GtkWebWindow::on_property(GtkWidget*, void* event, GtkWebWindow* self) {
  const auto* change = static_cast<GdkEventProperty*>(event);
  gchar* name = gdk_atom_name(change->atom);
  const bool frame_told = is_frame_property(name);
  g_free(name);
  if (!frame_told) return FALSE;
  if (const auto frame = self->placing_.on_screen() ? settled_frame(self->window_) : std::nullopt)
    self->system_.frame_settled(*frame);
  // A frame told after the person has given the window a size of their own changes nothing.
  self->placing_.shows(self->shown_size());
  const auto& asked = self->placing_.asked_size();
  if (asked && asked->with_frame && self->placing_.on_screen()) self->place_as_asked();
  self->remember_place();
  return FALSE;
}

int GtkWebWindow::on_unmap(GtkWidget*, void*, GtkWebWindow* self) {
  // A size the person gave the window while it was shown is the one it comes back with.
  self->placing_.shows(self->shown_size());
  // Where it stood as it left, moves asked just before included, however late the display
  // tells of them.
  self->remember_place();
  self->placing_.unmapped();
  return FALSE;
}

int GtkWebWindow::on_state(GtkWidget*, void* event, GtkWebWindow* self) {
  const auto* change = static_cast<GdkEventWindowState*>(event);
  if (change->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN))
    self->deliver(WindowEventKind::state_changed);
  return FALSE;
}

int GtkWebWindow::on_display_event(void* x_event, void*, GtkWebWindow* self) {
  if (!self->window_) return GDK_FILTER_CONTINUE;
  WindowPlacing& placing = self->placing_;
  if (const auto told = state_told_by(self->window_, x_event)) placing.state_told(*told);
  if (gtk_widget_get_mapped(self->window_))
    if (const auto request = state_request_for(self->window_, x_event))
      if (placing.state_asked(*request, told_state(self->window_).value_or(ManagedState{})))
        self->wait_for_answer();
  if (placing.outermost_window == 0) placing.outermost_window = outermost_window(self->window_);
  if (const auto told = place_told(self->window_, placing.outermost_window, x_event)) {
    if (told->reparented) {
      placing.outermost_window = outermost_window(self->window_);
      placing.reparented();
    }
    if (told->edge) placing.edge_told(*told->edge);
    if (told->size) placing.size_told(*told->size);
  }
  return GDK_FILTER_CONTINUE;
}

int GtkWebWindow::on_focus_in(GtkWidget*, void*, GtkWebWindow* self) {
  self->deliver(WindowEventKind::focused);
  return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, int load_event, GtkWebWindow* self) {
  const char* uri = webkit_web_view_get_uri(view);
  if (load_event == WEBKIT_LOAD_COMMITTED) ++self->page_load_;
  if (load_event == WEBKIT_LOAD_STARTED)
    self->system_.page_loaded(self->label_, uri ? uri : "", PageLoadStage::started);
  else if (load_event == WEBKIT_LOAD_FINISHED) {
    self->system_.first_page_settled(self->label_);
    self->system_.page_loaded(self->label_, uri ? uri : "", PageLoadStage::finished);
  }
}

void GtkWebWindow::on_uri_changed(WebKitWebView* view, void*, GtkWebWindow* self) {
  const char* uri = webkit_web_view_get_uri(view);
  std::lock_guard lock(self->shown_url_mutex_);
  self->shown_url_ = uri ? std::optional<std::string>(uri) : std::nullopt;
}

int GtkWebWindow::on_decide_policy(WebKitWebView*, void* decision, int type, GtkWebWindow* self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // The isolation frame is never a page of its own.
    const char* loaded = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) && loaded &&
        self->system_.is_isolation_frame(loaded)) {
      webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
      return TRUE;
    }
    // What the engine cannot show (an exported file) becomes a download.
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
      return TRUE;
    }
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The host opens its windows itself; a page never does.
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  const std::string target = uri ? uri : "";
  // The engine asks alike for the top frame and for sub-frames and does not say which. The
  // isolation frame only ever belongs in a sub-frame, so it passes here and a top-frame load of
  // it is refused at its response, where the engine does tell; every other address is judged
  // as a navigation of the top frame.
  if (self->system_.is_isolation_frame(target)) return FALSE;
  if (!self->system_.navigation_allowed(self->label_, target) ||
      (self->navigation_guard_ && !self->navigation_guard_(target))) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  return FALSE;
}

void GtkWebWindow::on_process_terminated(WebKitWebView*, int reason, GtkWebWindow* self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API && std::exchange(self->ending_process_, false)) return;
  // Copied: a handler may subscribe again, or close this very window.
  const auto handlers = self->process_failed_handlers_;
  const std::string label = self->label_;
  GtkWindowSystem& system = self->system_;
  for (const auto& handler : handlers) handler();
  system.process_failed(label);
}

int GtkWebWindow::on_script_message(WebKitUserContentManager*, void* value, void* reply,
                                    GtkWebWindow* self) {
  auto* message = static_cast<JSCValue*>(value);
  auto pending = std::make_shared<PendingReply>(self->system_.main_thread(),
                                                static_cast<WebKitScriptMessageReply*>(reply),
                                                jsc_value_get_context(message));
  auto call = read_command(message);
  if (!call) {
    pending->answer(fail(call.error()));
    return TRUE;
  }
  // Who is asking comes from the web view (its top frame), never from the message.
  call->window_label = self->label_;
  call->webview_label = self->label_;
  const char* uri = webkit_web_view_get_uri(self->view_);
  call->page_url = uri ? uri : "";
  // The engine reports a page's commit before anything that page sends, so a call stamped with
  // an older count than the view's comes from a page that has been replaced.
  call->page_load = self->page_load_.load();
  self->system_.command_received(std::move(*call),
                                 [pending](Result<ordered_json> result) { pending->answer(std::move(result)); });
  return TRUE;
}

}  // namespace quenlark::platform::gtk
