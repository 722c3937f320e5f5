/*
 * Opens command payloads that the isolation frame sealed with AES-256-GCM, using OpenSSL.
 * open_isolated_payload checks the payload's shape and fields, base64-decodes the nonce and the
 * sealed bytes, hands them to aes256_gcm_open, then parses the plaintext as strict JSON.
 * IsolationKey keeps the key bytes and wipes them with OPENSSL_cleanse when it is destroyed.
 */
#include "context/isolation_cipher.h"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace quenlark {
namespace {

// Every failure returns one of these three messages, so a caller learns only whether the shape,
// the nonce or the opening failed.
constexpr std::string_view not_encrypted = "The command payload is not encrypted.";
constexpr std::string_view bad_nonce = "The command payload's nonce is invalid.";
constexpr std::string_view not_opened = "The command payload could not be decrypted.";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

IsolationKey::IsolationKey(std::span<const std::uint8_t, isolation_key_size> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

IsolationKey::~IsolationKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<Bytes> aes256_gcm_open(std::span<const std::uint8_t, isolation_key_size> key,
                              std::span<const std::uint8_t> nonce,
                              std::span<const std::uint8_t> sealed) {
  if (nonce.size() != isolation_nonce_size) return fail(std::string(bad_nonce));
  // The tag is the last 16 bytes of sealed, and shorter input cannot hold one. For example, 40
  // sealed bytes give 24 bytes of ciphertext and a 16-byte tag.
  if (sealed.size() < gcm_tag_size) return fail(std::string(not_opened));
  std::span<const std::uint8_t> ciphertext = sealed.first(sealed.size() - gcm_tag_size);
  std::span<const std::uint8_t> tag = sealed.last(gcm_tag_size);

  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Bytes plain(ciphertext.size() + gcm_tag_size);
  int written = 0;
  int final_written = 0;
  // The steps short-circuit, so a failing step skips the rest. The tag is set after the update and
  // checked by the final call, so the plaintext counts as opened only once the tag verifies. The
  // buffer keeps tag-size slack past the ciphertext.
  bool opened =
      context != nullptr &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + written, &final_written) == 1;
  if (!opened) {
    // Wipes any plaintext already written before refusing.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(std::string(not_opened));
  }
  // Trims the buffer to the bytes actually produced; for GCM this equals the ciphertext length.
  plain.resize(static_cast<std::size_t>(written + final_written));
  return plain;
}

Result<json> open_isolated_payload(const IsolationKey& key, const json& payload) {
  // The payload must have exactly these three keys, so a plain argument object, or one with extra
  // fields, is refused as not encrypted.
  if (!payload.is_object() || !has_exactly_keys(payload, {"contentType", "data", "nonce"}))
    return fail(std::string(not_encrypted));
  std::optional<std::string> nonce_text = as_text(payload["nonce"]);
  std::optional<std::string> data_text = as_text(payload["data"]);
  std::optional<std::string> content_type = as_text(payload["contentType"]);
  // content_type is an optional compared with text, so a missing value fails in the same way as
  // any other type.
  if (!nonce_text || !data_text || content_type != "application/json")
    return fail(std::string(not_encrypted));

  Result<Bytes> nonce = base64_decode(*nonce_text);
  // A nonce that decodes to anything other than 12 bytes is refused here, before the cipher runs.
  if (!nonce || nonce->size() != isolation_nonce_size) return fail(std::string(bad_nonce));
  Result<Bytes> sealed = base64_decode(*data_text);
  if (!sealed) return fail(std::string(not_encrypted));

  Result<Bytes> plain = aes256_gcm_open(key.bytes(), *nonce, *sealed);
  if (!plain) return fail(plain.error());
  Result<json> arguments =
      parse_json_strict(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Decrypted bytes that are not valid JSON are reported as not decrypted, never as a parse error.
  if (!arguments) return fail(std::string(not_opened));
  return arguments;
}

}  // namespace quenlark
