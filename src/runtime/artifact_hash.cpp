/*
 * Computes the SHA-256 text of a packaged runtime artifact, either from a path or through an
 * already open descriptor, and checks the text form of such digests. The path form checks the
 * file's type before opening it, then hands the descriptor to the same block-by-block hashing.
 */
#include <array>
#include <vector>

#include "core/bytes.h"
#include "core/digest.h"
#include "platform/file_attributes.h"
#include "runtime/artifact_measurement.h"

namespace quenlark {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kReadBlockBytes = 65536;

}  // namespace

bool validate_sha256_digest(std::string_view text) {
  // Accepts only "sha256:" followed by exactly 64 lowercase hex digits, 71 characters in all.
  return text.size() == kDigestPrefix.size() + 64 && text.starts_with(kDigestPrefix) &&
         is_lower_hex(text.substr(kDigestPrefix.size()), 64);
}

Result<std::string> hash_runtime_artifact(const std::filesystem::path& path) {
  const auto attributes = platform::own_file_attributes(path);
  // Any failure to read the attributes is reported as a missing artifact.
  if (!attributes) return fail("A packaged runtime artifact is missing.");
  // Only a regular file has bytes that stay put: a FIFO or device would block or vary.
  if (attributes->kind != platform::FileKind::regular)
    return fail("A packaged runtime artifact has an unsafe file type.");

  auto file = platform::open_regular_file_for_reading(path);
  if (!file) return fail("A packaged runtime artifact could not be opened for measurement.");
  return hash_open_artifact(*file);
}

Result<std::string> hash_open_artifact(const FileDescriptor& file) {
  Sha256Stream digest;
  std::vector<std::uint8_t> block(kReadBlockBytes);
  // Reads 64 KiB blocks until read_some gives zero bytes. A short read feeds only the bytes it
  // got, and any read error fails the whole measurement rather than returning a partial digest.
  while (true) {
    auto got = platform::read_some(file, block);
    if (!got) return fail("A packaged runtime artifact could not be measured.");
    if (*got == 0) break;
    digest.update(std::span<const std::uint8_t>(block.data(), *got));
  }
  return sha256_digest_text(digest.finish());
}

}  // namespace quenlark
