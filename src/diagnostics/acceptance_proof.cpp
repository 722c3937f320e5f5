/*
 * Keeps the clean-machine acceptance record. When the environment variable names a file,
 * record_acceptance_proof loads that file's JSON record or starts a new one, checks that its
 * milestones follow the fixed order from the start, and appends the milestone that is due with the
 * wall-clock time. It then rewrites the file. Parsing and serialising use the same seven fields,
 * so a written record reads back, and the status becomes passed once every milestone is present.
 */
#include "diagnostics/acceptance_proof.h"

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
    "the clean-machine acceptance proof path must be absolute",
    "the clean-machine acceptance proof path has no parent",
    "the clean-machine acceptance proof directory does not exist",
};

// Gives a milestone's position in the fixed order, e.g. "chatgpt_signed_in" gives 2; an id not in
// the order gives none.
std::optional<std::size_t> milestone_index(std::string_view id) {
  const auto found = std::find(acceptance_milestone_order.begin(), acceptance_milestone_order.end(), id);
  if (found == acceptance_milestone_order.end()) return std::nullopt;
  return static_cast<std::size_t>(found - acceptance_milestone_order.begin());
}

// Reads one milestone object; recorded_unix_ms may be any value a uint64 holds.
Result<AcceptanceMilestone> parse_milestone(const ordered_json& value) {
  auto fields = ProofRecordFields::read(value, {"id", "recorded_unix_ms"});
  if (!fields) return fail(fields.error());
  auto id = fields->text("id");
  if (!id) return fail(id.error());
  auto recorded = fields->unsigned_integer("recorded_unix_ms", std::numeric_limits<std::uint64_t>::max());
  if (!recorded) return fail(recorded.error());
  return AcceptanceMilestone{std::move(*id), *recorded};
}

// The stored record, or a new one when nothing is stored; refused when it is another's.
Result<AcceptanceProof> load_acceptance_proof(const std::filesystem::path& path, std::string_view product_version,
                                              std::uint32_t host_pid) {
  // A stored result without a value means no file exists, so a fresh record is started. A file
  // that does exist must parse and must match this contract, process id and product version, so a
  // record left by another run of the host is refused rather than extended.
  auto stored = read_existing_proof(path);
  if (!stored) return fail(stored.error());
  if (!*stored) return new_acceptance_proof(product_version, host_pid);
  auto proof = parse_acceptance_proof(**stored);
  if (!proof) return fail("the existing acceptance proof is invalid: " + proof.error());
  if (proof->contract != acceptance_proof_contract || proof->host_pid != host_pid ||
      proof->product_version != product_version)
    return fail("the acceptance proof belongs to another contract or process");
  return proof;
}

// The stored milestones must match the fixed order from its start: [desktop_ready,
// chatgpt_signed_in] fails at index 1, and more entries than the order holds always fail.
bool follows_fixed_order(const AcceptanceProof& proof) {
  if (proof.milestones.size() > acceptance_milestone_order.size()) return false;
  for (std::size_t index = 0; index < proof.milestones.size(); ++index)
    if (proof.milestones[index].id != acceptance_milestone_order[index]) return false;
  return true;
}

// Negative times are refused before conversion; the duration goes through nanoseconds, and a value
// whole_milliseconds cannot give is refused too.
Result<std::uint64_t> wall_clock_unix_ms(const Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("the system clock is set before the Unix epoch");
  const auto milliseconds = whole_milliseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch));
  if (!milliseconds) return fail("the system clock is outside the supported range");
  return *milliseconds;
}

}  // namespace

AcceptanceProof new_acceptance_proof(std::string_view product_version, std::uint32_t host_pid) {
  return AcceptanceProof{.contract = std::string(acceptance_proof_contract),
                         .status = std::string(in_progress),
                         .product_version = std::string(product_version),
                         .platform = std::string(platform_os),
                         .architecture = std::string(build_architecture()),
                         .host_pid = host_pid,
                         .milestones = {}};
}

