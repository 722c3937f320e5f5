/*
 * Records startup and acceptance proofs from page reports and from `agent-control` page loads. A
 * startup milestone can come from a page call or from a finished load of a launcher URL whose
 * query holds desktop=starting. A page call must name the interactive-screen milestone and come
 * from the bundled `agent-control` window. Both routes write the same startup proof. Acceptance
 * milestones pass command authorization and are recorded with the product version text.
 */
#include "host/proof_milestones.h"

#include <algorithm>
#include <iostream>

#include "context/product_info.h"
#include "core/url.h"
#include "diagnostics/acceptance_proof.h"
#include "diagnostics/startup_proof.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "shared/window_labels.h"

namespace quenlark {
namespace {

// True when the URL parses and at least one query pair is exactly desktop=starting. An unparsable
// URL counts as not the launcher.
bool shows_starting_launcher(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  const FormPairs pairs = query_pairs(*parsed);
  return std::any_of(pairs.begin(), pairs.end(),
                     [](const auto& pair) { return pair.first == "desktop" && pair.second == "starting"; });
}

}  // namespace

Result<bool> record_startup_milestone(App& app, const platform::Window& caller, std::string_view milestone) {
  // The name is checked before the caller, so a wrong milestone fails with the same text from any
  // window.
  if (milestone != auth_screen_interactive_milestone)
    return fail("This startup milestone is unavailable from this window.");
  if (auto admitted = require_bundled_principal(caller, agent_control_label); !admitted) return fail(admitted.error());
  return record_startup_proof(app.desktop(), app.clock(), auth_screen_interactive_milestone);
}

Result<bool> record_acceptance_milestone(App& app, const platform::Window& caller, std::string_view milestone) {
  // Any milestone name is passed on; only the caller is checked here.
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  return record_acceptance_proof(app.desktop(), app.clock(), product_version_text, milestone);
}

void on_agent_control_page_load(App& app, std::string_view url, platform::PageLoadStage stage) {
  if (stage != platform::PageLoadStage::finished || !shows_starting_launcher(url)) return;
  // Only the failure is logged; success writes nothing and the page load goes on either way.
  if (auto proof = record_startup_proof(app.desktop(), app.clock(), auth_screen_interactive_milestone); !proof)
    std::cerr << "Quenlark startup proof failed: " << proof.error() << '\n';
}

}  // namespace quenlark
