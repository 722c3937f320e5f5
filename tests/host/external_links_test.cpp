#include <gtest/gtest.h>

#include "fake/fake_host.h"
#include "host/external_links.h"

namespace quenlark {
namespace {

constexpr const char* launcher_page = "quenlark-app://localhost/index.html";
constexpr const char* invalid = "The external URL is invalid.";
constexpr const char* not_https = "Only a standard HTTPS URL can open outside Quenlark.";

TEST(ExternalLinksTest, OnlyStandardHttpsAddressesReachTheBrowser) {
  const struct {
    const char* url;
    const char* opened;  // what the browser receives, or nullptr
    const char* error;
  } cases[] = {
      {"https://example.com/docs?q=1#top", "https://example.com/docs?q=1#top", nullptr},
      {"HTTPS://EXAMPLE.COM", "https://example.com/", nullptr},
      {"https://example.com:443/a", "https://example.com/a", nullptr},
      {"https://example.com:8443/a", nullptr, not_https},
      {"https://user@example.com/", nullptr, not_https},
      {"https://user:pass@example.com/", nullptr, not_https},
      {"http://example.com/", nullptr, not_https},
      {"mailto:someone@example.com", nullptr, not_https},
      {"file:///etc/passwd", nullptr, not_https},
      {"example.com", nullptr, invalid},
      {"/relative/path", nullptr, invalid},
      {"https://exa mple.com/", nullptr, invalid},
  };
  for (const auto& row : cases) {
    fake::FakeHost host;
    auto launcher = host.open_window("agent-control", launcher_page);
    const Status status = open_external_url(host.app, *launcher, row.url);
    if (row.opened != nullptr) {
      EXPECT_TRUE(status) << row.url << ": " << status.error();
      EXPECT_EQ(host.opener.opened(), std::vector<std::string>{row.opened}) << row.url;
    } else {
      EXPECT_EQ(status.error(), row.error) << row.url;
      EXPECT_TRUE(host.opener.opened().empty()) << row.url;
    }
  }
}

TEST(ExternalLinksTest, CallerIsCheckedFirstAndOpenerFailuresAreReported) {
  fake::FakeHost host;
  auto confirmation = host.open_window("confirmation", launcher_page);
  EXPECT_EQ(open_external_url(host.app, *confirmation, "https://example.com/").error(),
            "This command is unavailable from this security principal.");
  auto launcher = host.open_window("agent-control", launcher_page);
  host.opener.fail_with("no browser");
  EXPECT_EQ(open_external_url(host.app, *launcher, "https://example.com/").error(),
            "The system could not start the default browser.");
}

TEST(FocusTest, LauncherBringsTheWorkspaceForwardAndWorkspaceNeedsATrustedOrigin) {
  fake::FakeHost host;
  auto launcher = host.open_window("agent-control", launcher_page);
  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  workspace->edit([](auto& state) {
    state.visible = false;
    state.size = {1000, 700};
  });
  ASSERT_TRUE(focus_quenlark(host.app, *launcher));
  EXPECT_TRUE(workspace->snapshot().focused);

  EXPECT_EQ(focus_quenlark(host.app, *workspace).error(), "The trusted runtime origin is unavailable.");
  *host.app.desktop().trusted_runtime_origin.lock() = "http://127.0.0.1:4000/";
  host.app.desktop().workspace_presented = true;
  workspace->edit([](auto& state) { state.visible = false; });
  ASSERT_TRUE(focus_quenlark(host.app, *workspace));
  EXPECT_FALSE(workspace->snapshot().visible) << "an already presented workspace is left alone";
}

}  // namespace
}  // namespace quenlark
