/*
 * Parses minisign public-key and signature files, each given as base64 of the file's text, and
 * verifies a file against them with libsodium. Each reader decodes the outer base64, splits the
 * text into lines, checks the line count and the comment prefixes, then decodes the inner base64
 * lines and checks their exact length and algorithm tag. verify_minisign requires matching key
 * ids, checks the Ed25519 signature over the file or its BLAKE2b digest, then checks the global
 * signature over the signature bytes followed by the trusted comment. verify_update_signature
 * chains the three steps and stops at the first failure.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/bytes.h"

namespace quenlark {
namespace {

// Both files are a few hundred bytes; anything far larger is not one of them.
constexpr std::size_t max_file_text = 4096;
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

auto undecodable(std::string detail) {
  return updater_failure(UpdaterFailureKind::signature_undecodable, std::move(detail));
}

// The file's lines without their line ends; a last line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Example: "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b", so a blank line
  // in the middle counts as a line and changes the line count the readers check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

UpdaterResult<std::string> decode_file_text(std::string_view base64_file, std::string_view what) {
  // Base64 grows data by about a third, so twice max_file_text (8192 characters) is a loose bound
  // that still refuses huge input before it is decoded.
  if (base64_file.size() > max_file_text * 2) return undecodable(std::string(what) + " is too long");
  auto bytes = base64_decode(base64_file);
  if (!bytes) return undecodable(std::string(what) + " is not base64");
  // The decoded bytes are kept as text; nothing here checks them against any character encoding.
  return std::string(bytes->begin(), bytes->end());
}

UpdaterResult<Bytes> decode_line(std::string_view line, std::size_t expected, std::string_view what) {
  auto bytes = base64_decode(line);
  // The exact length check rejects a line that decodes to too few or too many bytes, which keeps
  // the later copy_into calls inside the buffer.
  if (!bytes || bytes->size() != expected) return undecodable(std::string(what) + " has the wrong form");
  return *std::move(bytes);
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& target, const Bytes& source, std::size_t offset) {
  // Copies exactly N bytes starting at offset; callers have already checked the source length,
  // e.g. 2 + 8 + 32 = 42 bytes for a key, so offset 10 plus 32 ends at byte 42.
  std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(offset), N, target.begin());
}

// sodium_init returns 0 on first success and 1 when already initialised, and both count as
// success; only a negative result is failure.
bool initialise_sodium() { return sodium_init() >= 0; }

}  // namespace

UpdaterResult<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file) {
  auto text = decode_file_text(base64_file, "the public key");
  if (!text) return tl::unexpected(text.error());
  const auto lines = lines_of(*text);
  // A key file is exactly two lines: an untrusted comment, whose text after the prefix is not
  // used, and the base64 key line.
  if (lines.size() != 2 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix)
    return undecodable("the public key file has the wrong form");
  // The key line decodes to a two-byte algorithm tag, an eight-byte key id and a 32-byte Ed25519
  // public key.
  auto raw = decode_line(lines[1], 2 + 8 + 32, "the public key");
  if (!raw) return tl::unexpected(raw.error());
  // Keys accept only the tag "Ed"; the prehashed "ED" tag exists only for signatures.
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return undecodable("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

UpdaterResult<MinisignSignature> read_minisign_signature(std::string_view base64_file) {
  auto text = decode_file_text(base64_file, "the signature");
  if (!text) return tl::unexpected(text.error());
  const auto lines = lines_of(*text);
  // The four lines are the untrusted comment, the signature line, the trusted comment and the
  // global signature line.
  if (lines.size() != 4 || lines[0].substr(0, untrusted_prefix.size()) != untrusted_prefix ||
      lines[2].substr(0, trusted_prefix.size()) != trusted_prefix)
    return undecodable("the signature file has the wrong form");
  // The signature line decodes to a two-byte tag, an eight-byte key id and a 64-byte signature.
  auto raw = decode_line(lines[1], 2 + 8 + 64, "the signature");
  if (!raw) return tl::unexpected(raw.error());
  auto global = decode_line(lines[3], 64, "the global signature");
  if (!global) return tl::unexpected(global.error());
  MinisignSignature signature;
  // "ED" means the signature covers the file's digest and "Ed" means it covers the file bytes; any
  // other tag is undecodable.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    signature.prehashed = true;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    signature.prehashed = false;
  } else {
    return undecodable("the signature algorithm is unknown");
  }
  copy_into(signature.key_id, *raw, 2);
  copy_into(signature.signature, *raw, 10);
  // Everything after the prefix is kept verbatim, because the global signature covers exactly
  // these bytes.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(signature.global_signature, *global, 0);
  return signature;
}

UpdaterResult<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    std::span<const std::uint8_t> file) {
  if (!initialise_sodium()) return updater_failure(UpdaterFailureKind::other, "libsodium could not start");
  // A mismatched key id fails before any cryptography runs.
  if (key.key_id != signature.key_id)
    return updater_failure(UpdaterFailureKind::signature_rejected, "the signature names another key");

  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  std::span<const std::uint8_t> signed_bytes = file;
  if (signature.prehashed) {
    // With a null key and an output size of crypto_generichash_BYTES_MAX (64 bytes), this is the
    // unkeyed BLAKE2b-512 digest, and it replaces the file as the signed message.
    crypto_generichash(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.key.data()) != 0)
    return updater_failure(UpdaterFailureKind::signature_rejected, "the signature does not match the file");

  // The global message is the 64 signature bytes followed directly by the trusted comment bytes,
  // verified with the same key.
  Bytes global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return updater_failure(UpdaterFailureKind::signature_rejected, "the trusted comment is not signed");
  return {};
}

UpdaterResult<void> verify_update_signature(std::string_view public_key_base64, std::string_view signature_base64,
                                            std::span<const std::uint8_t> file) {
  auto key = read_minisign_public_key(public_key_base64);
  if (!key) return tl::unexpected(key.error());
  auto signature = read_minisign_signature(signature_base64);
  if (!signature) return tl::unexpected(signature.error());
  return verify_minisign(*key, *signature, file);
}

}  // namespace quenlark
