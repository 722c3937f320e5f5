#pragma once

#include <string>
#include <string_view>

#include "asset_tree.h"

namespace quenlark::tools {

// C++ source that defines `const EmbeddedAssetTable& <function_name>()` over constant data.
std::string table_source(const AssetTree& tree, std::string_view function_name);

}  // namespace quenlark::tools
