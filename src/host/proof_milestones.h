#pragma once

#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

// The launcher reports that its start-up screen is interactive. Only that moment may come
// from a page, and only from the launcher showing bundled content; the answer is whether the
// startup proof was written.
Result<bool> record_startup_milestone(App& app, const platform::Window& caller, std::string_view milestone);

// A page reports a first-use step of the acceptance proof; the answer is whether the step is
// in the proof.
Result<bool> record_acceptance_milestone(App& app, const platform::Window& caller, std::string_view milestone);

// Every page load of `agent-control`: the launcher finished loading in its starting state
// counts as its start-up screen being interactive. Never fails; a failed proof is told on
// standard error.
void on_agent_control_page_load(App& app, std::string_view url, platform::PageLoadStage stage);

}  // namespace quenlark
