/*
 * Serves two page commands, and each passes the command authorization first. One parses an address
 * and accepts only HTTPS with a non-empty host, no user name or password and no explicit port. It
 * then hands the parser's serialisation to the platform URL opener. The other presents the
 * workspace when the workspace itself calls, and otherwise shows the main window on the main
 * thread.
 */
#include "host/external_links.h"

#include "core/url.h"
#include "runtime/runtime_page_events.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark {
namespace {

constexpr const char* invalid_url_text = "The external URL is invalid.";
constexpr const char* not_https_text = "Only a standard HTTPS URL can open outside Quenlark.";
constexpr const char* browser_failed_text = "The system could not start the default browser.";

// The parser has already dropped an explicit 443.
bool is_standard_https(const Url& url) {
  return url.scheme() == "https" && url.host() && !url.host()->empty() && url.username().empty() &&
         url.password().empty() && !url.port();
}

}  // namespace

Status open_external_url(App& app, const platform::Window& caller, std::string_view url) {
  if (auto admitted = authorize_command(app, caller); !admitted) return admitted;
  const auto parsed = Url::parse(url);
  if (!parsed) return fail(invalid_url_text);
  if (!is_standard_https(*parsed)) return fail(not_https_text);
  platform::UrlOpener* opener = app.url_opener();
  // A missing opener and a failed open give the same error to the page.
  if (opener == nullptr || !opener->open(parsed->href())) return fail(browser_failed_text);
  return ok();
}

Status focus_quenlark(App& app, platform::Window& caller) {
  if (auto admitted = authorize_command(app, caller); !admitted) return admitted;
  if (caller.label() == runtime_workspace_label) return present_workspace(app, caller);
  // The show is only scheduled, so ok is returned before the main window appears.
  app.tasks().run_on_main([&app] { show_main_window(app); });
  return ok();
}

}  // namespace quenlark
