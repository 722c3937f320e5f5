// The bridge's delivery of events to a page's listeners: an event for one listener catches that
// listener up and no other, and only while it has heard nothing of the event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_gtk/gtk_test_support.h"

namespace quenlark::platform::gtk {
namespace {

using test::spin_until;

const char* page = R"(<!doctype html><script>
const hear = (who) => (payload) => window.__QUENLARK_INTERNALS__.invoke("heard", { who, n: payload.n });
window.__QUENLARK_INTERNALS__.listen("test-event", hear("a"))
  .then(() => window.__QUENLARK_INTERNALS__.listen("test-event", hear("b")))
  .then(() => window.__QUENLARK_INTERNALS__.listen("other-event", hear("other")));
</script>)";

class PageEventListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = test::window_system_serving({{"localhost/index.html", test::html(page, "script-src 'unsafe-inline'")}});
    ASSERT_TRUE(system_) << "no display; run under xvfb-run -a";
    system_->set_command_handler([this](CommandCall call, CommandReply reply) {
      if (call.command == "plugin:event|listen") handlers_.push_back(call.arguments.value("handler", std::uint64_t{0}));
      if (call.command == "heard") heard_.push_back(call.arguments.value("who", "") + std::to_string(call.arguments.value("n", 0)));
      reply(ordered_json(handlers_.size()));
    });
    WindowOptions options;
    options.label = "agent-control";
    options.url = std::string(test::test_scheme) + "://localhost/index.html";
    ASSERT_TRUE(system_->create_window(options));
    window_ = system_->gtk_window("agent-control");
  }

  std::unique_ptr<GtkWindowSystem> system_;
  std::shared_ptr<GtkWebWindow> window_;
  std::vector<std::uint64_t> handlers_;
  std::vector<std::string> heard_;
};

TEST_F(PageEventListenersTest, AnEventForOneListenerCatchesUpThatListenerOnlyWhileItHasHeardNothing) {
  ASSERT_TRUE(spin_until([&] { return handlers_.size() == 3; }));
  const std::uint64_t a = handlers_[0], b = handlers_[1], other = handlers_[2];
  ASSERT_NE(a, b);

  ASSERT_TRUE(window_->emit_to_listener("test-event", b, json{{"n", 1}}));
  ASSERT_TRUE(window_->emit("test-event", json{{"n", 2}}));
  // Both have heard the event now: catching either up again would repeat what it heard.
  ASSERT_TRUE(window_->emit_to_listener("test-event", a, json{{"n", 3}}));
  ASSERT_TRUE(window_->emit_to_listener("test-event", b, json{{"n", 3}}));
  // A listener of another event under a number the page gave is not one of this event's.
  ASSERT_TRUE(window_->emit_to_listener("test-event", other, json{{"n", 4}}));
  ASSERT_TRUE(window_->emit_to_listener("other-event", other, json{{"n", 5}}));
  ASSERT_TRUE(window_->emit_to_listener("other-event", other, json{{"n", 6}}));
  ASSERT_TRUE(window_->emit("test-event", json{{"n", 7}}));

  // The last event reaches the page after every one before it.
  ASSERT_TRUE(spin_until([&] { return !heard_.empty() && heard_.back() == "b7"; }));
  EXPECT_EQ(heard_, (std::vector<std::string>{"b1", "a2", "b2", "other5", "a7", "b7"}));
}

}  // namespace
}  // namespace quenlark::platform::gtk
