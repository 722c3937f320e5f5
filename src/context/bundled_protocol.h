#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/asset_table.h"
#include "core/bytes.h"

namespace quenlark {

// Placeholders a page writes where the served page gets a fresh nonce of each response.
inline constexpr std::string_view script_nonce_placeholder = "__QUENLARK_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__QUENLARK_STYLE_NONCE__";

struct BundledResponse {
  int status = 404;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

struct BundledSite {
  const AssetProvider* assets = nullptr;
  std::string policy;                       // the configured content security policy
  std::vector<std::string> frame_sources;   // origins the pages may frame (the isolation frame)
  // Changes a page's text before its nonces are filled in; empty for the launcher interface.
  std::function<std::string(std::string page)> rewrite_page;
};

// The asset path a request path names: one trailing "/" dropped, percent escapes decoded (bytes
// that are not UTF-8 become U+FFFD), empty meaning "index.html", always with one leading "/".
std::string asset_path_for_request(std::string_view request_path);

// The content type by file extension.
std::string_view mime_type_for(std::string_view asset_path);

// Answers one request of the bundled-content protocol: the asset, then the asset with ".html",
// with "/index.html", then the index page; a page gets the completed policy and fresh nonces.
BundledResponse serve_bundled_request(const BundledSite& site, std::string_view request_path);

}  // namespace quenlark
