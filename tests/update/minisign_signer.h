#pragma once

#include <sodium.h>

#include <array>
#include <cstdlib>
#include <string>

#include "core/bytes.h"

namespace quenlark::test {

// A minisign key made for one test: signs packages the way the release tooling does (prehashed
// "ED" signatures with a signed trusted comment) and gives the files as the update settings and
// the release document carry them, base64 of the file text.
class MinisignSigner {
 public:
  MinisignSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // Rebuilds a signer from the secret half and id that `secret()` gave.
  MinisignSigner(const std::string& secret_base64) {
    if (sodium_init() < 0) std::abort();
    const Bytes raw = base64_decode(secret_base64).value_or(Bytes(8 + 64, 0));
    std::copy_n(raw.begin(), 8, key_id_.begin());
    std::copy_n(raw.begin() + 8, 64, secret_key_.begin());
    crypto_sign_ed25519_sk_to_pk(public_key_.data(), secret_key_.data());
  }

  std::string secret() const {
    Bytes raw(key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), secret_key_.begin(), secret_key_.end());
    return base64_encode(raw);
  }

  std::string public_key_file_base64() const {
    Bytes raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), public_key_.begin(), public_key_.end());
    return base64_encode(as_bytes("untrusted comment: minisign public key\n" + base64_encode(raw) + "\n"));
  }

  std::string signature_file_base64(const std::string& file) const {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                       nullptr, 0);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
    const std::string trusted_comment = "timestamp:1765000000\tfile:quenlark-installer";
    Bytes global_message(signature.begin(), signature.end());
    global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_key_.data());
    Bytes raw{'E', 'D'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    raw.insert(raw.end(), signature.begin(), signature.end());
    return base64_encode(as_bytes("untrusted comment: signature\n" + base64_encode(raw) + "\ntrusted comment: " +
                                  trusted_comment + "\n" + base64_encode(Bytes(global.begin(), global.end())) + "\n"));
  }

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace quenlark::test
