#pragma once

#include <memory>
#include <optional>

#include "context/asset_table.h"
#include "context/capabilities.h"
#include "context/isolation_frame.h"
#include "context/product_info.h"
#include "context/window_icon.h"
#include "shared/app_settings.h"

namespace quenlark {

// Everything the host fixes when it is built, handed to the window system once at start. Only
// the isolation key differs between two starts of one build.
struct AppContext {
  AppSettings settings;
  std::unique_ptr<const AssetProvider> assets;
  std::optional<WindowIcon> default_window_icon;
  ProductInfo product_info;
  IsolationSettings isolation;
  // What the command gate consults for every page command: every catalog by name, and the
  // commands each window may call, resolved from the catalogs.
  PermissionCatalogs permissions;
  std::shared_ptr<const ResolvedCommandTable> commands;
};

// Fails only by a panic: a compiled-in constant that does not parse, or no random key.
AppContext build_app_context(const EmbeddedAssetTable& table);

}  // namespace quenlark
