/*
 * Prepares and serves the isolation frame. make_isolation_settings runs once and fills the
 * settings with the embedded assets, the build's frame id and frame key, and a key freshly drawn
 * from the random source. serve_isolation_request serves frame files through
 * serve_bundled_request. Its rewrite hook puts the key into each page as an array of numbers and
 * the embedding page's origin as a string literal. Every response carries Cache-Control: no-store.
 */
#include "context/isolation_frame.h"

#include <fmt/format.h>

#include "context/isolation_build_ids.h"
#include "core/json.h"
#include "core/panic.h"
#include "core/random.h"
#include "shared/bundled_origin.h"

namespace quenlark {
namespace {

constexpr std::string_view key_placeholder = "__QUENLARK_ISOLATION_KEY__";
constexpr std::string_view origin_placeholder = "__QUENLARK_ISOLATION_ORIGIN__";
// The frame loads nothing; only its own hashed and nonced scripts and styles may run.
constexpr std::string_view isolation_policy = "default-src 'none'";

// A failure of the random source becomes a panic with its own message. The bytes are copied into
// the IsolationKey and the temporary buffer is then zeroed.
std::unique_ptr<const IsolationKey> make_isolation_key() {
  Bytes bytes;
  try {
    bytes = random_bytes(isolation_key_size);
  } catch (const Panic& failure) {
    panic("generating the cryptographically secure keys of the isolation pattern failed: " +
          failure.message);
  }
  auto key = std::make_unique<const IsolationKey>(
      std::span<const std::uint8_t, isolation_key_size>(bytes.data(), isolation_key_size));
  std::fill(bytes.begin(), bytes.end(), 0);
  return key;
}

std::string key_array_literal(const IsolationKey& key) {
  std::string literal = "[";
  // Writes each byte as a decimal number. A comma goes before every byte except the first, because
  // from then on the literal is longer than "[". For example, bytes 7 and 200 give [7,200].
  for (std::uint8_t byte : key.bytes()) literal += fmt::format("{}{}", literal.size() > 1 ? "," : "", byte);
  return literal + "]";
}

// A JSON string is a valid script literal; "</" is escaped so it cannot end the script element.
std::string script_string_literal(std::string_view text) {
  std::string literal = to_compact_json(json(std::string(text)));
  // Each search resumes three characters later, past the inserted "<\/". For example, the text
  // a</b becomes the literal "a<\/b".
  for (std::size_t at = literal.find("</"); at != std::string::npos; at = literal.find("</", at + 3))
    literal.replace(at, 2, "<\\/");
  return literal;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // Each search resumes past the inserted value, so a value that itself contains the placeholder
  // is never replaced again.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

IsolationSettings make_isolation_settings(const EmbeddedAssetTable& isolation_assets) {
  IsolationSettings settings;
  settings.assets = std::make_shared<const AssetProvider>(isolation_assets);
  settings.frame_id = std::string(isolation_frame_id);
  settings.frame_key = std::string(isolation_frame_key);
  settings.key = make_isolation_key();
  return settings;
}

std::string isolation_frame_origin(const IsolationSettings& settings) {
  return fmt::format("{}://{}.{}", bundled_scheme, settings.frame_id, bundled_host);
}

BundledResponse serve_isolation_request(const IsolationSettings& settings,
                                        std::string_view request_path,
                                        std::string_view page_origin) {
  BundledSite site;
  site.assets = settings.assets.get();
  site.policy = std::string(isolation_policy);
  // The literal is computed once per request, outside the rewrite callback.
  std::string origin_literal = script_string_literal(page_origin);
  // The callback captures by reference, so it may only run inside serve_bundled_request below,
  // while settings and origin_literal are still alive.
  site.rewrite_page = [&](std::string page) {
    replace_all(page, key_placeholder, key_array_literal(*settings.key));
    replace_all(page, origin_placeholder, origin_literal);
    return page;
  };
  BundledResponse response = serve_bundled_request(site, request_path);
  // The page carries the key: no cache may keep a copy.
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

}  // namespace quenlark
