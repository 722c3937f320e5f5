#include "windows/launcher_fallback.h"

#include <optional>
#include <string>

#include "core/url.h"
#include "shared/app.h"
#include "windows/window_operations.h"

namespace quenlark {
namespace {

std::optional<std::string> recovery_launcher_url(const std::string& launcher_url) {
  auto url = Url::parse(launcher_url);
  if (!url) return std::nullopt;
  // The launcher's other pairs describe a start that is over; only the recovery mode is told.
  set_query_pairs(*url, {{"desktop", "recovery"}});
  return url->href();
}

}  // namespace

void fall_back_to_launcher(App& app) { show_launcher_in_place_of_workspace(app, recovery_launcher_url); }

}  // namespace quenlark
