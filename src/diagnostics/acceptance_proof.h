#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace quenlark {

struct DesktopRuntime;

// Which first-use steps a freshly installed host reached, in their fixed order and when, kept
// for a clean-machine test in the file that QUENLARK_ACCEPTANCE_PROOF_FILE names.
inline constexpr const char* acceptance_proof_variable = "QUENLARK_ACCEPTANCE_PROOF_FILE";
inline constexpr std::string_view acceptance_proof_contract = "quenlark.clean-machine-acceptance.v1";
inline constexpr std::array<std::string_view, 6> acceptance_milestone_order{
    "desktop_ready",               "provider_signed_out", "chatgpt_signed_in",
    "intent_onboarding_completed", "project_created",     "first_3d_result",
};

struct AcceptanceMilestone {
  std::string id;
  std::uint64_t recorded_unix_ms = 0;
};

struct AcceptanceProof {
  std::string contract;
  std::string status;
  std::string product_version;
  std::string platform;
  std::string architecture;
  std::uint32_t host_pid = 0;
  std::vector<AcceptanceMilestone> milestones;
};

// A record of this process and product version that holds no milestone yet.
AcceptanceProof new_acceptance_proof(std::string_view product_version, std::uint32_t host_pid);

// Reads a stored record strictly, as the startup proof is read.
Result<AcceptanceProof> parse_acceptance_proof(std::string_view text);

// Two-space indented JSON, fields in declaration order, nothing after the closing brace.
std::string acceptance_proof_text(const AcceptanceProof& proof);

// Checks the path and puts the record there.
Status write_acceptance_proof_file(std::string_view path, const AcceptanceProof& proof);

// Appends the milestone when it is the next one due: true when it is in the file after the
// call (added now or already there), false when no file is asked for, or the reason it is not.
Result<bool> record_acceptance_proof(DesktopRuntime& desktop, const Clock& clock, std::string_view product_version,
                                     std::string_view milestone);

}  // namespace quenlark
