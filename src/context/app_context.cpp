#include "context/app_context.h"

namespace quenlark {

AppContext build_app_context(const EmbeddedAssetTable& table) {
  AppContext context;
  context.assets = std::make_unique<const AssetProvider>(table);
  context.product_info = make_product_info();
  context.isolation = make_isolation_settings(embedded_isolation_assets());
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace quenlark
