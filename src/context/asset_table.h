#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace quenlark {

// One content-security-policy source: "'sha256-" + base64 digest + "'".
struct CspHashSource {
  enum class Kind { script, style };
  Kind kind;
  std::string_view source;
};

struct CompressedAsset {
  std::string_view path;                       // "/" + path under the front-end directory
  std::span<const std::uint8_t> brotli_stream; // the whole file as one brotli stream
};

struct PageScriptHashes {
  std::string_view page_path;
  std::span<const CspHashSource> hashes;
};

// The embedded web interface as the build generated it. It only refers to constant data of the
// program, so copies are cheap and nothing needs freeing. Both maps are sorted by path bytes;
// a lookup is a binary search and an exact comparison.
struct EmbeddedAssetTable {
  std::span<const CompressedAsset> compressed_assets;
  std::span<const CspHashSource> script_hashes;
  std::span<const PageScriptHashes> page_script_hashes;
};

// What the window system reads the embedded pages through.
class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssetTable table) : table_(table) {}

  // The decompressed file stored under exactly this path; nothing for a missing path and for a
  // stream that does not decompress, which a reader cannot tell apart.
  std::optional<Bytes> load_asset(std::string_view path) const;

  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const;

  // Every script hash of the table, then the inline-script hashes of that page.
  std::vector<CspHashSource> csp_hashes_for_page(std::string_view html_path) const;

  const EmbeddedAssetTable& table() const { return table_; }

 private:
  EmbeddedAssetTable table_;
};

// The two tables the build generates: the launcher interface and the isolation frame.
const EmbeddedAssetTable& embedded_ui_assets();
const EmbeddedAssetTable& embedded_isolation_assets();

}  // namespace quenlark
