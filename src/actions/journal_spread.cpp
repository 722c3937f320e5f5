#include "actions/journal_spread.h"

#include <chrono>
#include <span>
#include <string>
#include <system_error>

#include "actions/action_frame.h"
#include "actions/journal_storage.h"
#include "core/bytes.h"
#include "core/digest.h"

namespace quenlark {
namespace {

constexpr std::string_view kRecoveryPrefix = "actions-recovery-";
constexpr std::string_view kContinuedPrefix = "actions-continued-";
constexpr std::string_view kSuffix = ".bin";
constexpr std::size_t kIdLength = 4 + 32;

// "actions-continued-<rec id of the first file>-<n>.bin"
std::filesystem::path continued_path(const std::filesystem::path& first, std::size_t index) {
  const std::string name = first.filename().string();
  const std::string id = name.substr(kRecoveryPrefix.size(), kIdLength);
  return first.parent_path() /
         (std::string(kContinuedPrefix) + id + "-" + std::to_string(index) + std::string(kSuffix));
}

// The first file's name when `name` is that of one of its later files.
std::optional<std::string> first_file_name(const std::string& name) {
  if (name.rfind(kContinuedPrefix, 0) != 0 || name.size() < kContinuedPrefix.size() + kIdLength + 2) return std::nullopt;
  const std::string id = name.substr(kContinuedPrefix.size(), kIdLength);
  if (id.rfind("rec-", 0) != 0 || !is_lower_hex(std::string_view(id).substr(4), 32)) return std::nullopt;
  return std::string(kRecoveryPrefix) + id + std::string(kSuffix);
}

std::filesystem::path finished_path(const std::filesystem::path& continued) {
  const Sha256 digest = sha256(continued.filename().string());
  return continued.parent_path() / (std::string(kRecoveryPrefix) + "rec-" +
                                    to_hex(std::span<const std::uint8_t>(digest.data(), 16)) + std::string(kSuffix));
}

std::vector<std::filesystem::path> continued_files(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error))
    if (first_file_name(entry.path().filename().string()) && is_journal_file(entry.path()))
      found.push_back(entry.path());
  return found;
}

}  // namespace

Status write_in_files(const std::filesystem::path& first, const std::vector<std::vector<json>>& files,
                      std::filesystem::file_time_type dated) {
  for (std::size_t index = 1; index < files.size(); ++index) {
    auto content = encode_envelope_frames(files[index]);
    if (!content) return fail(content.error());
    const auto later = dated + std::chrono::milliseconds(index);
    if (auto written = rewrite_journal_file(continued_path(first, index), *content, later); !written) return written;
  }
  auto content = encode_envelope_frames(files.front());
  if (!content) return fail(content.error());
  if (auto written = rewrite_journal_file(first, *content, dated); !written) return written;
  finish_spread_write(first);
  return ok();
}

void finish_spread_write(const std::filesystem::path& first) {
  for (const auto& continued : continued_files(first.parent_path()))
    if (first_file_name(continued.filename().string()) == first.filename().string())
      (void)set_aside_journal_file(continued, finished_path(continued));
}

void settle_spread_writes(const std::filesystem::path& directory) {
  for (const auto& continued : continued_files(directory)) {
    const auto first = directory / *first_file_name(continued.filename().string());
    if (is_journal_file(first)) {
      (void)set_aside_journal_file(continued, finished_path(continued));
    } else {
      (void)remove_journal_file(continued);
    }
  }
}

}  // namespace quenlark