Result<AcceptanceProof> parse_acceptance_proof(std::string_view text) {
  auto value = parse_ordered_json_strict(text);
  if (!value) return fail(value.error());
  auto fields = ProofRecordFields::read(*value, {"contract", "status", "product_version", "platform", "architecture",
                                                 "host_pid", "milestones"});
  if (!fields) return fail(fields.error());
  AcceptanceProof proof;
  // Each pair names a key and the member it fills, so the five text fields share one loop; the
  // first field that cannot be read as text ends the parse.
  for (auto [key, target] :
       {std::pair{"contract", &proof.contract}, std::pair{"status", &proof.status},
        std::pair{"product_version", &proof.product_version}, std::pair{"platform", &proof.platform},
        std::pair{"architecture", &proof.architecture}}) {
    auto text_value = fields->text(key);
    if (!text_value) return fail(text_value.error());
    *target = std::move(*text_value);
  }
  // The bound is the uint32 maximum, so the narrowing cast below keeps the value.
  auto host_pid = fields->unsigned_integer("host_pid", std::numeric_limits<std::uint32_t>::max());
  if (!host_pid) return fail(host_pid.error());
  proof.host_pid = static_cast<std::uint32_t>(*host_pid);
  auto milestones = fields->list("milestones");
  if (!milestones) return fail(milestones.error());
  // Milestones are kept in file order; their ids and order are checked only by
  // record_acceptance_proof.
  for (const ordered_json* element : *milestones) {
    auto milestone = parse_milestone(*element);
    if (!milestone) return fail(milestone.error());
    proof.milestones.push_back(std::move(*milestone));
  }
  return proof;
}

std::string acceptance_proof_text(const AcceptanceProof& proof) {
  // Fields are inserted in declaration order, and ordered_json keeps insertion order, so the text
  // lists them that way.
  ordered_json milestones = ordered_json::array();
  for (const AcceptanceMilestone& milestone : proof.milestones)
    milestones.push_back(ordered_json{{"id", milestone.id}, {"recorded_unix_ms", milestone.recorded_unix_ms}});
  ordered_json record;
  record["contract"] = proof.contract;
  record["status"] = proof.status;
  record["product_version"] = proof.product_version;
  record["platform"] = proof.platform;
  record["architecture"] = proof.architecture;
  record["host_pid"] = proof.host_pid;
  record["milestones"] = std::move(milestones);
  return to_pretty_json(record);
}

Status write_acceptance_proof_file(std::string_view path, const AcceptanceProof& proof) {
  auto checked = check_proof_path(path, path_errors);
  if (!checked) return fail(checked.error());
  return replace_proof_file(*checked, acceptance_proof_text(proof));
}

Result<bool> record_acceptance_proof(DesktopRuntime& desktop, const Clock& clock, std::string_view product_version,
                                     std::string_view milestone) {
  // An unset variable means no proof is wanted: false, with no lock taken and no file touched.
  const char* variable = std::getenv(acceptance_proof_variable);
  if (variable == nullptr) return false;
  const std::string proof_path = variable;

  // The lock is held to the end of the call, so the load, append and write of one call do not
  // interleave with another call that takes it.
  auto section = desktop.acceptance_proof_lock.lock();
  if (section.poisoned()) return fail(unavailable::acceptance_proof);
  const auto index = milestone_index(milestone);
  if (!index) return fail("unsupported clean-machine acceptance milestone " + quote_identifier(milestone));
  // A relative path is read from the current directory; only a write refuses it.
  auto proof = load_acceptance_proof(proof_path, product_version, platform::current_process_id());
  if (!proof) return fail(proof.error());
  if (!follows_fixed_order(*proof)) return fail("the acceptance proof milestone sequence is invalid");

  // next is the index of the milestone now due. With two stored (next is 2): index 2 is appended,
  // index 0 returns true without writing, and index 4 fails, naming chatgpt_signed_in as still
  // due.
  const std::size_t next = proof->milestones.size();
  if (*index < next) return true;
  if (*index > next)
    return fail("acceptance milestone " + quote_identifier(milestone) + " arrived before " +
                quote_identifier(acceptance_milestone_order[next]));
  auto recorded = wall_clock_unix_ms(clock);
  if (!recorded) return fail(recorded.error());
  proof->milestones.push_back(AcceptanceMilestone{std::string(milestone), *recorded});
  // The sixth milestone sets the status to passed before the write, so the file shows both
  // together.
  if (proof->milestones.size() == acceptance_milestone_order.size()) proof->status = std::string(passed);
  if (auto written = write_acceptance_proof_file(proof_path, *proof); !written) return fail(written.error());
  return true;
}

}  // namespace quenlark
