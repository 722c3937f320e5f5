#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform_gtk/gtk_test_support.h"

namespace quenlark::platform::gtk {
namespace {

using test::html;
using test::spin_until;

// The page answers through the bridge: it echoes a command, reports whether its content
// security policy holds (eval refused), hears an event, and hosts a sub-frame of another
// origin that tries to reach the host on its own.
const char* page = R"(<!doctype html><html><body style="background:#ebe5d6">
<h1>Quenlark window test</h1>
<iframe src="quenlark-test://other.localhost/frame.html"></iframe>
<script>
let evalRefused = false;
try { eval("1"); } catch (_) { evalRefused = true; }
window.__QUENLARK_INTERNALS__.listen("test-event", (payload) => window.__QUENLARK_INTERNALS__.invoke("saw_event", { payload }));
window.addEventListener("message", (event) => window.__QUENLARK_INTERNALS__.invoke("frame_tried", { report: event.data }));
window.__QUENLARK_INTERNALS__.invoke("echo", { value: 42 }).then(
  (value) => window.__QUENLARK_INTERNALS__.invoke("echoed", { value, evalRefused }),
  (error) => window.__QUENLARK_INTERNALS__.invoke("echoed", { error }));
window.__QUENLARK_INTERNALS__.invoke("refuse", {}).catch((error) => window.__QUENLARK_INTERNALS__.invoke("refused", { error }));
</script></body></html>)";

const char* frame = R"(<!doctype html><script>
const reached = [];
try { window.__QUENLARK_INTERNALS__.invoke("from_frame", {}); reached.push("bridge"); } catch (_) {}
try { window.webkit.messageHandlers.quenlark.postMessage("{\"command\":\"from_frame\"}"); reached.push("handler"); } catch (_) {}
try { parent.__QUENLARK_INTERNALS__.invoke("from_frame", {}); reached.push("parent"); } catch (_) {}
parent.postMessage(reached.join(",") || "nothing", "*");
</script>)";

class GtkWindowSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = test::window_system_serving(
        {{"localhost/index.html", html(page, "script-src 'self' 'unsafe-inline'")},
         {"other.localhost/frame.html", html(frame)}},
        {}, [this](const BundledRequest& request) {
          if (request.path != "/index.html") return;
          ++page_requests_;
          // A page held back stays loading until the test lets it go (or the test is taken to hang).
          const auto given_up = std::chrono::steady_clock::now() + test::hang_limit;
          while (hold_pages_ && std::chrono::steady_clock::now() < given_up) g_usleep(5000);
        },
        first_page_longest_hold_);
    ASSERT_TRUE(system_) << "no display; run under xvfb-run -a";
    system_->set_command_handler([this](CommandCall call, CommandReply reply) {
      calls_.push_back(call);
      if (call.command == "refuse") return reply(fail("This command is refused."));
      reply(ordered_json(call.arguments.value("value", json())));
    });
  }

  std::shared_ptr<GtkWebWindow> open_window(const std::string& label) {
    WindowOptions options;
    options.label = label;
    options.url = std::string(test::test_scheme) + "://localhost/index.html";
    options.size = {640, 400};
    options.background = Rgba{235, 229, 214, 255};
    auto window = system_->create_window(options);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return system_->gtk_window(label);
  }

  const CommandCall* call_named(const std::string& command) const {
    for (const auto& call : calls_)
      if (call.command == command) return &call;
    return nullptr;
  }

  std::unique_ptr<GtkWindowSystem> system_;
  std::vector<CommandCall> calls_;
  std::atomic<int> page_requests_{0};
  std::atomic<bool> hold_pages_{false};
  // The window system's own bound when empty.
  std::optional<std::chrono::milliseconds> first_page_longest_hold_;
};

