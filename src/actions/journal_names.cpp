/*
 * Builds recovery file names and reads their places back from them. A recovery name is the prefix,
 * "rec-", 32 lowercase hex digits and ".bin". A placed name's digits are eight zeros, a 12-digit
 * sequence, a 4-digit part and an 8-digit tag. A new path takes the sequence after the highest one
 * in the directory. Damaged files count by the recovery name they had. Damaged and salvage paths
 * map a recovery file to its damaged name and back to a recovery name.
 */
#include "actions/journal_names.h"

#include <cstdio>
#include <span>
#include <system_error>

#include "core/bytes.h"
#include "core/digest.h"
#include "core/random.h"

namespace quenlark {
namespace {

constexpr std::string_view kRecoveryPrefix = "actions-recovery-";
constexpr std::string_view kDamagedPrefix = "actions-damaged-";
constexpr std::string_view kSuffix = ".bin";
constexpr std::string_view kPlaced = "00000000";
constexpr std::size_t kIdDigits = 32;
constexpr std::size_t kTagDigits = 8;

std::string_view id_digits(const std::string& name) {
  // Skips the prefix and "rec-"; callers check the name's length first, so the substring always
  // holds 32 digits.
  return std::string_view(name).substr(kRecoveryPrefix.size() + 4, kIdDigits);
}

std::uint64_t hex_value(std::string_view digits) {
  std::uint64_t value = 0;
  // Expects lowercase hex, as the name check ensures: "00ff" gives 255. At most 12 digits are
  // read, so the value fits.
  for (const char digit : digits) value = value * 16 + static_cast<std::uint64_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
  return value;
}

std::optional<RecoveryPlace> place_in(const std::string& name) {
  if (!is_recovery_file_name(name)) return std::nullopt;
  const std::string_view digits = id_digits(name);
  // Names whose digits do not open with eight zeros have no place. Of the rest, digits 8 to 19
  // hold the sequence and 20 to 23 the part.
  if (!digits.starts_with(kPlaced)) return std::nullopt;
  return RecoveryPlace{hex_value(digits.substr(8, 12)), static_cast<std::uint32_t>(hex_value(digits.substr(20, 4)))};
}

}  // namespace

bool is_recovery_file_name(const std::string& name) {
  // 17 prefix characters, 4 for "rec-", 32 digits and 4 for ".bin" make 57.
  if (name.size() != kRecoveryPrefix.size() + 4 + kIdDigits + kSuffix.size()) return false;
  if (!name.starts_with(kRecoveryPrefix) || !name.ends_with(kSuffix)) return false;
  return name.compare(kRecoveryPrefix.size(), 4, "rec-") == 0 && is_lower_hex(id_digits(name), kIdDigits);
}

std::optional<RecoveryPlace> place_of(const std::filesystem::path& recovery) {
  return place_in(recovery.filename().string());
}

std::string tag_of(const std::filesystem::path& recovery) {
  const std::string name = recovery.filename().string();
  // A name without a place has an empty tag.
  if (!place_in(name)) return {};
  return std::string(id_digits(name).substr(kIdDigits - kTagDigits));
}

std::filesystem::path recovery_path_at(const std::filesystem::path& directory, RecoveryPlace place,
                                       std::string_view tag) {
  char digits[kIdDigits + 1];
  // Sequence 5 and part 2 give the digits "00000000", "000000000005" and "0002", followed by the
  // tag.
  std::snprintf(digits, sizeof digits, "%s%012llx%04x", std::string(kPlaced).c_str(),
                static_cast<unsigned long long>(place.sequence & kHighestSequence), place.part & kHighestPart);
  // A tag of any length other than eight is replaced by eight random hex digits.
  const std::string chosen = tag.size() == kTagDigits ? std::string(tag) : random_hex(kTagDigits);
  return directory / (std::string(kRecoveryPrefix) + "rec-" + digits + chosen + std::string(kSuffix));
}

std::optional<std::filesystem::path> new_recovery_path(const std::filesystem::path& primary, std::string_view tag) {
  std::uint64_t last = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(primary.parent_path(), error)) {
    std::string name = entry.path().filename().string();
    // Mapping damaged names back to their recovery names counts their sequences too, so a new file
    // never reuses one.
    if (name.starts_with(kDamagedPrefix)) name = std::string(kRecoveryPrefix) + name.substr(kDamagedPrefix.size());
    if (const auto place = place_in(name)) last = std::max(last, place->sequence);
  }
  // Past the highest sequence there is no place left, so no path is offered.
  if (last == kHighestSequence) return std::nullopt;
  // Part 0 of the next sequence: if the highest sequence found is 7, the new one is 8.
  return recovery_path_at(primary.parent_path(), RecoveryPlace{last + 1, 0}, tag);
}

std::string tag_for(std::string_view source) {
  const Sha256 digest = sha256(source);
  // The first four digest bytes give the eight hex digits of a tag.
  return to_hex(std::span<const std::uint8_t>(digest.data(), kTagDigits / 2));
}

std::filesystem::path damaged_recovery_path(const std::filesystem::path& recovery) {
  const std::string name = recovery.filename().string();
  // Replaces the recovery prefix and keeps "rec-" and the digits, which is the mapping the
  // sequence scan reverses.
  return recovery.parent_path() / (std::string(kDamagedPrefix) + name.substr(kRecoveryPrefix.size()));
}

std::filesystem::path salvage_recovery_path(const std::filesystem::path& damaged) {
  const std::string name = damaged.filename().string();
  // A placed salvage keeps the damaged file's place and takes its tag from the digest of the
  // damaged name.
  if (const auto place = place_in(name)) return recovery_path_at(damaged.parent_path(), *place, tag_for(name));
  // A file of an earlier host has no place: its salvage is named after it the way those hosts did.
  const Sha256 digest = sha256(name);
  // Sixteen digest bytes give the 32 hex digits a recovery name needs.
  const std::string id = to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  return damaged.parent_path() / (std::string(kRecoveryPrefix) + "rec-" + id + std::string(kSuffix));
}

}  // namespace quenlark
