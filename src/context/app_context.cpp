#include "context/app_context.h"

namespace quenlark {

AppContext build_app_context(const EmbeddedAssetTable& table) {
  // Each part is built before the next; the first constant that does not parse ends the build.
  AppSettings settings = build_app_settings();
  auto assets = std::make_unique<const AssetProvider>(table);
  ProductInfo product_info = make_product_info();
  IsolationSettings isolation = make_isolation_settings(embedded_isolation_assets());
  PermissionCatalogs permissions = build_permission_catalogs();
  auto commands = std::make_shared<const ResolvedCommandTable>(build_resolved_command_table(permissions));
  return AppContext{std::move(settings), std::move(assets),     default_window_icon(),
                    std::move(product_info), std::move(isolation), std::move(permissions),
                    std::move(commands)};
}

}  // namespace quenlark