TEST_F(GtkWindowSystemTest, PageCommandsEventsAndSnapshot) {
  std::vector<std::pair<std::string, PageLoadStage>> loads;
  system_->set_page_load_handler([&](std::string_view label, std::string_view url, PageLoadStage stage) {
    if (label == "agent-control") loads.emplace_back(std::string(url), stage);
  });
  auto window = open_window("agent-control");
  ASSERT_TRUE(window);

  ASSERT_TRUE(spin_until([&] { return call_named("echoed") && call_named("refused") && call_named("frame_tried"); }));
  const CommandCall& echo = *call_named("echo");
  EXPECT_EQ(echo.arguments, (json{{"value", 42}}));
  EXPECT_EQ(echo.window_label, "agent-control");
  EXPECT_EQ(echo.webview_label, "agent-control");
  EXPECT_EQ(echo.page_url, "quenlark-test://localhost/index.html");
  EXPECT_EQ(call_named("echoed")->arguments, (json{{"value", 42}, {"evalRefused", true}}));
  EXPECT_EQ(call_named("refused")->arguments, (json{{"error", "This command is refused."}}));
  // The sub-frame of another origin reaches nothing of the host's.
  EXPECT_EQ(call_named("frame_tried")->arguments, (json{{"report", "nothing"}}));
  EXPECT_EQ(call_named("from_frame"), nullptr);

  ASSERT_TRUE(spin_until([&] { return !loads.empty() && loads.back().second == PageLoadStage::finished; }));
  EXPECT_EQ(loads.front().second, PageLoadStage::started);
  EXPECT_EQ(loads.back().first, "quenlark-test://localhost/index.html");

  ASSERT_TRUE(window->emit("test-event", json{{"n", 7}, {"text", "ünïcode \" ' \u2028"}}));
  ASSERT_TRUE(spin_until([&] { return call_named("saw_event") != nullptr; }));
  EXPECT_EQ(call_named("saw_event")->arguments,
            (json{{"payload", {{"n", 7}, {"text", "ünïcode \" ' \u2028"}}}}));

  EXPECT_TRUE(test::keep_screenshot(*window, "platform_gtk-window.png"));
}

TEST_F(GtkWindowSystemTest, EndedWebProcessIsReportedAsFailed) {
  std::vector<std::string> failed;
  system_->set_process_failed_handler([&](std::string_view label) { failed.emplace_back(label); });
  auto window = open_window("runtime-workspace");
  ASSERT_TRUE(spin_until([&] { return call_named("echoed") != nullptr; }));
  webkit_web_view_terminate_web_process(window->web_view());
  ASSERT_TRUE(spin_until([&] { return !failed.empty(); }));
  EXPECT_EQ(failed, std::vector<std::string>{"runtime-workspace"});
}

TEST_F(GtkWindowSystemTest, AWindowHearsOfItsOwnEndedWebProcessAndReloadsIntoANewOne) {
  auto watched = open_window("runtime-workspace");
  auto other = open_window("agent-control");
  int watched_failures = 0, other_failures = 0;
  ASSERT_TRUE(watched->on_process_failed([&] { ++watched_failures; }));
  ASSERT_TRUE(other->on_process_failed([&] { ++other_failures; }));
  auto echoes = [&] { return std::count_if(calls_.begin(), calls_.end(), [](const CommandCall& call) {
    return call.command == "echoed" && call.window_label == "runtime-workspace";
  }); };
  ASSERT_TRUE(spin_until([&] { return echoes() == 1; }));

  webkit_web_view_terminate_web_process(watched->web_view());
  ASSERT_TRUE(spin_until([&] { return watched_failures == 1; }));
  ASSERT_TRUE(watched->reload());
  ASSERT_TRUE(spin_until([&] { return echoes() == 2; })) << "the page runs again after the reload";
  EXPECT_EQ(other_failures, 0);

  // Focus is the desktop's to give; the answer is there either way.
  EXPECT_TRUE(watched->is_focused());
  ASSERT_TRUE(watched->destroy());
  EXPECT_FALSE(watched->on_process_failed([] {}));
  EXPECT_FALSE(watched->reload());
}

// The host's own end of a content process is no failure; each page's calls carry its own count.
TEST_F(GtkWindowSystemTest, ARestartedContentProcessLoadsThePageAnewWithoutAFailure) {
  std::vector<std::string> failed;
  system_->set_process_failed_handler([&](std::string_view label) { failed.emplace_back(label); });
  auto window = open_window("runtime-workspace");
  int failures = 0;
  ASSERT_TRUE(window->on_process_failed([&] { ++failures; }));
  auto echoed_pages = [&] {
    std::vector<std::uint64_t> pages;
    for (const CommandCall& call : calls_)
      if (call.command == "echoed") pages.push_back(call.page_load);
    return pages;
  };
  ASSERT_TRUE(spin_until([&] { return echoed_pages().size() == 1; }));
  const std::uint64_t first = window->page_load();
  EXPECT_EQ(echoed_pages(), std::vector<std::uint64_t>{first});

  ASSERT_TRUE(window->restart_content_process());
  ASSERT_TRUE(spin_until([&] { return echoed_pages().size() == 2; })) << "the page runs again";
  EXPECT_GT(window->page_load(), first);
  EXPECT_EQ(echoed_pages().back(), window->page_load());
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(failed.empty());

  // An end the host did not ask for is still a failure.
  webkit_web_view_terminate_web_process(window->web_view());
  ASSERT_TRUE(spin_until([&] { return failures == 1; }));
  EXPECT_EQ(failed, std::vector<std::string>{"runtime-workspace"});
}

