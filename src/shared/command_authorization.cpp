/*
 * Decides which window may call the host's commands and keeps the workspace window on its origin.
 * `agent-control` must show bundled content; `runtime-workspace` passes only while the stored
 * trusted runtime origin parses as a loopback URL; every other label is refused. Navigation checks
 * compare a target's origin with the workspace's.
 */
#include "shared/command_authorization.h"

#include "shared/app.h"
#include "shared/bundled_origin.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

std::optional<std::string> copy_trusted_origin(DesktopRuntime& runtime) {
  auto origin = runtime.trusted_runtime_origin.lock();
  // A poisoned lock yields none, which the caller answers with the trusted-origin error rather
  // than a panic.
  if (origin.poisoned()) return std::nullopt;
  return *origin;
}

}  // namespace

Status authorize_command(App& app, const platform::Window& caller) {
  if (caller.label() == agent_control_label)
    return require_bundled_principal(caller, agent_control_label);
  if (caller.label() != runtime_workspace_label) return fail(principal_unavailable_text);

  // The lock is held only for the copy; the test runs on the copy.
  const auto origin = copy_trusted_origin(app.desktop());
  // Both a poisoned lock and an origin not yet stored end here.
  if (!origin) return fail(unavailable::trusted_origin);
  const auto parsed = Url::parse(*origin);
  // The stored origin, not the calling window's current address, decides.
  if (!parsed || !is_trusted_loopback_url(*parsed)) return fail(principal_unavailable_text);
  return ok();
}

Status require_bundled_principal(const platform::Window& caller, std::string_view expected_label) {
  if (caller.label() != expected_label) return fail(principal_unavailable_text);
  const auto address = caller.url();
  if (!address) return fail(principal_unavailable_text);
  const auto parsed = Url::parse(*address);
  if (!parsed) return fail(principal_unavailable_text);
  // A window whose address parses but is not bundled content gets the more specific error.
  if (!is_bundled_content_url(*parsed)) return fail(bundled_content_required_text);
  return ok();
}

bool is_trusted_loopback_url(const Url& url) {
  return url.scheme() == "http" && url.host() == std::optional<std::string>("127.0.0.1") &&
         url.username().empty() && url.password().empty();
}

bool same_trusted_origin(const Url& workspace, const Url& target) {
  return is_trusted_loopback_url(workspace) && is_trusted_loopback_url(target) &&
         workspace.scheme() == target.scheme() && workspace.host() == target.host() &&
         workspace.port() == target.port();
}

bool guard_workspace_navigation(const Url& workspace, std::string_view target) {
  const auto parsed = Url::parse(target);
  // A target that does not parse is refused.
  return parsed && same_trusted_origin(workspace, *parsed);
}

}  // namespace quenlark
