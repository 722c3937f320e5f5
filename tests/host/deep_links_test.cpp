#include <gtest/gtest.h>

#include "diagnostics/diagnostics_store.h"
#include "fake/fake_host.h"
#include "fake/temporary_tree.h"
#include "host/deep_links.h"

namespace quenlark {
namespace {

TEST(DeepLinks, OnlyLinksOfTheHostsSchemeAreKept) {
  struct Case {
    std::string text;
    std::optional<std::string> kept;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"quenlark://open/agent?id=fabrin", "quenlark://open/agent?id=fabrin", {}},
      {"QUENLARK://Open", "quenlark://Open", {}},
      {"quenlark:agent", "quenlark:agent", {}},
      {"https://example.com/", std::nullopt, "other_scheme"},
      {"quenlark-app://localhost/index.html", std::nullopt, "other_scheme"},
      {"--some-option", std::nullopt, "not_a_url"},
      {"", std::nullopt, "not_a_url"},
      {"quenlark://" + std::string(max_deep_link_bytes, 'a'), std::nullopt, "too_long"},
  };
  for (const Case& entry : cases) {
    const DeepLinkCheck checked = check_deep_link(entry.text);
    EXPECT_EQ(checked.link, entry.kept) << entry.text;
    EXPECT_EQ(checked.refusal, entry.refusal) << entry.text;
  }
}

class DeepLinkDelivery : public ::testing::Test {
 protected:
  DeepLinkDelivery() {
    EXPECT_TRUE(initialize_diagnostics(host.app.desktop().diagnostics_store, tree / "diagnostics"));
    window = host.open_window("agent-control", "quenlark-app://localhost/index.html");
  }
  std::vector<fake::EmittedEvent> events() const { return window->snapshot().events; }
  std::string breadcrumbs() {
    std::string text;
    for (const auto& event : *host.app.desktop().diagnostics_store.breadcrumbs.lock())
      text += write_event_log_line(event) + "\n";
    return text;
  }

  fake::TemporaryTree tree;
  fake::FakeHost host;
  std::shared_ptr<fake::FakeWindow> window;
};

TEST_F(DeepLinkDelivery, ALinkBecomesTheCurrentLinksAndGoesToThePages) {
  EXPECT_EQ(current_deep_links(host.app), ordered_json(nullptr));
  receive_launch_link(host.app, {});
  EXPECT_TRUE(events().empty());

  receive_launch_link(host.app, {"quenlark://first", "ignored"});
  receive_launch_link(host.app, {"quenlark://second"});
  EXPECT_EQ(current_deep_links(host.app), ordered_json::array({"quenlark://second"}));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].event, deep_link_event);
  EXPECT_EQ(events()[0].payload, json::array({"quenlark://first"}));
  EXPECT_EQ(events()[1].payload, json::array({"quenlark://second"}));
}

TEST_F(DeepLinkDelivery, AnythingElseIsRefusedWithoutItsTextAndGoesNowhere) {
  receive_launch_link(host.app, {"quenlark://kept"});
  receive_launch_link(host.app, {"https://secret-token.example/"});
  EXPECT_EQ(current_deep_links(host.app), ordered_json::array({"quenlark://kept"}));
  EXPECT_EQ(events().size(), 1u);
  const std::string recorded = breadcrumbs();
  EXPECT_NE(recorded.find(R"("kind":"deep_link","stage":"link_received","status":"refused","details":{"reason":"other_scheme"})"),
            std::string::npos)
      << recorded;
  EXPECT_EQ(recorded.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace quenlark