// The address asked for shows until the navigation is decided; once refused, the page's own
// address is back, and the refused one never starts to load.
TEST_F(GtkWindowSystemTest, RefusedNavigationKeepsThePage) {
  const std::string page_url = "quenlark-test://localhost/index.html";
  const std::string blocked_url = "quenlark-test://localhost/blocked.html";
  std::vector<std::string> refused;
  system_->set_navigation_policy([&](std::string_view, std::string_view url) {
    if (url.find("blocked") == std::string_view::npos) return true;
    refused.emplace_back(url);
    return false;
  });
  std::vector<std::string> loads_started;
  system_->set_page_load_handler([&](std::string_view, std::string_view url, PageLoadStage stage) {
    if (stage == PageLoadStage::started) loads_started.emplace_back(url);
  });
  auto window = open_window("agent-control");
  ASSERT_TRUE(spin_until([&] { return call_named("echoed") != nullptr; }));
  const std::uint64_t page = window->page_load();
  ASSERT_TRUE(window->navigate(blocked_url));
  ASSERT_TRUE(spin_until([&] { return !refused.empty(); })) << "the navigation was never decided";
  ASSERT_TRUE(spin_until([&] {
    return window->url().value_or("") == page_url ||
           std::find(loads_started.begin(), loads_started.end(), blocked_url) != loads_started.end();
  })) << "the refused address still shows: " << window->url().value_or("(none)");
  EXPECT_EQ(window->url().value(), page_url);
  EXPECT_EQ(std::count(loads_started.begin(), loads_started.end(), blocked_url), 0);
  EXPECT_EQ(window->page_load(), page);
}

// A later window's page waits for the first window's page only while someone can see that page
// load; either way each page loads once.
TEST_F(GtkWindowSystemTest, EachPageLoadsOnceAndALaterPageWaitsOnlyForAFirstPageOnScreen) {
  using Loads = std::vector<std::pair<std::string, PageLoadStage>>;
  const std::pair<std::string, PageLoadStage> first_started{"agent-control", PageLoadStage::started},
      first_finished{"agent-control", PageLoadStage::finished},
      second_started{"runtime-workspace", PageLoadStage::started},
      second_finished{"runtime-workspace", PageLoadStage::finished};
  struct Case {
    const char* name;
    bool hide_first;
    // Whether the second page's load starts while the first page is still held back.
    bool second_starts_at_once;
    Loads order;
  };
  const Case cases[] = {
      {"first window on screen", false, false, {first_started, first_finished, second_started, second_finished}},
      {"first window hidden while loading", true, true, {first_started, second_started, first_finished, second_finished}},
  };
  // Longer than every wait below, so that only the first page's end or its window's hiding can
  // start the second page's load, never the hold running out on its own.
  first_page_longest_hold_ = 2 * test::hang_limit;
  system_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!system_) SetUp();
    Loads loads;
    system_->set_page_load_handler([&](std::string_view label, std::string_view, PageLoadStage stage) {
      loads.emplace_back(std::string(label), stage);
    });
    hold_pages_ = true;
    page_requests_ = 0;
    auto first = open_window("agent-control");
    ASSERT_TRUE(spin_until([&] { return page_requests_ == 1; }));
    auto second = open_window("runtime-workspace");
    ASSERT_TRUE(first && second);
    // Sent where they are already going: nothing starts over.
    const std::string page_url = std::string(test::test_scheme) + "://localhost/index.html";
    ASSERT_TRUE(first->navigate(page_url));
    ASSERT_TRUE(second->navigate(page_url));
    EXPECT_EQ(second->url().value(), page_url);
    if (c.hide_first) {
      ASSERT_TRUE(first->hide());
    }
    // A new web process starts slowly on a busy machine; the first page stays held meanwhile, so
    // a second page that waits for it never comes while it is held.
    if (c.second_starts_at_once) {
      EXPECT_TRUE(spin_until([&] { return page_requests_ == 2; }));
    } else {
      spin_until([] { return false; }, std::chrono::milliseconds(500));
      EXPECT_EQ(page_requests_, 1);
    }
    hold_pages_ = false;
    ASSERT_TRUE(spin_until([&] { return std::count(loads.begin(), loads.end(), second_finished) == 1; }));
    // Here a hidden web view's page finished only once it was shown again.
    if (c.hide_first) {
      ASSERT_TRUE(first->show());
    }
    ASSERT_TRUE(spin_until([&] { return std::count(loads.begin(), loads.end(), first_finished) == 1; }));
    spin_until([] { return false; }, std::chrono::milliseconds(200));
    Loads expected = c.order;
    if (c.second_starts_at_once && loads.size() == expected.size()) {
      // Both pages were under way together; which of them finishes first is the engine's affair.
      std::sort(loads.begin() + 2, loads.end());
      std::sort(expected.begin() + 2, expected.end());
    }
    EXPECT_EQ(loads, expected);
    EXPECT_EQ(page_requests_, 2);
    // Once loaded, the same address loads again.
    ASSERT_TRUE(first->navigate(page_url));
    ASSERT_TRUE(spin_until([&] { return loads.size() == 6 && loads.back().second == PageLoadStage::finished; }));
    EXPECT_EQ(page_requests_, 3);
    first.reset();
    second.reset();
    system_.reset();
    calls_.clear();
  }
}

