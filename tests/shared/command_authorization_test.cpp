#include <gtest/gtest.h>

#include "core/panic.h"
#include "fake/fake_host.h"
#include "shared/command_authorization.h"

namespace quenlark {
namespace {

constexpr const char* unavailable_principal = "This command is unavailable from this security principal.";
constexpr const char* bundled_required = "This command requires bundled trusted content.";
constexpr const char* origin_unavailable = "The trusted runtime origin is unavailable.";
// Success is shown as the empty string so that success and each error fit one column of the table.
constexpr const char* admitted = "";

TEST(CommandAuthorizationTest, Matrix) {
  const struct {
    const char* label;
    std::optional<const char*> stored_origin;
    const char* page_url;
    const char* outcome;
  } cases[] = {
      {"agent-control", std::nullopt, "quenlark-app://localhost/index.html?desktop=starting", admitted},
      {"agent-control", std::nullopt, "quenlark-app://localhost:8080/any", admitted},
      {"agent-control", std::nullopt, "http://quenlark-app.localhost:8080/any", bundled_required},
      {"agent-control", std::nullopt, "https://example.com/", bundled_required},
      {"agent-control", std::nullopt, "http://localhost/", bundled_required},
      {"agent-control", std::nullopt, "not a url", unavailable_principal},
      {"Agent-Control", std::nullopt, "quenlark-app://localhost/", unavailable_principal},
      {"confirmation", std::nullopt, "quenlark-app://localhost/", unavailable_principal},
      {"settings", std::nullopt, "quenlark-app://localhost/", unavailable_principal},
      {"runtime-workspace", std::nullopt, "http://127.0.0.1:4000/", origin_unavailable},
      {"runtime-workspace", "http://127.0.0.1:4000/", "https://anything.example/", admitted},
      {"runtime-workspace", "http://2130706433:4000/", "http://127.0.0.1:4000/", admitted},
      {"runtime-workspace", "http://localhost:4000/", "http://127.0.0.1:4000/", unavailable_principal},
      {"runtime-workspace", "https://127.0.0.1:4000/", "http://127.0.0.1:4000/", unavailable_principal},
      {"runtime-workspace", "http://user@127.0.0.1:4000/", "http://127.0.0.1:4000/", unavailable_principal},
      {"runtime-workspace", "http://127.0.0.2:4000/", "http://127.0.0.1:4000/", unavailable_principal},
  };
  for (const auto& row : cases) {
    fake::FakeHost host;
    // A fresh host per row, so no stored origin leaks from one row into the next.
    if (row.stored_origin) *host.app.desktop().trusted_runtime_origin.lock() = *row.stored_origin;
    auto window = host.open_window(row.label, row.page_url);
    const Status status = authorize_command(host.app, *window);
    EXPECT_EQ(status ? std::string() : status.error(), row.outcome)
        << row.label << " " << row.stored_origin.value_or("(none)") << " " << row.page_url;
  }
}

TEST(CommandAuthorizationTest, UnreadableUrlOrPoisonedOriginIsRefused) {
  fake::FakeHost host;
  auto launcher = host.open_window("agent-control", "quenlark-app://localhost/");
  // A failing url read leaves the window unidentifiable, which gives the principal refusal rather
  // than a panic.
  launcher->edit([](auto& state) { state.failures["url"] = "gone"; });
  EXPECT_EQ(authorize_command(host.app, *launcher).error(), unavailable_principal);

  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  *host.app.desktop().trusted_runtime_origin.lock() = "http://127.0.0.1:4000/";
  // Throwing while the guard is held leaves the origin's lock poisoned; authorize_command then
  // reports the origin as unavailable instead of panicking.
  try {
    auto guard = host.app.desktop().trusted_runtime_origin.lock();
    throw Panic{"holder failed"};
  } catch (const Panic&) {
  }
  EXPECT_EQ(authorize_command(host.app, *workspace).error(), origin_unavailable);
}

TEST(CommandAuthorizationTest, BundledPrincipalMustBeTheExpectedWindow) {
  fake::FakeHost host;
  auto confirmation = host.open_window("confirmation", "quenlark-app://localhost/index.html?confirmation=x");
  // Asking for another label fails with the principal error even though the URL is bundled.
  EXPECT_TRUE(require_bundled_principal(*confirmation, "confirmation"));
  EXPECT_EQ(require_bundled_principal(*confirmation, "agent-control").error(), unavailable_principal);
  // With the right label but a loopback page, the bundled-content check fails.
  confirmation->edit([](auto& state) { state.url = "http://127.0.0.1:4000/"; });
  EXPECT_EQ(require_bundled_principal(*confirmation, "confirmation").error(), bundled_required);
}

TEST(CommandAuthorizationTest, LoopbackAndSameOrigin) {
  const struct {
    const char* url;
    bool trusted;
  } loopback[] = {
      {"http://127.0.0.1/", true},         {"http://127.0.0.1:65535/a?b#c", true},
      {"http://127.1:9/", true},           {"http://0x7f.1/", true},
      {"https://127.0.0.1/", false},       {"http://localhost/", false},
      {"http://[::1]:1/", false},          {"http://u@127.0.0.1/", false},
      {"http://u:p@127.0.0.1/", false},    {"http://:p@127.0.0.1/", false},
  };
  // Only plain http with no user or password passes; shorthand and hex spellings of the IPv4 host
  // pass, while https, localhost and IPv6 loopback fail.
  for (const auto& row : loopback) EXPECT_EQ(is_trusted_loopback_url(*Url::parse(row.url)), row.trusted) << row.url;

  const auto workspace = *Url::parse("http://127.0.0.1:4000/app");
  EXPECT_TRUE(same_trusted_origin(workspace, *Url::parse("http://127.0.0.1:4000/other?x#y")));
  EXPECT_FALSE(same_trusted_origin(workspace, *Url::parse("http://127.0.0.1:4001/app")));
  // Port 80 is the http default, so an explicit :80 and no port are the same origin; paths,
  // queries and fragments are ignored.
  EXPECT_TRUE(same_trusted_origin(*Url::parse("http://127.0.0.1:80/"), *Url::parse("http://127.0.0.1/")));

  // Navigation is allowed only to the workspace's own origin; a target that does not parse is
  // refused.
  EXPECT_TRUE(guard_workspace_navigation(workspace, "http://127.0.0.1:4000/next"));
  EXPECT_FALSE(guard_workspace_navigation(workspace, "https://example.com/"));
  EXPECT_FALSE(guard_workspace_navigation(workspace, "http://127.0.0.1:5000/"));
  EXPECT_FALSE(guard_workspace_navigation(workspace, "::not a url::"));
}

}  // namespace
}  // namespace quenlark
