/*
 * Measures a packaged runtime and holds it to a policy. The executable and the manifest are each
 * hashed whole. The support roots are checked, walked into one list of entries, sorted by path and
 * folded into a single tree digest with their count and byte total. The executable is sized,
 * opened and then hashed through its descriptor rather than its path. A failing step ends the
 * measurement with that step's sentence.
 */
#include "runtime/artifact_measurement.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/bytes.h"
#include "core/digest.h"
#include "platform/file_attributes.h"

namespace quenlark {
namespace {

namespace fs = std::filesystem;

// An empty namespace is allowed. Otherwise the name must not start or end with '/', hold a
// backslash, or have any segment equal to "..": "lib/x" passes while "a/../b" and "/lib" fail.
// Empty or "." segments, as in "a//b", are not refused.
bool is_valid_namespace(std::string_view name_space) {
  if (name_space.empty()) return true;
  if (name_space.front() == '/' || name_space.back() == '/') return false;
  if (name_space.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Each pass takes the text up to the next slash or the end. With "x/y" the segments are "x" (end
  // 1) and then "y" (end 3), after which start becomes 4 and the loop stops.
  while (start <= name_space.size()) {
    const std::size_t end = std::min(name_space.find('/', start), name_space.size());
    if (name_space.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Every root is checked before any is walked, so a bad later root costs no reading.
Result<std::vector<fs::path>> canonical_support_roots(const std::vector<RuntimeSupportRoot>& roots) {
  if (roots.empty()) return fail("The packaged runtime support roots are missing.");
  std::set<std::string> namespaces;
  std::vector<fs::path> canonical_roots;
  for (const auto& root : roots) {
    // Namespaces must differ across roots, so no two roots share one, the empty one included.
    if (!is_valid_namespace(root.name_space) || !namespaces.insert(root.name_space).second)
      return fail("The packaged runtime support namespace is invalid.");
    const auto attributes = platform::own_file_attributes(root.path);
    if (!attributes) return fail("The packaged runtime support directory is missing.");
    if (attributes->kind != platform::FileKind::directory)
      return fail("The packaged runtime support directory has an unsafe type.");
    std::error_code error;
    // Canonical paths keep the order of `roots`, and the whole list goes to every walk.
    auto canonical = fs::canonical(root.path, error);
    if (error) return fail("The packaged runtime support directory is unreadable.");
    canonical_roots.push_back(std::move(canonical));
  }
  return canonical_roots;
}

// The sorted entries fed to the tree digest, each with its size and 64 digits. Sizes are added
// up before each file is read, so an oversized tree is refused without reading it.
Result<SupportTreeMeasurement> digest_support_entries(const std::vector<SupportTreeEntry>& entries,
                                                      std::uint64_t byte_limit) {
  Sha256Stream digest;
  // A fixed tag and its trailing zero byte (25 bytes) start the stream, keeping this digest apart
  // from any other SHA-256 over the same records.
  digest.update(std::string_view("quenlark.runtime-tree.v1\0", 25));
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    // Checked before adding, so the running total cannot wrap past the largest 64-bit value.
    if (entry.size > std::numeric_limits<std::uint64_t>::max() - total)
      return fail(make_support_size_error());
    total += entry.size;
    // The limit applies to the running total before the entry is read. With a limit of 100 and
    // sizes 60 then 50, the first file is hashed and the second is refused unread.
    if (total > byte_limit) return fail("The packaged runtime support tree exceeded its byte boundary.");

    std::string digits;
    // A link contributes support_link_digest of its recorded target, not the bytes it points to.
    if (entry.link_target) {
      digits = support_link_digest(*entry.link_target);
    } else {
      auto file_digest = hash_runtime_artifact(entry.absolute_path);
      if (!file_digest) return fail(file_digest.error());
      // Only the hex digits after the prefix go into the record.
      digits = file_digest->substr(std::string_view("sha256:").size());
    }
    // Each record is the path, a zero byte, the size in decimal, a zero byte, the digits and a
    // line feed. The zero bytes keep a path ending in digits from running into the size.
    digest.update(entry.path);
    digest.update(std::string_view("\0", 1));
    digest.update(std::to_string(entry.size));
    digest.update(std::string_view("\0", 1));
    digest.update(digits);
    digest.update("\n");
  }
  return SupportTreeMeasurement{sha256_digest_text(digest.finish()), entries.size(), total};
}

}  // namespace

Result<SupportTreeMeasurement> measure_support_tree(const std::vector<RuntimeSupportRoot>& roots,
                                                    std::uint64_t entry_limit,
                                                    std::uint64_t byte_limit) {
  auto canonical_roots = canonical_support_roots(roots);
  if (!canonical_roots) return fail(canonical_roots.error());

  std::vector<SupportTreeEntry> entries;
  std::uint64_t visits = 0;
  // Walks go root by root in the given order, sharing one entry list and one visit counter, with
  // entry_limit passed to each.
  for (const auto& root : roots) {
    auto walked = walk_support_tree(root.path, root.name_space, *canonical_roots, root.path,
                                    entry_limit, entries, visits);
    if (!walked) return fail(walked.error());
  }
  // Sorting by path makes the digest independent of walk order; the stable sort keeps walk order
  // among entries with equal paths.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SupportTreeEntry& left, const SupportTreeEntry& right) {
                     return left.path < right.path;
                   });
  return digest_support_entries(entries, byte_limit);
}

Result<FileDescriptor> open_runtime_executable(const fs::path& executable,
                                               const RuntimeSidecarPolicy& policy) {
  constexpr const char* kWrongSize = "The packaged runtime executable size did not match policy.";
  const auto executable_attributes = platform::own_file_attributes(executable);
  if (!executable_attributes) return fail("The packaged runtime executable is missing.");
  // The size seen through the path is checked first, so a wrongly sized file is refused before it
  // is opened.
  if (executable_attributes->size != policy.executable_bytes) return fail(kWrongSize);
  if (executable_attributes->kind != platform::FileKind::regular)
    return fail("A packaged runtime artifact has an unsafe file type.");
  auto file = platform::open_regular_file_for_reading(executable);
  if (!file) return fail("A packaged runtime artifact could not be opened for measurement.");
  const auto opened = platform::open_file_size(*file);
  // The size is checked again on the open descriptor, as the file behind the path may differ from
  // the one just inspected. A failed size read counts as a mismatch.
  if (!opened || *opened != policy.executable_bytes) return fail(kWrongSize);
  return file;
}

Result<RuntimeMeasurement> measure_packaged_runtime(const fs::path& executable,
                                                    const std::vector<RuntimeSupportRoot>& roots,
                                                    const fs::path& manifest,
                                                    const RuntimeSidecarPolicy& policy) {
  auto file = open_runtime_executable(executable, policy);
  if (!file) return fail(file.error());
  return measure_packaged_runtime(*file, roots, manifest, policy);
}

Result<RuntimeMeasurement> measure_packaged_runtime(const FileDescriptor& executable,
                                                    const std::vector<RuntimeSupportRoot>& roots,
                                                    const fs::path& manifest,
                                                    const RuntimeSidecarPolicy& policy) {
  // Hashing goes through the descriptor, so the bytes measured are those of the file opened,
  // whatever the path names now.
  auto executable_digest = hash_open_artifact(executable);
  if (!executable_digest) return fail(executable_digest.error());
  auto manifest_digest = hash_runtime_artifact(manifest);
  if (!manifest_digest) return fail(manifest_digest.error());

  auto tree = measure_support_tree(roots, policy.support_file_count, policy.support_bytes);
  if (!tree) return fail(tree.error());

  // All digests are computed before comparing, and every mismatch gives one sentence. The entry
  // count must equal support_file_count exactly, the same number the walk got as its entry limit.
  // The byte total must equal support_bytes, the same number the digest step used as its ceiling.
  if (*executable_digest != policy.executable_sha256 ||
      *manifest_digest != policy.runtime_manifest_sha256 ||
      tree->support_tree_sha256 != policy.support_tree_sha256 ||
      tree->entry_count != policy.support_file_count || tree->byte_total != policy.support_bytes)
    return fail("The packaged runtime measurement did not match policy.");
  return RuntimeMeasurement{std::move(*executable_digest), std::move(*manifest_digest),
                            std::move(tree->support_tree_sha256)};
}

}  // namespace quenlark
