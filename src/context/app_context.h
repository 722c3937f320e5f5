#pragma once

#include <memory>
#include <optional>

#include "context/asset_table.h"
#include "context/isolation_frame.h"
#include "context/product_info.h"
#include "context/window_icon.h"

namespace quenlark {

// Everything the host fixes when it is built, handed to the window system once at start. Only
// the isolation key differs between two starts of one build.
struct AppContext {
  std::unique_ptr<const AssetProvider> assets;
  std::optional<WindowIcon> default_window_icon;
  ProductInfo product_info;
  IsolationSettings isolation;
};

// Fails only by a panic: a compiled-in constant that does not parse, or no random key.
AppContext build_app_context(const EmbeddedAssetTable& table);

}  // namespace quenlark
