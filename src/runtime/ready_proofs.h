#pragma once

#include <string_view>

#include "core/result.h"

namespace quenlark {

class App;

// The proofs a test harness asks for when the runtime is ready. The proof files are written by
// the proofs' own module, which is not part of this host yet: until it is, these write nothing.
// The two milestone proofs report that nothing was written (false); the installed-app proof,
// which a harness waits for, fails so that the harness hears of it.
Result<bool> record_startup_proof(App& app, std::string_view milestone);
Result<bool> record_acceptance_proof(App& app, std::string_view milestone);
Status write_install_smoke_ready(App& app, std::string_view ready_path, std::string_view workspace_url);

}  // namespace quenlark
