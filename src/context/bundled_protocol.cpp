/*
 * Serves the bundled-content protocol from the embedded assets. It maps a request path to an asset
 * path, tries a fixed list of fallbacks, and picks a content type by extension. HTML pages are
 * decoded with invalid UTF-8 replaced, then optionally rewritten. Their nonce placeholders are
 * then filled before the Content-Security-Policy header is built, so the header names the same
 * nonces the body carries. When no asset is found, the response is left as it started: status 404,
 * no type, no headers, no body.
 */
#include "context/bundled_protocol.h"

#include <array>
#include <optional>

#include "context/bundled_policy.h"
#include "core/random.h"

namespace quenlark {
namespace {

// The three UTF-8 bytes of U+FFFD.
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two hex digits after it; otherwise it is copied literally, so "%4" and "%zz"
    // pass through. For example, "a%2Fb" becomes "a/b".
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Length of the valid UTF-8 sequence at `at`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  // The lead byte fixes the length. Continuation bytes 0x80–0xBF, 0xC0, 0xC1 and bytes above 0xF4
  // give 0.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF               ? 3
                       : lead >= 0xF0 && lead <= 0xF4               ? 4
                                                                    : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  unsigned char second = length > 1 ? byte(at + 1) : 0;
  // These second-byte bounds reject what the lead byte alone cannot: overlong forms, surrogates
  // and code points past U+10FFFF.
  if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
  if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  if (lead == 0xF0 && second < 0x90) return 0;  // overlong
  if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  return length;
}

std::string replace_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = utf8_sequence_length(text, at);
    // Each bad byte becomes one U+FFFD and scanning resumes at the next byte. For example, "E2 82
    // 41" gives two replacement characters followed by "A".
    if (length == 0) {
      out += replacement_character;
      ++at;
    } else {
      out += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct FoundAsset {
  std::string path;
  Bytes contents;
};

std::optional<FoundAsset> find_asset(const AssetProvider& assets, const std::string& path) {
  // For example, "/settings" tries "/settings", "/settings.html", "/settings/index.html", then
  // "/index.html". Any unknown path therefore gets the index page when it exists, and the page
  // keeps its own path for the type and hashes.
  for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (std::optional<Bytes> contents = assets.load_asset(candidate))
      return FoundAsset{std::move(candidate), std::move(*contents)};
  }
  return std::nullopt;
}

// Fills every occurrence of a placeholder with one fresh nonce; none when the page has none.
std::optional<std::string> fill_nonce(std::string& page, std::string_view placeholder) {
  // Each placeholder kind gets one nonce per response; a page without the placeholder gets no
  // nonce source.
  if (page.find(placeholder) == std::string::npos) return std::nullopt;
  std::string nonce = random_hex(32);
  // Each search resumes after the nonce just inserted, so the inserted text is never scanned
  // again.
  for (std::size_t at = page.find(placeholder); at != std::string::npos;
       at = page.find(placeholder, at + nonce.size()))
    page.replace(at, placeholder.size(), nonce);
  return nonce;
}

}  // namespace

std::string asset_path_for_request(std::string_view request_path) {
  // The query and fragment are cut off before decoding, so "%3F" becomes part of the path, not a
  // query. For example, "/docs/?x=1" becomes "/docs".
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (ends_with(request_path, "/")) request_path.remove_suffix(1);
  std::string path = replace_invalid_utf8(percent_decode(request_path));
  // An empty path, such as from "/" or "", names the index page.
  if (path.empty()) path = "index.html";
  // A single leading '/' is removed and then added back, so "a" and "/a" both give "/a". As
  // another example, "/a%20b" gives "/a b".
  if (path.front() == '/') path.erase(0, 1);
  return "/" + path;
}

std::string_view mime_type_for(std::string_view asset_path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
      {".html", "text/html"},        {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".webp", "image/webp"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".txt", "text/plain"},
      {".wasm", "application/wasm"}, {".glb", "model/gltf-binary"},
      {".map", "application/json"},
  }};
  // The first extension in table order wins. The comparison is case-sensitive, so ".HTML" gets the
  // octet-stream type.
  for (const auto& [extension, type] : types)
    if (ends_with(asset_path, extension)) return type;
  return "application/octet-stream";
}

BundledResponse serve_bundled_request(const BundledSite& site, std::string_view request_path) {
  BundledResponse response;
  // site.assets is dereferenced, so it must be set before any request.
  std::optional<FoundAsset> found = find_asset(*site.assets, asset_path_for_request(request_path));
  if (!found) return response;

  response.status = 200;
  response.mime_type = std::string(mime_type_for(found->path));
  // Non-HTML bodies are sent byte for byte and get no policy header.
  if (!ends_with(found->path, ".html")) {
    response.body = std::move(found->contents);
    return response;
  }

  // The HTML body is written back from this sanitized text, so invalid bytes in a page reach the
  // client as U+FFFD.
  std::string page = replace_invalid_utf8(
      std::string_view(reinterpret_cast<const char*>(found->contents.data()), found->contents.size()));
  // Rewriting comes before nonce filling, so placeholders that the rewrite inserts are filled too.
  if (site.rewrite_page) page = site.rewrite_page(std::move(page));
  std::vector<CspHashSource> hashes = site.assets->csp_hashes_for_page(found->path);
  // additions holds spans over hashes and site.frame_sources, so both must stay alive until
  // complete_policy returns.
  PolicyAdditions additions{hashes, fill_nonce(page, script_nonce_placeholder),
                            fill_nonce(page, style_nonce_placeholder), site.frame_sources};
  response.headers.emplace_back("Content-Security-Policy", complete_policy(site.policy, additions));
  response.body.assign(page.begin(), page.end());
  return response;
}

}  // namespace quenlark
