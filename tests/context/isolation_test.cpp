/*
 * Tests the isolation path for encrypted command payloads. aes256_gcm_open decrypts and
 * authenticates a sealed buffer, and open_isolated_payload unpacks the JSON envelope a page posts
 * and decrypts it with the isolation key. The isolation frame page is served with the key, origin
 * and script nonce filled in. The cipher is checked against known-answer vectors and bad nonces,
 * the envelope against malformed shapes, and the served page against injection and for its
 * headers. A final test runs the frame's own script under node to seal a command that this side
 * must open with the same key and with no other.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "context/isolation_cipher.h"
#include "context/isolation_frame.h"
#include "core/random.h"

namespace quenlark {
namespace {

// Reads two hex digits per byte; the loop bound drops a trailing odd digit, and a pair that starts
// with a non-hex digit makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// A fixed-extent span over the first 32 bytes, so the caller must pass at least 32 bytes, as every
// key here does.
std::span<const std::uint8_t, 32> key_span(const Bytes& key) {
  return std::span<const std::uint8_t, 32>(key.data(), 32);
}

// AES-256 cases of the GCM submission's test vectors (no associated data).
TEST(IsolationCipher, OpensKnownAnswerVectors) {
  // Hex fields as the vectors list them. The tag is kept apart because the sealed input is the
  // ciphertext followed by the tag.
  struct Vector {
    std::string_view key, nonce, plain, cipher, tag;
  };
  const Vector vectors[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
       "25b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
       "c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Vector& v : vectors) {
    Bytes key = from_hex(v.key);
    // The sealed layout is the ciphertext with the 16-byte tag appended; for the empty-plaintext
    // vector it is the tag alone.
    Bytes sealed = from_hex(std::string(v.cipher) + std::string(v.tag));
    auto opened = aes256_gcm_open(key_span(key), from_hex(v.nonce), sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, from_hex(v.plain));

    // Flipping one bit of the tag must make authentication fail and give the decryption error
    // instead of plaintext.
    sealed.back() ^= 0x01;
    EXPECT_EQ(aes256_gcm_open(key_span(key), from_hex(v.nonce), sealed).error(),
              "The command payload could not be decrypted.");
  }
}

TEST(IsolationCipher, RefusesNoncesThatAreNotTwelveBytes) {
  Bytes key(32, 0);
  Bytes sealed = from_hex("530f8afbc74536b9a963b4f1c4cb738b");
  // Only a 12-byte nonce is accepted; shorter sizes and longer ones, 16 included, all give the
  // nonce error.
  for (std::size_t size : {0u, 8u, 11u, 13u, 16u})
    EXPECT_EQ(aes256_gcm_open(key_span(key), Bytes(size, 0), sealed).error(),
              "The command payload's nonce is invalid.") << size;
}

TEST(IsolationCipher, RefusesPayloadsThatAreNotSealed) {
  Bytes key_bytes(32, 0);
  IsolationKey key(key_span(key_bytes));
  // Both values are already base64, the form the envelope's data and nonce fields carry.
  std::string empty_tag = base64_encode(from_hex("530f8afbc74536b9a963b4f1c4cb738b"));
  std::string twelve = base64_encode(Bytes(12, 0));
  struct Case {
    json payload;
    std::string_view error;
  };
  // The envelope needs nonce, data and contentType "application/json". Any other shape is reported
  // as not encrypted, even with a valid 12-byte nonce. Only once the shape passes is the nonce
  // decoded and its length checked.
  const Case cases[] = {
      {json{{"agentId", "fabrin"}}, "The command payload is not encrypted."},
      {json::object(), "The command payload is not encrypted."},
      {json("text"), "The command payload is not encrypted."},
      {json{{"nonce", twelve}, {"data", empty_tag}}, "The command payload is not encrypted."},
      {json{{"nonce", twelve}, {"data", empty_tag}, {"contentType", "text/plain"}},
       "The command payload is not encrypted."},
      {json{{"nonce", base64_encode(Bytes(16, 0))}, {"data", empty_tag}, {"contentType", "application/json"}},
       "The command payload's nonce is invalid."},
      {json{{"nonce", "not base64!"}, {"data", empty_tag}, {"contentType", "application/json"}},
       "The command payload's nonce is invalid."},
      // An empty plaintext is no JSON value.
      {json{{"nonce", twelve}, {"data", empty_tag}, {"contentType", "application/json"}},
       "The command payload could not be decrypted."},
  };
  for (const Case& c : cases) {
    auto opened = open_isolated_payload(key, c.payload);
    ASSERT_FALSE(opened) << c.payload.dump();
    EXPECT_EQ(opened.error(), c.error) << c.payload.dump();
  }
}

// gtest builds a new fixture for each test, so each test gets its own settings. The last test
// relies on two make_isolation_settings calls giving different keys.
class IsolationFrame : public ::testing::Test {
 protected:
  IsolationSettings settings = make_isolation_settings(embedded_isolation_assets());

  // Serves /index.html for the given origin, expects status 200, and returns the body as text.
  std::string served_page(std::string_view origin) {
    BundledResponse response = serve_isolation_request(settings, "/index.html", origin);
    EXPECT_EQ(response.status, 200);
    return {response.body.begin(), response.body.end()};
  }
};

TEST_F(IsolationFrame, WritesKeyAndOriginIntoThePageItServes) {
  BundledResponse response = serve_isolation_request(settings, "/", "quenlark-app://localhost");
  std::string page(response.body.begin(), response.body.end());
  // Every placeholder in the embedded page must have been replaced, the script nonce included.
  for (std::string_view placeholder : {"__QUENLARK_ISOLATION_KEY__", "__QUENLARK_ISOLATION_ORIGIN__",
                                       "__QUENLARK_SCRIPT_NONCE__"})
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(page.find("const pageOrigin = \"quenlark-app://localhost\";"), std::string::npos);
  // Spells the key as the page should: decimal bytes joined by commas, with the last comma turned
  // into "]". For example, bytes 1, 2, 255 give "[1,2,255]".
  std::string key_literal = "[";
  for (std::uint8_t byte : settings.key->bytes()) key_literal += std::to_string(byte) + ",";
  key_literal.back() = ']';
  EXPECT_NE(page.find("new Uint8Array(" + key_literal + ")"), std::string::npos);

  std::string policy;
  // Cache-Control is checked only if that header is present, while the policy must be found for
  // the prefix check below to pass.
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Security-Policy") policy = value;
    if (name == "Cache-Control") {
      EXPECT_EQ(value, "no-store");
    }
  }
  // rfind from position 0 is a prefix test: the policy must start by denying everything and then
  // allow scripts by hash.
  EXPECT_EQ(policy.rfind("default-src 'none'; script-src 'sha256-", 0), 0u) << policy;
  EXPECT_NE(policy.find("'nonce-"), std::string::npos);
  EXPECT_NE(policy.find("style-src 'sha256-"), std::string::npos);
}

TEST_F(IsolationFrame, OriginCannotEndTheScript) {
  // The origin is written into a script string literal, so a quote and a closing script tag in it
  // must come out escaped rather than ending the script element.
  std::string page = served_page("x\"</script><script>alert(1)//");
  EXPECT_EQ(page.find("</script><script>alert"), std::string::npos);
}

TEST_F(IsolationFrame, IdsAreFixedAndWellFormed) {
  // frame_id is "isolation-" (10 characters) followed by 36 more, the same length as frame_key.
  // The frame's origin puts frame_id as a subdomain of localhost under the custom scheme.
  EXPECT_EQ(settings.frame_id.size(), 46u);
  EXPECT_EQ(settings.frame_id.rfind("isolation-", 0), 0u);
  EXPECT_EQ(settings.frame_key.size(), 36u);
  EXPECT_EQ(settings.frame_key[14], '4');
  EXPECT_EQ(isolation_frame_origin(settings), "quenlark-app://" + settings.frame_id + ".localhost");
}

// The frame's own script, run under node's WebCrypto, seals what this host opens.
TEST_F(IsolationFrame, HostOpensWhatTheFrameScriptSealed) {
  // The page node runs is exactly what served_page returns for this origin, key included, so the
  // sealed payload is bound to this fixture's key.
  const std::string origin = "quenlark-app://localhost";
  // A random file name keeps repeated or parallel runs from sharing one page file.
  std::string page_file = ::testing::TempDir() + "isolation-page-" + random_hex(8) + ".html";
  std::ofstream(page_file) << served_page(origin);
  // The arguments are the page file, the parent origin and the command payload. Its UTF-8 é checks
  // that non-ASCII text survives the round trip. stderr is merged so that a failing script's
  // output lands in the assertion message.
  std::string command = "node " QUENLARK_SOURCE_DIR "/tests/context/isolation_seal.mjs '" + page_file +
                        "' '" + origin + "' '{\"agentId\":\"fabrin\",\"note\":\"caf\xC3\xA9\"}' 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, read);
  // pclose returns the shell's wait status. Exit code 127 is the shell's code for a command it
  // cannot find, so a missing node skips the test instead of failing it.
  int status = pclose(pipe);
  // The page file is removed before any assertion, so a failing test does not leave it behind.
  std::remove(page_file.c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "node is not installed";
  ASSERT_EQ(status, 0) << output;

  json posted = json::parse(output);
  // The sealed command and the readiness note, in whichever order the frame's work ended.
  ASSERT_EQ(posted.size(), 2u) << output;
  // Takes the message that carries cmd as the sealed command, so either arrival order passes.
  const std::size_t command_at = posted[0]["message"].contains("cmd") ? 0 : 1;
  const json& sealed = posted[command_at]["message"];
  EXPECT_EQ(posted[command_at]["targetOrigin"], origin);
  EXPECT_EQ(sealed["cmd"], "select_agent");
  EXPECT_EQ(posted[1 - command_at]["message"], json({{"isolationReady", true}}));

  auto opened = open_isolated_payload(*settings.key, sealed["payload"]);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, json({{"agentId", "fabrin"}, {"note", "caf\xC3\xA9"}}));

  // A second make_isolation_settings call yields a different key, which must not open the payload.
  IsolationSettings other = make_isolation_settings(embedded_isolation_assets());
  EXPECT_FALSE(open_isolated_payload(*other.key, sealed["payload"]));
}

}  // namespace
}  // namespace quenlark
