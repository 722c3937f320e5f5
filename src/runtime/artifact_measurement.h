#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/files.h"
#include "core/result.h"
#include "runtime/launch_security_records.h"

namespace quenlark {

// One directory of support files. A non-empty namespace is put in front of its entry paths.
struct RuntimeSupportRoot {
  std::string name_space;
  std::filesystem::path path;
};

// One file or link of the support tree; directories are never entries.
struct SupportTreeEntry {
  std::string path;                   // relative to its root, "/" between components
  std::filesystem::path absolute_path;
  std::uint64_t size = 0;             // a link's size is the length of its target text
  std::optional<std::string> link_target;
};

struct RuntimeMeasurement {
  std::string executable_sha256;
  std::string runtime_manifest_sha256;
  std::string support_tree_sha256;
};

struct SupportTreeMeasurement {
  std::string support_tree_sha256;
  std::uint64_t entry_count = 0;
  std::uint64_t byte_total = 0;
};

// Deepest relative path a support item may have, in components.
inline constexpr std::size_t kSupportTreeMaxDepth = 12;
// Listed items the walk may visit beyond the expected entry count (directories count too).
inline constexpr std::uint64_t kSupportTreeExtraVisits = 512;

// "sha256:" and exactly 64 lower-case hexadecimal digits.
bool validate_sha256_digest(std::string_view text);

// The digest text of one regular file, read in 64 KiB blocks.
Result<std::string> hash_runtime_artifact(const std::filesystem::path& path);

// The digest text of a regular file already open for reading, read from where it stands.
Result<std::string> hash_open_artifact(const FileDescriptor& file);

// Opens the runtime executable for measuring and starting: its own attributes must be there and
// of the policy's size, and what is opened must be a regular file of that size, so a file
// swapped in between the look and the open is refused too.
Result<FileDescriptor> open_runtime_executable(const std::filesystem::path& executable,
                                               const RuntimeSidecarPolicy& policy);

// Measures the executable, the manifest and the support tree and compares every value with the
// policy. The first failure ends the measurement with its fixed sentence.
Result<RuntimeMeasurement> measure_packaged_runtime(const std::filesystem::path& executable,
                                                    const std::vector<RuntimeSupportRoot>& roots,
                                                    const std::filesystem::path& manifest,
                                                    const RuntimeSidecarPolicy& policy);
// The same with the executable opened by `open_runtime_executable`: what is measured is the file
// behind the descriptor, whatever its path names by now.
Result<RuntimeMeasurement> measure_packaged_runtime(const FileDescriptor& executable,
                                                    const std::vector<RuntimeSupportRoot>& roots,
                                                    const std::filesystem::path& manifest,
                                                    const RuntimeSidecarPolicy& policy);

// Checks and walks the roots and digests the sorted listing, within the given limits; compares
// nothing. The policy generator measures with the largest limits.
Result<SupportTreeMeasurement> measure_support_tree(const std::vector<RuntimeSupportRoot>& roots,
                                                    std::uint64_t entry_limit,
                                                    std::uint64_t byte_limit);

// Walks one directory of one root and appends its files and checked links to `entries`;
// `entries` and `visits` are shared by every root and depth of one measurement.
Status walk_support_tree(const std::filesystem::path& root, std::string_view name_space,
                         const std::vector<std::filesystem::path>& canonical_roots,
                         const std::filesystem::path& directory, std::uint64_t entry_limit,
                         std::vector<SupportTreeEntry>& entries, std::uint64_t& visits);

// 64 hexadecimal digits of a link's target text under the domain "quenlark.runtime-link.v1".
std::string support_link_digest(std::string_view target);

std::string make_support_size_error();
std::string make_support_path_error();
std::string make_support_link_invalid_error();
std::string make_support_link_unreadable_error(const std::error_code& discarded);
std::string make_support_link_broken_error(const std::error_code& discarded);

}  // namespace quenlark