TEST_F(GtkWindowSystemTest, CloseHandlersCanHoldTheCloseBack) {
  auto window = open_window("agent-control");
  bool hold = true;
  std::vector<WindowEventKind> seen;
  window->on_event([&](const WindowEvent& event) {
    seen.push_back(event.kind);
    return event.kind == WindowEventKind::close_requested && hold ? CloseDecision::prevent
                                                                  : CloseDecision::allow;
  });
  ASSERT_TRUE(window->close());
  spin_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_NE(system_->find_window("agent-control"), nullptr);

  hold = false;
  ASSERT_TRUE(window->close());
  ASSERT_TRUE(spin_until([&] { return system_->find_window("agent-control") == nullptr; }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), WindowEventKind::close_requested), 2);
  EXPECT_EQ(seen.back(), WindowEventKind::destroyed);
  EXPECT_FALSE(window->show());  // a closed window refuses every call
}

// GTK ignores the close of a window that was never shown; the caller must hear that it failed.
TEST_F(GtkWindowSystemTest, TheCloseOfANeverShownWindowIsReportedAsFailed) {
  WindowOptions options;
  options.label = "runtime-workspace";
  options.url = std::string(test::test_scheme) + "://localhost/index.html";
  options.size = {640, 400};
  options.visible = false;
  ASSERT_TRUE(system_->create_window(options));
  auto window = system_->gtk_window("runtime-workspace");
  bool asked = false;
  window->on_event([&](const WindowEvent& event) {
    asked = asked || event.kind == WindowEventKind::close_requested;
    return CloseDecision::allow;
  });
  EXPECT_FALSE(window->close());
  spin_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(asked);
  EXPECT_NE(system_->find_window("runtime-workspace"), nullptr);

  // Shown once and hidden again, it closes as any other window does.
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->hide());
  EXPECT_TRUE(window->close());
  EXPECT_TRUE(spin_until([&] { return system_->find_window("runtime-workspace") == nullptr; }));
  EXPECT_TRUE(asked);
}

TEST_F(GtkWindowSystemTest, WindowsReportDisplaysAndSizesInBothUnits) {
  const auto displays = system_->displays();
  ASSERT_FALSE(displays.empty());
  EXPECT_GT(displays.front().size.width, 0u);
  EXPECT_GE(displays.front().scale_factor, 1.0);

  auto window = open_window("agent-control");
  ASSERT_TRUE(window->set_logical_size({500, 300}));
  ASSERT_TRUE(spin_until([&] {
    const auto size = window->outer_size();
    return size && size->width >= 500 && size->height >= 300;
  }));
  const auto display = window->current_display();
  ASSERT_TRUE(display);
  EXPECT_TRUE(display->has_value());
}

}  // namespace
}  // namespace quenlark::platform::gtk
