/*
 * Routes the framework's built-in page commands through a static table from command name to
 * handler. Dispatch looks the name up, finds the calling window by the call's window label, wraps
 * the arguments and replies with the handler's result. Window commands turn a Status into a JSON
 * null reply or the error. The listen command checks the event name and takes a fresh id from the
 * app. It lets runtime-page and close-requested listeners on that window catch up. Names not in
 * the table return false, so the caller can route them elsewhere.
 */
#include "host/framework_commands.h"

#include <algorithm>
#include <functional>
#include <map>

#include "host/deep_links.h"
#include "runtime/close_guard.h"
#include "runtime/runtime_page_events.h"
#include "shared/app.h"
#include "shared/command_arguments.h"

namespace quenlark {
namespace {

using FrameworkBody = std::function<Result<ordered_json>(App&, platform::Window&, const CommandArguments&)>;

// A success carries no value, so the page receives JSON null.
Result<ordered_json> null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return ordered_json(nullptr);
}

bool is_event_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// The function-local static builds the table once, on first use. The transparent comparator allows
// lookup without building a std::string key.
const std::map<std::string, FrameworkBody, std::less<>>& framework_routes() {
  static const std::map<std::string, FrameworkBody, std::less<>> routes{
      {std::string(minimize_command),
       [](App&, platform::Window& window, const CommandArguments&) { return null_or_error(window.minimize()); }},
      // Through the window's close handlers, as the title bar's close button goes.
      {std::string(close_command),
       [](App&, platform::Window& window, const CommandArguments&) { return null_or_error(window.close()); }},
      {std::string(is_maximized_command),
       [](App&, platform::Window& window, const CommandArguments&) -> Result<ordered_json> {
         auto maximized = window.is_maximized();
         if (!maximized) return fail(maximized.error());
         return ordered_json(*maximized);
       }},
      {std::string(toggle_maximize_command),
       [](App&, platform::Window& window, const CommandArguments&) { return null_or_error(toggle_maximize(window)); }},
      {std::string(start_dragging_command),
       [](App&, platform::Window& window, const CommandArguments&) { return null_or_error(window.start_dragging()); }},
      {std::string(listen_command),
       [](App& app, platform::Window& window, const CommandArguments& arguments) -> Result<ordered_json> {
         auto event = arguments.text("event");
         if (!event) return fail(event.error());
         auto handler = arguments.unsigned_64("handler");
         if (!handler) return fail(handler.error());
         // An id is issued only after the name passes its check, and the catch-up comes after
         // that, so an invalid name never triggers a catch-up.
         auto id = listen_for_event(app, *event);
         if (!id) return fail(id.error());
         // The page's listener is in place before it asks for its id.
         if (*event == runtime_page_event) catch_up_runtime_listener(app, window, *handler);
         if (*event == close_requested_event) catch_up_close_listener(app, window, *handler);
         return ordered_json(*id);
       }},
      {std::string(get_current_command),
       [](App& app, platform::Window&, const CommandArguments&) -> Result<ordered_json> {
         return current_deep_links(app);
       }},
  };
  return routes;
}

}  // namespace

Result<std::uint64_t> listen_for_event(App& app, std::string_view event) {
  // An empty name or one over 256 bytes is refused before the character scan. For example,
  // "runtime:page-1" passes, while "a b" fails on the space.
  if (event.empty() || event.size() > max_event_name_bytes ||
      !std::all_of(event.begin(), event.end(), is_event_name_character))
    return fail("The event name is invalid.");
  return app.next_listener_id();
}

Status toggle_maximize(platform::Window& window) {
  auto maximized = window.is_maximized();
  if (!maximized) return fail(maximized.error());
  // The current state is read first, and if that read fails, the window is left as it is.
  return *maximized ? window.unmaximize() : window.maximize();
}

bool dispatch_framework_command(App& app, const platform::CommandCall& call,
                                const platform::CommandReply& reply) {
  const auto found = framework_routes().find(call.command);
  if (found == framework_routes().end()) return false;
  auto window = app.windows().find_window(call.window_label);
  // A known command from a label with no window is still answered with an error. True is returned
  // so the caller does not route it again.
  if (!window) {
    reply(fail("The calling web view belongs to no window of this host."));
    return true;
  }
  const CommandArguments arguments(call.command, call.arguments);
  reply(found->second(app, *window, arguments));
  return true;
}

}  // namespace quenlark
