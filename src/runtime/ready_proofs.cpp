#include "runtime/ready_proofs.h"

namespace quenlark {

Result<bool> record_startup_proof(App&, std::string_view) { return false; }

Result<bool> record_acceptance_proof(App&, std::string_view) { return false; }

Status write_install_smoke_ready(App&, std::string_view, std::string_view) {
  return fail("the installed-app proof is not built yet");
}

}  // namespace quenlark
