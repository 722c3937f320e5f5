/*
 * Computes SHA-256 through OpenSSL's EVP interface. Sha256Stream owns one digest context from
 * construction to destruction, takes bytes or text through update, and finish writes the 32-byte
 * result. The one-shot sha256 functions each wrap a stream.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include "core/bytes.h"
#include "core/panic.h"

namespace quenlark {

struct Sha256Stream::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256Stream::Sha256Stream() : state_(new State{EVP_MD_CTX_new()}) {
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
    panic("SHA-256 is unavailable");
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(state_->context);
  delete state_;
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  // Empty input is skipped, so the context never receives an empty span's data pointer.
  if (!bytes.empty()) EVP_DigestUpdate(state_->context, bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view text) { update(as_bytes(text)); }

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int length = 0;
  // The context is finalised and not reinitialised, so finish belongs once, after the last update.
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  Sha256Stream stream;
  stream.update(bytes);
  return stream.finish();
}

Sha256 sha256(std::string_view text) { return sha256(as_bytes(text)); }

std::string sha256_digest_text(const Sha256& digest) { return "sha256:" + to_hex(digest); }

}  // namespace quenlark
