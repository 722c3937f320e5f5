#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "update/updater_failure.h"

namespace quenlark {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed" (legacy): the file itself.
  bool prehashed = true;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  // Covers the signature followed by the trusted comment, so the comment cannot be swapped.
  std::array<std::uint8_t, 64> global_signature{};
};

// The updater settings carry the public-key file, and a release the signature file, each as
// base64 of the file's text. Text that does not decode or read is `signature_undecodable`.
UpdaterResult<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file);
UpdaterResult<MinisignSignature> read_minisign_signature(std::string_view base64_file);

// `signature_rejected` unless the key ids match and both the file's signature and the global
// signature over the trusted comment verify.
UpdaterResult<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    std::span<const std::uint8_t> file);

// Reads both texts and verifies `file` with them.
UpdaterResult<void> verify_update_signature(std::string_view public_key_base64, std::string_view signature_base64,
                                            std::span<const std::uint8_t> file);

}  // namespace quenlark
