#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quenlark {

// Where a recovery file stands among the journal's files, read from its name: the files of one
// write share a sequence and follow each other by part. A fresh write takes the next sequence and
// spreads over parts kPartsApart apart, so that a salvage of one of them can spread over the
// parts right behind it and still keep its place.
struct RecoveryPlace {
  std::uint64_t sequence = 0;
  std::uint32_t part = 0;
  auto operator<=>(const RecoveryPlace&) const = default;
};

inline constexpr std::uint32_t kPartsApart = 0x100;
inline constexpr std::uint64_t kHighestSequence = 0xffffffffffffULL;
inline constexpr std::uint32_t kHighestPart = 0xffffU;

// "actions-recovery-rec-<32 hexadecimal digits>.bin" beside the journal file. The digits of the
// files this host writes are eight zeros, the sequence (12), the part (4) and a tag (8); files
// of earlier hosts have random digits there and no place.
bool is_recovery_file_name(const std::string& name);
std::optional<RecoveryPlace> place_of(const std::filesystem::path& recovery);
std::string tag_of(const std::filesystem::path& recovery);

std::filesystem::path recovery_path_at(const std::filesystem::path& directory, RecoveryPlace place,
                                       std::string_view tag);

// A recovery file after every one in the directory, at the first part of a new sequence; its tag
// is random unless given. None once a name there holds the highest sequence: no name orders after
// it, and a new file must never come before the files it follows.
std::optional<std::filesystem::path> new_recovery_path(const std::filesystem::path& primary,
                                                       std::string_view tag = {});

// The tag that names what a file was made from, so that a later start can find it by that.
std::string tag_for(std::string_view source);

// Where a damaged recovery file is kept once its actions were taken: "actions-damaged-" in place
// of "actions-recovery-", so no later start reads it again.
std::filesystem::path damaged_recovery_path(const std::filesystem::path& recovery);

// The recovery file that holds a damaged recovery file's salvage: in the damaged file's place,
// tagged after its name.
std::filesystem::path salvage_recovery_path(const std::filesystem::path& damaged);

}  // namespace quenlark
