/*
 * Builds a FixtureTable by writing the given files under a new, randomly named temporary directory
 * and running the asset tree generator over it. The generator's assets and hashes are then copied
 * into vectors the fixture owns, and the EmbeddedAssetTable views those vectors. The destructor
 * deletes the directory.
 */
#include "asset_fixture.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/random.h"

namespace quenlark::testing {
namespace {

// Maps the generator's hash kind onto the host's: any kind other than script becomes style.
CspHashSource view_of(const tools::HashEntry& entry) {
  return {entry.kind == tools::HashKind::script ? CspHashSource::Kind::script : CspHashSource::Kind::style,
          entry.source};
}

}  // namespace

FixtureTable::FixtureTable(const std::map<std::string, std::string>& files,
                           const std::vector<std::string>& style_rules)
    : root_(std::filesystem::temp_directory_path() / ("quenlark-assets-" + random_hex(16))) {
  for (const auto& [path, contents] : files) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << contents;
  }
  auto tree = tools::build_asset_tree(root_, style_rules);
  if (!tree) ADD_FAILURE() << tree.error();
  else tree_ = std::move(*tree);

  for (const tools::TreeAsset& asset : tree_.assets) assets_.push_back({asset.path, asset.compressed});
  for (const tools::HashEntry& hash : tree_.script_hashes) script_hashes_.push_back(view_of(hash));
  // Reserving the full count means emplace_back never reallocates, so the list each pages_ entry
  // was built from stays where it was.
  page_lists_.reserve(tree_.page_script_hashes.size());
  for (const auto& [path, hashes] : tree_.page_script_hashes) {
    std::vector<CspHashSource>& list = page_lists_.emplace_back();
    for (const tools::HashEntry& hash : hashes) list.push_back(view_of(hash));
    pages_.push_back({path, list});
  }
  // The table is assigned last, once every vector it views has been filled.
  table_ = {assets_, script_hashes_, pages_};
}

FixtureTable::~FixtureTable() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace quenlark::testing
