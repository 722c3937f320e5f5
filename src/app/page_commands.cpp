/*
 * Builds the two page hooks that the window system calls. The command handler is a chain of
 * closures: a call's arguments are unsealed with the isolation key, the gate checks the call, and
 * the dispatcher answers it. A call that fails to unseal is answered with that error at once. The
 * navigation policy restricts only the agent-control window, and sends refused http and https
 * links to the default browser.
 */
#include "app/page_commands.h"

#include "app/command_dispatcher.h"
#include "context/command_gate.h"
#include "host/external_links.h"
#include "shared/app.h"
#include "shared/bundled_origin.h"
#include "shared/window_labels.h"

namespace quenlark {

namespace {

platform::CommandHandler dispatching_handler(App& app) {
  // The dispatcher answers every call itself, an unknown command included.
  return [&app](platform::CommandCall call, platform::CommandReply reply) {
    (void)dispatch_command(app, std::move(call), reply);
  };
}

platform::CommandHandler opening_isolated_payload(std::shared_ptr<const AppContext> context,
                                                  platform::CommandHandler next) {
  return [context = std::move(context), next = std::move(next)](platform::CommandCall call,
                                                                platform::CommandReply reply) {
    auto arguments = open_isolated_payload(*context->isolation.key, call.arguments);
    if (!arguments) return reply(fail(arguments.error()));
    // The opened arguments replace the sealed ones, so the gate and the dispatcher only ever see
    // plain arguments.
    call.arguments = std::move(*arguments);
    next(std::move(call), std::move(reply));
  };
}

bool is_isolation_frame_url(const AppContext& context, std::string_view url) {
  const std::string origin = isolation_frame_origin(context.isolation);
  return url.size() > origin.size() && url.substr(0, origin.size()) == origin && url[origin.size()] == '/';
}

bool is_external_link(const Url& url) { return url.scheme() == "https" || url.scheme() == "http"; }

}  // namespace

platform::CommandHandler page_command_handler(App& app, std::shared_ptr<const AppContext> context) {
  auto gated = gate_command_handler(context->commands, dispatching_handler(app));
  return opening_isolated_payload(std::move(context), std::move(gated));
}

platform::NavigationPolicy page_navigation_policy(App& app, std::shared_ptr<const AppContext> context) {
  return [&app, context = std::move(context)](std::string_view label, std::string_view url) {
    // Windows with any other label may navigate anywhere; only agent-control is held to its own
    // content.
    if (label != agent_control_label) return true;
    if (url == "about:blank" || is_isolation_frame_url(*context, url)) return true;
    // The launcher's own exports: a download of data the bundled page made itself.
    if (url.starts_with("blob:"))
      if (auto creator = Url::parse(url.substr(5)); creator && is_bundled_content_url(*creator)) return true;
    auto parsed = Url::parse(url);
    if (!parsed) return false;
    if (is_bundled_content_url(*parsed)) return true;
    // The navigation is refused either way; an http or https link is also opened outside, but only
    // while its window still exists.
    if (is_external_link(*parsed))
      if (auto window = app.windows().find_window(label)) (void)open_external_url(app, *window, url);
    return false;
  };
}

}  // namespace quenlark
