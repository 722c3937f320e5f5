#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace quenlark {

struct DesktopRuntime;

// How quickly a freshly started host reaches its two start-up moments, kept for a test harness
// in the file that QUENLARK_STARTUP_PROOF_FILE names.
inline constexpr const char* startup_proof_variable = "QUENLARK_STARTUP_PROOF_FILE";
inline constexpr std::string_view startup_proof_contract = "quenlark.visual-startup.v1";
inline constexpr std::string_view auth_screen_interactive_milestone = "auth_screen_interactive";
inline constexpr std::string_view runtime_ready_milestone = "runtime_ready";

struct StartupMilestone {
  std::string id;
  std::uint64_t elapsed_ms = 0;
};

struct StartupProof {
  std::string contract;
  std::string status;
  std::string platform;
  std::string architecture;
  std::uint32_t host_pid = 0;
  std::vector<StartupMilestone> milestones;
};

// A record of this process that holds no milestone yet.
StartupProof new_startup_proof(std::uint32_t host_pid);

// Reads a stored record strictly: every field present and of its kind, none twice; other
// fields are dropped. The error is the reader's own message.
Result<StartupProof> parse_startup_proof(std::string_view text);

// Two-space indented JSON, fields in declaration order, nothing after the closing brace.
std::string startup_proof_text(const StartupProof& proof);

// Keeps the earlier of two reports of one milestone, orders the milestones by time (earlier
// entries first among equal times) and marks the record passed once both moments are in it.
void merge_startup_milestone(StartupProof& proof, std::string_view id, std::uint64_t elapsed_ms);

// Adds the time since the host started to the proof file: true when the file was written,
// false when no file is asked for, or the reason it could not be. A failure changes nothing
// else in the host.
Result<bool> record_startup_proof(DesktopRuntime& desktop, const Clock& clock, std::string_view milestone);

}  // namespace quenlark
