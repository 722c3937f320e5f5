#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "asset_tree.h"
#include "context/asset_table.h"

namespace quenlark::testing {

// A small front-end tree on disk, put through the generator and viewed as the host's table.
class FixtureTable {
 public:
  // `files` maps relative paths to contents.
  explicit FixtureTable(const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& style_rules = {});
  ~FixtureTable();

  const tools::AssetTree& tree() const { return tree_; }
  const EmbeddedAssetTable& table() const { return table_; }

 private:
  std::filesystem::path root_;
  tools::AssetTree tree_;
  std::vector<CompressedAsset> assets_;
  std::vector<CspHashSource> script_hashes_;
  std::vector<std::vector<CspHashSource>> page_lists_;
  std::vector<PageScriptHashes> pages_;
  EmbeddedAssetTable table_;
};

}  // namespace quenlark::testing
