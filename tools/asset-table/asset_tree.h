#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace quenlark::tools {

enum class HashKind { script, style };

struct HashEntry {
  HashKind kind;
  std::string source;  // 'sha256-<base64>'
};

struct TreeAsset {
  std::string path;   // "/" + relative path with "/" separators, case kept
  Bytes compressed;   // one brotli stream of the whole file
};

// Everything the generated table holds, ready to be written out.
struct AssetTree {
  std::vector<TreeAsset> assets;                                  // by path bytes
  std::vector<HashEntry> script_hashes;                           // by path, case-insensitive
  std::map<std::string, std::vector<HashEntry>> page_script_hashes;  // one per HTML asset
};

// The HTML parser turns CR LF and lone CR into LF before a page's inline elements get their text.
std::string normalize_newlines(std::string_view text);

// The content-security-policy source of a script file: over its bytes exactly as served.
std::string csp_hash_source(std::string_view bytes);

// The content-security-policy source of an inline script or style element, over the text the
// browser's parser gives it.
std::string inline_csp_hash_source(std::string_view text);

// The order of `script_hashes`: letters compared without case, ties broken by bytes.
bool path_less_ignoring_case(std::string_view a, std::string_view b);

// Walks every regular file under `root`. `extra_style_rules` are style texts that pages of this
// tree must be allowed to carry inline; their hashes follow the script hashes.
Result<AssetTree> build_asset_tree(const std::filesystem::path& root,
                                   const std::vector<std::string>& extra_style_rules = {});

}  // namespace quenlark::tools
