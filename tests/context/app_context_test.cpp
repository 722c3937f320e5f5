#include <gtest/gtest.h>

#include <string>

#include "context/app_context.h"
#include "context/app_context_thread.h"
#include "core/panic.h"

namespace quenlark {
namespace {

TEST(AppContext, TwoBuildsDifferOnlyInTheIsolationKey) {
  AppContext first = build_app_context_on_thread(embedded_ui_assets());
  AppContext second = build_app_context_on_thread(embedded_ui_assets());

  EXPECT_EQ(first.assets->table().compressed_assets.data(), second.assets->table().compressed_assets.data());
  EXPECT_EQ(first.product_info.name, second.product_info.name);
  EXPECT_EQ(semver_text(first.product_info.version), semver_text(second.product_info.version));
  EXPECT_EQ(first.product_info.description, second.product_info.description);
  EXPECT_EQ(first.isolation.frame_id, second.isolation.frame_id);
  EXPECT_EQ(first.isolation.frame_key, second.isolation.frame_key);
  EXPECT_EQ(first.isolation.assets->table().compressed_assets.data(),
            second.isolation.assets->table().compressed_assets.data());
  ASSERT_TRUE(first.default_window_icon && second.default_window_icon);
  EXPECT_EQ(first.default_window_icon->rgba.data(), second.default_window_icon->rgba.data());

  auto a = first.isolation.key->bytes();
  auto b = second.isolation.key->bytes();
  EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin()));
}

TEST(AppContext, CarriesTheProductInfo) {
  AppContext context = build_app_context(embedded_ui_assets());
  const ProductInfo& info = context.product_info;
  EXPECT_EQ(info.name, "Quenlark");
  EXPECT_EQ(semver_text(info.version), "0.2.0-preview.31");
  EXPECT_EQ(info.version.pre_release, (std::vector<std::string>{"preview", "31"}));
  EXPECT_EQ(info.authors, "Quenlark");
  EXPECT_EQ(info.package_name, "quenlark-desktop");
  EXPECT_EQ(info.description.find('\n'), std::string_view::npos);
}

TEST(AppContext, DefaultWindowIconIs32By32StraightRgba) {
  WindowIcon icon = *build_app_context(embedded_ui_assets()).default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // rounded corner
  EXPECT_EQ(alpha(16, 2), 255);   // inside the tile
}

TEST(AppContextThread, RunsOnAnEightMebibyteStack) {
  AppContext context = build_app_context_on_thread(embedded_ui_assets(), [](const EmbeddedAssetTable& table) {
    // Deeper than a default thread's stack would allow with room to spare.
    volatile char deep[6 * 1024 * 1024];
    deep[0] = 1;
    deep[sizeof deep - 1] = deep[0];
    return build_app_context(table);
  });
  EXPECT_TRUE(context.assets);
}

TEST(AppContextThreadDeathTest, PanicEndsTheProcessWithCode101) {
  EXPECT_EXIT(build_app_context_on_thread(embedded_ui_assets(),
                                          [](const EmbeddedAssetTable&) -> AppContext {
                                            panic("context constant does not parse");
                                          }),
              ::testing::ExitedWithCode(101), "application context panicked during creation");
}

}  // namespace
}  // namespace quenlark
