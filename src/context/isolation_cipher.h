#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/json.h"
#include "core/result.h"

namespace quenlark {

inline constexpr std::size_t isolation_key_size = 32;
inline constexpr std::size_t isolation_nonce_size = 12;
inline constexpr std::size_t gcm_tag_size = 16;

// The AES-256-GCM key of the isolation frame. It has no text form on purpose: nothing can put it
// in a log line, a diagnostics event or a crash record by accident.
class IsolationKey {
 public:
  explicit IsolationKey(std::span<const std::uint8_t, isolation_key_size> bytes);
  ~IsolationKey();
  IsolationKey(const IsolationKey&) = delete;
  IsolationKey& operator=(const IsolationKey&) = delete;

  std::span<const std::uint8_t, isolation_key_size> bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, isolation_key_size> bytes_;
};

// AES-256-GCM decryption of ciphertext followed by its 16-byte tag, without associated data.
Result<Bytes> aes256_gcm_open(std::span<const std::uint8_t, isolation_key_size> key,
                              std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> sealed);

// The arguments of a command as the page sent them, from the payload the isolation frame sealed:
// {"nonce": base64 of 12 bytes, "data": base64 of ciphertext and tag, "contentType":
// "application/json"}. Anything else is refused, a plain payload above all.
Result<json> open_isolated_payload(const IsolationKey& key, const json& payload);

}  // namespace quenlark
