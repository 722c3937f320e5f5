// The startup and acceptance proofs as a harness or an earlier run may have left them: what the
// strict readers accept, the writers write and the readers accept again unchanged.
#include "diagnostics/acceptance_proof.h"
#include "diagnostics/startup_proof.h"
#include "fuzz_support.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  if (auto proof = parse_startup_proof(text)) {
    const std::string written = startup_proof_text(*proof);
    const auto again = parse_startup_proof(written);
    fuzz::require(again.has_value(), "a written startup proof is accepted");
    fuzz::require(startup_proof_text(*again) == written, "a written startup proof reads back as itself");
    merge_startup_milestone(*proof, "runtime_ready", 1);
    fuzz::require(parse_startup_proof(startup_proof_text(*proof)).has_value(), "a merged startup proof is accepted");
  }
  if (auto proof = parse_acceptance_proof(text)) {
    const std::string written = acceptance_proof_text(*proof);
    const auto again = parse_acceptance_proof(written);
    fuzz::require(again.has_value(), "a written acceptance proof is accepted");
    fuzz::require(acceptance_proof_text(*again) == written, "a written acceptance proof reads back as itself");
  }
  return 0;
}
