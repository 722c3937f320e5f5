/*
 * Checks the application context that build_app_context and build_app_context_on_thread assemble
 * from the embedded UI asset table. Two builds must share the same embedded data and differ only
 * in the isolation key, while the product info, settings and access control carry fixed values and
 * the default window icon is a 32 by 32 RGBA image. The thread variant must run the builder on a
 * thread whose stack size it sets itself, and must end the process with code 101 when the builder
 * panics. The stack test changes the process-wide default thread attributes and restores them
 * before it returns.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "context/app_context.h"
#include "context/app_context_thread.h"
#include "context/command_gate.h"
#include "core/panic.h"

namespace quenlark {
namespace {

TEST(AppContext, TwoBuildsDifferOnlyInTheIsolationKey) {
  AppContext first = build_app_context_on_thread(embedded_ui_assets());
  AppContext second = build_app_context_on_thread(embedded_ui_assets());

  // Comparing data pointers, not contents, checks that both contexts refer to the very same
  // embedded bytes.
  EXPECT_EQ(first.assets->table().compressed_assets.data(), second.assets->table().compressed_assets.data());
  EXPECT_EQ(first.product_info.name, second.product_info.name);
  EXPECT_EQ(semver_text(first.product_info.version), semver_text(second.product_info.version));
  EXPECT_EQ(first.product_info.description, second.product_info.description);
  // Frame id and frame key match across builds, so the key object below is the only per-build
  // part.
  EXPECT_EQ(first.isolation.frame_id, second.isolation.frame_id);
  EXPECT_EQ(first.isolation.frame_key, second.isolation.frame_key);
  EXPECT_EQ(first.isolation.assets->table().compressed_assets.data(),
            second.isolation.assets->table().compressed_assets.data());
  ASSERT_TRUE(first.default_window_icon && second.default_window_icon);
  EXPECT_EQ(first.default_window_icon->rgba.data(), second.default_window_icon->rgba.data());

  // The raw isolation key bytes are the one field required to differ, which tells a fresh key per
  // build from a fixed one.
  auto a = first.isolation.key->bytes();
  auto b = second.isolation.key->bytes();
  EXPECT_FALSE(std::equal(a.begin(), a.end(), b.begin()));
}

TEST(AppContext, CarriesTheProductInfo) {
  AppContext context = build_app_context(embedded_ui_assets());
  const ProductInfo& info = context.product_info;
  EXPECT_EQ(info.name, "Quenlark");
  EXPECT_EQ(semver_text(info.version), "0.2.0-preview.31");
  // The pre-release part is held as separate dot-separated identifiers, not as one string.
  EXPECT_EQ(info.version.pre_release, (std::vector<std::string>{"preview", "31"}));
  EXPECT_EQ(info.authors, "Quenlark");
  EXPECT_EQ(info.package_name, "quenlark-desktop");
  // The description must be a single line: find returns npos only when no newline is present.
  EXPECT_EQ(info.description.find('\n'), std::string_view::npos);
}

TEST(AppContext, CarriesTheSettingsAndTheAccessControl) {
  AppContext context = build_app_context(embedded_ui_assets());
  EXPECT_EQ(context.settings.product_name, "Quenlark");
  EXPECT_EQ(context.settings.version, "0.2.0-preview.31");
  EXPECT_FALSE(context.settings.identifier.empty());
  EXPECT_EQ(context.permissions.size(), 15u);
  EXPECT_TRUE(context.permissions.count(app_acl_catalog_key));
  ASSERT_TRUE(context.commands);

  const std::string bundled = "quenlark-app://localhost/index.html";
  const std::string loopback = "http://127.0.0.1:4100/";
  // Each case pairs a command with the calling label and URL and whether the check admits it, so
  // one command can be admitted for one label and refused for another.
  struct Case {
    const char* command;
    const char* label;
    std::string url;
    bool admitted;
  } cases[] = {
      {"focus_quenlark", "agent-control", bundled, true},
      {"focus_quenlark", "runtime-workspace", loopback, true},
      {"restart_runtime", "runtime-workspace", loopback, false},
      {"get_pending_action", "confirmation", bundled, true},
      {"get_pending_action", "agent-control", bundled, false},
  };
  for (const Case& c : cases) {
    // The same label goes into both label fields of the call, so each case varies only the
    // command, the label and the URL.
    platform::CommandCall call{c.command, json::object(), c.label, c.label, c.url};
    Status admitted = check_command_access(*context.commands, call);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.command << " from " << c.label;
  }
  // A refusal carries an error text naming the command, checked here for the refused loopback
  // case.
  EXPECT_EQ(check_command_access(*context.commands, {"restart_runtime", json::object(), "runtime-workspace",
                                                     "runtime-workspace", loopback})
                .error(),
            "Command restart_runtime not allowed by ACL");
}

TEST(AppContext, DefaultWindowIconIs32By32StraightRgba) {
  WindowIcon icon = *build_app_context(embedded_ui_assets()).default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Pixels are stored row by row at four bytes each (32 × 32 × 4 = 4,096), so the alpha of (x, y)
  // is byte (y × 32 + x) × 4 + 3; for (16, 2) that is 80 × 4 + 3 = 323.
  auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);      // rounded corner
  EXPECT_EQ(alpha(16, 2), 255);   // inside the tile
}

// Threads made without a size of their own get 1 MiB here, so only a thread that asks for its
// 8 MiB has them; the default of this machine (often 8 MiB already) proves nothing.
TEST(AppContextThread, RunsOnAnEightMebibyteStack) {
  // The process-wide default attributes are saved first and restored after the build, so later
  // tests are not left with a 1 MiB default.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 1024 * 1024);
  // From here on, any thread created without attributes of its own gets a 1 MiB stack.
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  pthread_attr_destroy(&small);

  std::size_t stack_bytes = 0;
  // The builder runs on the context thread, reads that thread's actual stack size and then builds
  // the context as usual.
  AppContext context = build_app_context_on_thread(embedded_ui_assets(), [&](const EmbeddedAssetTable& table) {
    pthread_attr_t own;
    if (pthread_getattr_np(pthread_self(), &own) == 0) {
      pthread_attr_getstacksize(&own, &stack_bytes);
      pthread_attr_destroy(&own);
    }
    return build_app_context(table);
  });
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&saved);

  EXPECT_TRUE(context.assets);
  // Reaching context_thread_stack_bytes despite the 1 MiB default shows that the thread asked for
  // its size itself.
  EXPECT_GE(stack_bytes, context_thread_stack_bytes);
}

// EXPECT_EXIT runs the statement in a child process: the panic inside the builder must end that
// process with code 101 and print text matching the given message.
TEST(AppContextThreadDeathTest, PanicEndsTheProcessWithCode101) {
  EXPECT_EXIT(build_app_context_on_thread(embedded_ui_assets(),
                                          [](const EmbeddedAssetTable&) -> AppContext {
                                            panic("context constant does not parse");
                                          }),
              ::testing::ExitedWithCode(101), "application context panicked during creation");
}

}  // namespace
}  // namespace quenlark
