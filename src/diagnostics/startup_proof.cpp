/*
 * Keeps a startup proof file for a test harness. record_startup_proof returns false unless the
 * environment variable names a file. Otherwise it measures time since the host's start, then under
 * the proof lock checks the milestone and path, loads or creates this process's record, merges the
 * milestone and replaces the file whole. parse_startup_proof and startup_proof_text read and write
 * the same JSON record, and merge_startup_milestone recomputes the status on each merge.
 */
#include "diagnostics/startup_proof.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/json.h"
#include "diagnostics/build_info.h"
#include "diagnostics/proof_file.h"
#include "diagnostics/proof_path.h"
#include "diagnostics/proof_record_reader.h"
#include "diagnostics/proof_time.h"
#include "diagnostics/quoted_identifier.h"
#include "platform/process_identity.h"
#include "shared/desktop_runtime.h"

namespace quenlark {
namespace {

constexpr std::string_view in_progress = "in_progress";
constexpr std::string_view passed = "passed";

constexpr ProofPathErrors path_errors{
    "the startup proof path must be absolute",
    "the startup proof path has no parent",
    "the startup proof directory does not exist",
};

Result<StartupMilestone> parse_milestone(const ordered_json& value) {
  // A milestone is either an object with id and elapsed_ms or a two-element array holding them in
  // that order.
  auto fields = ProofRecordFields::read(value, {"id", "elapsed_ms"});
  if (!fields) return fail(fields.error());
  StartupMilestone milestone;
  auto id = fields->text("id");
  if (!id) return fail(id.error());
  milestone.id = std::move(*id);
  // Any unsigned 64-bit value is allowed, so the only bound is what the reader takes as an
  // unsigned integer.
  auto elapsed = fields->unsigned_integer("elapsed_ms", std::numeric_limits<std::uint64_t>::max());
  if (!elapsed) return fail(elapsed.error());
  milestone.elapsed_ms = *elapsed;
  return milestone;
}

bool has_milestone(const StartupProof& proof, std::string_view id) {
  return std::any_of(proof.milestones.begin(), proof.milestones.end(),
                     [id](const StartupMilestone& milestone) { return milestone.id == id; });
}

// Time since the host's start, taken before the proof lock is waited for.
Result<std::uint64_t> startup_elapsed_ms(DesktopRuntime& desktop, const Clock& clock) {
  MonotonicInstant started;
  {
    auto timer = desktop.startup_timer.lock();
    if (timer.poisoned()) return fail(unavailable::startup_timer);
    started = *timer;
  }
  // A clock reading before the recorded start is clamped to zero rather than becoming a negative
  // duration that whole_milliseconds would refuse.
  const auto elapsed = std::max(clock.monotonic_now() - started, MonotonicInstant::duration::zero());
  const auto milliseconds = whole_milliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  if (!milliseconds) return fail("the startup duration is outside the supported range");
  return *milliseconds;
}

// The stored record, or a new one when nothing is stored; refused when it is another's.
Result<StartupProof> load_startup_proof(const std::filesystem::path& path, std::uint32_t host_pid) {
  auto stored = read_existing_proof(path);
  if (!stored) return fail(stored.error());
  // No file yet gives a fresh in_progress record with no milestones for this host.
  if (!*stored) return new_startup_proof(host_pid);
  auto proof = parse_startup_proof(**stored);
  if (!proof) return fail("the existing startup proof is invalid: " + proof.error());
  // A record from another process or contract is never merged into, so a file left by an earlier
  // run makes each report of this run fail.
  if (proof->contract != startup_proof_contract || proof->host_pid != host_pid)
    return fail("the startup proof belongs to another contract or process");
  return proof;
}

}  // namespace

StartupProof new_startup_proof(std::uint32_t host_pid) {
  return StartupProof{.contract = std::string(startup_proof_contract),
                      .status = std::string(in_progress),
                      .platform = std::string(platform_os),
                      .architecture = std::string(build_architecture()),
                      .host_pid = host_pid,
                      .milestones = {}};
}

Result<StartupProof> parse_startup_proof(std::string_view text) {
  auto value = parse_ordered_json_strict(text);
  if (!value) return fail(value.error());
  auto fields = ProofRecordFields::read(*value, {"contract", "status", "platform", "architecture", "host_pid",
                                                 "milestones"});
  if (!fields) return fail(fields.error());
  StartupProof proof;
  // The four string fields are read in one loop in this order, so the first one that is not a
  // string is the one named.
  for (auto [key, target] : {std::pair{"contract", &proof.contract}, std::pair{"status", &proof.status},
                             std::pair{"platform", &proof.platform}, std::pair{"architecture", &proof.architecture}}) {
    auto text_value = fields->text(key);
    if (!text_value) return fail(text_value.error());
    *target = std::move(*text_value);
  }
  // The value is bounded to the 32-bit range before the narrowing cast, so the cast never
  // truncates.
  auto host_pid = fields->unsigned_integer("host_pid", std::numeric_limits<std::uint32_t>::max());
  if (!host_pid) return fail(host_pid.error());
  proof.host_pid = static_cast<std::uint32_t>(*host_pid);
  auto milestones = fields->list("milestones");
  if (!milestones) return fail(milestones.error());
  // One bad milestone refuses the whole record; no partial list is kept.
  for (const ordered_json* element : *milestones) {
    auto milestone = parse_milestone(*element);
    if (!milestone) return fail(milestone.error());
    proof.milestones.push_back(std::move(*milestone));
  }
  return proof;
}

std::string startup_proof_text(const StartupProof& proof) {
  ordered_json milestones = ordered_json::array();
  for (const StartupMilestone& milestone : proof.milestones)
    milestones.push_back(ordered_json{{"id", milestone.id}, {"elapsed_ms", milestone.elapsed_ms}});
  // Members are added one by one to an ordered_json so the file keeps the order contract, status,
  // platform, architecture, host_pid, milestones.
  ordered_json record;
  record["contract"] = proof.contract;
  record["status"] = proof.status;
  record["platform"] = proof.platform;
  record["architecture"] = proof.architecture;
  record["host_pid"] = proof.host_pid;
  record["milestones"] = std::move(milestones);
  return to_pretty_json(record);
}

void merge_startup_milestone(StartupProof& proof, std::string_view id, std::uint64_t elapsed_ms) {
  auto found = std::find_if(proof.milestones.begin(), proof.milestones.end(),
                            [id](const StartupMilestone& milestone) { return milestone.id == id; });
  if (found != proof.milestones.end())
    found->elapsed_ms = std::min(found->elapsed_ms, elapsed_ms);
  else
    proof.milestones.push_back(StartupMilestone{std::string(id), elapsed_ms});
  // stable_sort leaves equal times in the order they already had, so ties keep their place from
  // one write to the next.
  std::stable_sort(proof.milestones.begin(), proof.milestones.end(),
                   [](const StartupMilestone& a, const StartupMilestone& b) { return a.elapsed_ms < b.elapsed_ms; });
  const bool complete = has_milestone(proof, auth_screen_interactive_milestone) && has_milestone(proof, runtime_ready_milestone);
  // Status is recomputed from the milestones on every merge, so a loaded record marked passed
  // without both moments goes back to in_progress.
  proof.status = std::string(complete ? passed : in_progress);
}

Result<bool> record_startup_proof(DesktopRuntime& desktop, const Clock& clock, std::string_view milestone) {
  const char* variable = std::getenv(startup_proof_variable);
  if (variable == nullptr) return false;
  const std::string proof_path = variable;
  // Measured before waiting on the proof lock, so time spent behind another report is not counted.
  auto elapsed_ms = startup_elapsed_ms(desktop, clock);
  if (!elapsed_ms) return fail(elapsed_ms.error());

  auto section = desktop.startup_proof_lock.lock();
  if (section.poisoned()) return fail(unavailable::startup_proof);
  // The name is checked only after the variable and the lock, so without the variable any
  // milestone name just returns false.
  if (milestone != runtime_ready_milestone && milestone != auth_screen_interactive_milestone)
    return fail("unsupported startup milestone " + quote_identifier(milestone));
  auto path = check_proof_path(proof_path, path_errors);
  if (!path) return fail(path.error());
  auto proof = load_startup_proof(*path, platform::current_process_id());
  if (!proof) return fail(proof.error());
  merge_startup_milestone(*proof, milestone, *elapsed_ms);
  // A failure from here on leaves the previous proof whole, because replace_proof_file writes a
  // temporary sibling first.
  if (auto written = replace_proof_file(*path, startup_proof_text(*proof)); !written) return fail(written.error());
  return true;
}

}  // namespace quenlark
