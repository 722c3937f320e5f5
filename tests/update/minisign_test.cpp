/*
 * Checks the minisign reader and verifier against fixture files: a public key, one package, and
 * its signatures in the prehashed and the legacy form. Every file is passed as the settings and
 * release documents carry it, as base64 of the file text. Each test expects either success or a
 * specific UpdaterFailureKind. This tells apart a signature that was read but did not match
 * (signature_rejected) from text that could not be read at all (signature_undecodable).
 */
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/files.h"
#include "update/minisign.h"

namespace quenlark {
namespace {

// Made once with Debian's minisign: a key pair whose secret half was not kept, and one file
// signed with the prehashed and with the legacy algorithm.
std::string fixture(const std::string& name) {
  auto text = read_file(std::string(QUENLARK_UPDATE_FIXTURES) + "/" + name);
  // A missing fixture fails the test here, with its name. The empty string that is then returned
  // lets the remaining assertions still run.
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

std::string base64_of(const std::string& text) { return base64_encode(as_bytes(text)); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

class Minisign : public ::testing::Test {
 protected:
  const std::string key = base64_of(fixture("minisign.pub"));
  const std::string package = fixture("package.bin");
  const std::string prehashed = fixture("package.bin.minisig");
  const std::string legacy = fixture("package-legacy.bin.minisig");
};

TEST_F(Minisign, BothAlgorithmsVerify) {
  // The reader has to report which algorithm the file used and return the trusted comment as plain
  // text.
  auto read = read_minisign_signature(base64_of(prehashed));
  ASSERT_TRUE(read) << read.error().detail;
  EXPECT_TRUE(read->prehashed);
  EXPECT_EQ(read->trusted_comment, "quenlark package fixture, prehashed");
  EXPECT_TRUE(verify_update_signature(key, base64_of(prehashed), bytes_of(package)));

  auto read_legacy = read_minisign_signature(base64_of(legacy));
  ASSERT_TRUE(read_legacy);
  EXPECT_FALSE(read_legacy->prehashed);
  EXPECT_TRUE(verify_update_signature(key, base64_of(legacy), bytes_of(fixture("package-legacy.bin"))));
}

TEST_F(Minisign, AChangedPackageOrCommentIsRejected) {
  for (const std::string* signature : {&prehashed, &legacy}) {
    Bytes flipped = bytes_of(package);
    // Flipping one bit of the sixth byte must fail for both algorithms. So must appending a single
    // newline, so the signature covers the package's length as well as its bytes.
    flipped[5] ^= 0x01;
    auto refused = verify_update_signature(key, base64_of(*signature), flipped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdaterFailureKind::signature_rejected);

    Bytes longer = bytes_of(package);
    longer.push_back('\n');
    EXPECT_FALSE(verify_update_signature(key, base64_of(*signature), longer));
  }

  std::string comment_changed = prehashed;
  // The first "prehashed" is overwritten with nine other characters, so the text keeps its length
  // and shape. The result must count as rejected, not as undecodable.
  comment_changed.replace(comment_changed.find("prehashed"), 9, "legacy!!!");
  auto refused = verify_update_signature(key, base64_of(comment_changed), bytes_of(package));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdaterFailureKind::signature_rejected);
}

TEST_F(Minisign, ASignatureOfAnotherKeyIsRejected) {
  auto signature = read_minisign_signature(base64_of(prehashed));
  auto public_key = read_minisign_public_key(key);
  ASSERT_TRUE(signature && public_key);
  // Only the key id changes and the key bytes stay as they were. A valid signature is still
  // refused when its id differs from the key's.
  public_key->key_id[0] ^= 0xFF;
  auto refused = verify_minisign(*public_key, *signature, bytes_of(package));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdaterFailureKind::signature_rejected);
}

TEST_F(Minisign, UnreadableTextIsUndecodable) {
  // Each entry fails at a different stage: text that is not base64, decoded text that is no
  // signature file, a file cut in half, and a file with the expected four lines but unusable
  // content.
  const std::string undecodable[] = {
      "not base64!",
      base64_of("just text\n"),
      base64_of(prehashed.substr(0, prehashed.size() / 2)),
      base64_of("untrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n"),
  };
  for (const std::string& text : undecodable) {
    auto refused = verify_update_signature(key, text, bytes_of(package));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, UpdaterFailureKind::signature_undecodable) << text;
  }
  // A public key that is not base64 is reported as undecodable, just like a bad signature.
  auto bad_key = verify_update_signature("####", base64_of(prehashed), bytes_of(package));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, UpdaterFailureKind::signature_undecodable);
}

}  // namespace
}  // namespace quenlark
