/*
 * Spreads one write of actions over several recovery files so that it lands as one step.
 * spread_paths picks the names of the later files. write_in_files writes each later file under a
 * continued name that pairs the id of the first file with the id it will take, then rewrites the
 * first file, and finish_spread_write renames the continued files to their final recovery names.
 * Because a continued name carries both ids, settle_spread_writes can tell from the directory
 * alone whether the first file arrived: if it did, the later files are finished; if not, they are
 * removed.
 */
#include "actions/journal_spread.h"

#include <string>
#include <system_error>

#include "actions/action_frame.h"
#include "actions/journal_names.h"
#include "actions/journal_storage.h"
#include "core/random.h"

namespace quenlark {
namespace {

constexpr std::string_view kRecoveryPrefix = "actions-recovery-";
constexpr std::string_view kContinuedPrefix = "actions-continued-";
constexpr std::string_view kSuffix = ".bin";
// Length of a file's id as it follows kRecoveryPrefix in a recovery name; a continued name holds
// two such ids joined by one dash.
constexpr std::size_t kIdLength = 4 + 32;

// The id of a recovery file: the kIdLength characters that follow kRecoveryPrefix in its file
// name, with the suffix left off.
std::string id_of(const std::filesystem::path& recovery) {
  return recovery.filename().string().substr(kRecoveryPrefix.size(), kIdLength);
}

// "actions-continued-<id of the first file>-<id the file takes>.bin"
std::filesystem::path continued_path(const std::filesystem::path& first, const std::filesystem::path& later) {
  // Built in the first file's directory, so the later rename to the final name stays within one
  // directory.
  return first.parent_path() / (std::string(kContinuedPrefix) + id_of(first) + "-" + id_of(later) + std::string(kSuffix));
}

// A continued file found on disk: its path, the recovery name of the first file of its write, and
// the recovery name it takes once finished.
struct Continued {
  std::filesystem::path path;
  std::string first_name;
  std::string final_name;
};

std::optional<Continued> read_continued(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Only a name of exact length passes: the prefix, two ids, one dash between them and the suffix.
  if (!name.starts_with(kContinuedPrefix) || name.size() != kContinuedPrefix.size() + 2 * kIdLength + 1 + kSuffix.size())
    return std::nullopt;
  // Both recovery names are rebuilt from the two ids and judged by is_recovery_file_name, so a
  // name whose ids would not make valid recovery names is ignored.
  const std::string first = std::string(kRecoveryPrefix) + name.substr(kContinuedPrefix.size(), kIdLength) + std::string(kSuffix);
  const std::string later =
      std::string(kRecoveryPrefix) + name.substr(kContinuedPrefix.size() + kIdLength + 1, kIdLength) + std::string(kSuffix);
  if (!is_recovery_file_name(first) || !is_recovery_file_name(later)) return std::nullopt;
  return Continued{path, first, later};
}

std::vector<Continued> continued_files(const std::filesystem::path& directory) {
  std::vector<Continued> found;
  std::error_code error;
  // Built with an error code, the iterator is at its end when the directory cannot be read, so
  // nothing is found; is_journal_file keeps only regular files.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    if (auto continued = read_continued(entry.path()); continued && is_journal_file(entry.path()))
      found.push_back(std::move(*continued));
  return found;
}

}  // namespace

std::vector<std::filesystem::path> spread_paths(const std::filesystem::path& first, std::size_t count,
                                                std::uint32_t step) {
  std::vector<std::filesystem::path> paths{first};
  // place_of gives the first file's position among recovery files when its name has one; each
  // later path is `index * step` parts past it in the same sequence.
  const auto place = place_of(first);
  for (std::size_t index = 1; index < count; ++index) {
    if (place) {
      // Summed in 64 bits so the sum cannot wrap before the comparison with kHighestPart; for
      // example part 10, step 5 and count 3 give parts 15 and 20.
      const std::uint64_t part = place->part + std::uint64_t{index} * step;
      // No part orders after the highest: the write has no places, rather than wrap ahead of the first.
      if (part > kHighestPart) return {};
      paths.push_back(recovery_path_at(first.parent_path(), RecoveryPlace{place->sequence, static_cast<std::uint32_t>(part)}, {}));
    } else {
      // Without a place, each later file takes a new id under the recovery prefix.
      paths.push_back(first.parent_path() / (std::string(kRecoveryPrefix) + new_prefixed_id("rec") + std::string(kSuffix)));
    }
  }
  return paths;
}

Status write_in_files(const std::vector<std::filesystem::path>& paths, const std::vector<std::vector<json>>& files) {
  // Paths and files must pair one to one.
  if (paths.size() != files.size()) return fail("native Action recovery has no place for its files");
  // Starts at 1: the later files go first, under continued names that no start reads as recovery
  // files.
  for (std::size_t index = 1; index < files.size(); ++index) {
    auto content = encode_envelope_frames(files[index]);
    if (!content) return fail(content.error());
    if (auto written = rewrite_journal_file(continued_path(paths.front(), paths[index]), *content); !written)
      return written;
  }
  // The first file is written only once every later file is on disk; any failure before this point
  // returns with the first file untouched.
  auto content = encode_envelope_frames(files.front());
  if (!content) return fail(content.error());
  if (auto written = rewrite_journal_file(paths.front(), *content); !written) return written;
  // The renames come only after the first file is in place; their results are ignored here, and
  // settle_spread_writes finishes what is left.
  finish_spread_write(paths.front());
  return ok();
}

// Scans the directory for continued files whose first name matches this file and renames each to
// its final name; rename failures are discarded.
void finish_spread_write(const std::filesystem::path& first) {
  for (const Continued& continued : continued_files(first.parent_path()))
    if (continued.first_name == first.filename().string())
      (void)set_aside_journal_file(continued.path, first.parent_path() / continued.final_name);
}

// A continued file whose first file exists is renamed just as finish_spread_write would rename it;
// one whose first file is missing is deleted.
void settle_spread_writes(const std::filesystem::path& directory) {
  for (const Continued& continued : continued_files(directory)) {
    if (is_journal_file(directory / continued.first_name)) {
      (void)set_aside_journal_file(continued.path, directory / continued.final_name);
    } else {
      (void)remove_journal_file(continued.path);
    }
  }
}

}  // namespace quenlark
