// Minisign keys and signatures as the update service and the settings carry them: whatever the
// text, reading gives a value or the updater's failure, and nothing but a signature the key's
// holder made (the two fixtures: prehashed and legacy) verifies the package under that key.
#include <fstream>
#include <iterator>

#include "core/bytes.h"
#include "fuzz_support.h"
#include "update/minisign.h"

using namespace quenlark;

namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string(QUENLARK_SOURCE_DIR) + "/tests/update/fixtures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string base64_of(std::string_view text) {
  return base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string key_file = fixture("minisign.pub");
  static const std::string package = fixture("package.bin");
  static const std::string signatures[] = {fixture("package.bin.minisig"), fixture("package-legacy.bin.minisig")};
  const auto text = fuzz::as_text(data, size);
  const std::string encoded = base64_of(text);

  (void)read_minisign_public_key(encoded);
  (void)read_minisign_public_key(text);
  const auto verified = verify_update_signature(
      base64_of(key_file), encoded,
      {reinterpret_cast<const std::uint8_t*>(package.data()), package.size()});
  if (verified) {
    const auto signature = read_minisign_signature(encoded);
    bool made_by_the_holder = false;
    for (const std::string& made : signatures) {
      const auto real = read_minisign_signature(base64_of(made));
      made_by_the_holder = made_by_the_holder || (signature && real && signature->signature == real->signature &&
                                                  signature->trusted_comment == real->trusted_comment);
    }
    fuzz::require(made_by_the_holder, "only a signature and trusted comment the key's holder made verify");
  }
  return 0;
}
