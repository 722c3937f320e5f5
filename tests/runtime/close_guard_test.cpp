#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "fake/fake_host.h"
#include "fake/hang_limit.h"
#include "runtime/close_guard.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

constexpr const char* launcher_page = "quenlark-app://localhost/index.html";
const platform::WindowEvent close_event{platform::WindowEventKind::close_requested};

// Short enough to wait out, long enough that calls made one after the other come within it.
Timings short_deadline() {
  Timings timings;
  timings.flush_deadline = 1s;
  timings.exit_stop_poll = 1ms;
  return timings;
}

class CloseGuardTest : public ::testing::Test {
 protected:
  // The statuses of the close handshake's diagnostics events, oldest first.
  std::vector<std::string> close_steps() {
    std::vector<std::string> steps;
    // Only events of the "close_flush" stage are kept; every other diagnostics event is skipped.
    for (const auto& event : *host.app.desktop().diagnostics_store.breadcrumbs.lock())
      if (event.stage == "close_flush") steps.push_back(event.status);
    return steps;
  }
  std::vector<fake::EmittedEvent> close_requests(const std::shared_ptr<fake::FakeWindow>& window) {
    std::vector<fake::EmittedEvent> found;
    for (auto& event : window->snapshot().events)
      if (event.event == "quenlark://close-requested") found.push_back(event);
    return found;
  }
  // Empty when no request is pending, so EXPECT_FALSE on it means the pending id was cleared.
  std::optional<std::string> pending_id() { return *host.app.desktop().close_request.lock(); }

  // Waits for the exit request of the orderly shutdown, which runs as a task.
  std::optional<int> wait_for_exit() {
    test::eventually([&] { return host.windows.exit_code().has_value(); });
    return host.windows.exit_code();
  }
  // Waits until a request has timed out.
  bool timed_out() {
    return test::eventually([&] {
      const auto steps = close_steps();
      return std::find(steps.begin(), steps.end(), "timed_out") != steps.end();
    });
  }

  // The host must be declared before launcher: members are initialised in declaration order, and
  // launcher is opened through the host.
  fake::FakeHost host{short_deadline()};
  std::shared_ptr<fake::FakeWindow> launcher = host.open_window("agent-control", launcher_page);
};

TEST_F(CloseGuardTest, CloseWhileStoppingPassesWithoutAskingAndStillTakesThePass) {
  host.app.desktop().runtime_stopping = true;
  host.app.desktop().close_allowed = true;
  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  // While the runtime is stopping, the close goes through without a request to the launcher, yet
  // close_allowed is still reset to false.
  EXPECT_EQ(on_close_requested(host.app, *workspace, close_event), platform::CloseDecision::allow);
  EXPECT_FALSE(host.app.desktop().close_allowed);
  EXPECT_TRUE(close_requests(launcher).empty());
}

TEST_F(CloseGuardTest, TheHostsOwnWorkspaceCloseIsAllowedOnce) {
  auto workspace = host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
  host.app.desktop().close_allowed = true;
  EXPECT_EQ(on_close_requested(host.app, *workspace, close_event), platform::CloseDecision::allow);
  // The pass is spent by the first close, so the second one is prevented and sends the launcher a
  // single request.
  EXPECT_EQ(on_close_requested(host.app, *workspace, close_event), platform::CloseDecision::prevent);
  EXPECT_EQ(close_requests(launcher).size(), 1u);
}

TEST_F(CloseGuardTest, TheLauncherCannotTakeThePassMeantForTheWorkspace) {
  host.app.desktop().close_allowed = true;
  EXPECT_EQ(on_close_requested(host.app, *launcher, close_event), platform::CloseDecision::prevent);
  // The launcher's close is prevented and close_allowed stays true, so the pass is still there for
  // the workspace.
  EXPECT_TRUE(host.app.desktop().close_allowed);
}

TEST_F(CloseGuardTest, OtherWindowEventsPass) {
  EXPECT_EQ(on_close_requested(host.app, *launcher, {platform::WindowEventKind::resized}),
            platform::CloseDecision::allow);
  EXPECT_TRUE(close_requests(launcher).empty());
}

TEST_F(CloseGuardTest, RepeatedRequestsReuseOneIdAndOneDeadlineTimesOut) {
  install_close_guard(host.app, launcher);
  ASSERT_TRUE(launcher->close());
  // Two closes while a request is pending send the same payload, with the same 32-character
  // request_id, and start no second deadline.
  ASSERT_TRUE(launcher->close());
  EXPECT_FALSE(launcher->snapshot().destroyed);
  const auto requests = close_requests(launcher);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].payload, requests[1].payload);
  EXPECT_EQ(requests[0].payload["deadline_ms"], 10000);
  const std::string id = requests[0].payload["request_id"];
  EXPECT_EQ(id.size(), 32u);

  ASSERT_TRUE(timed_out());
  EXPECT_FALSE(pending_id());
  // Long enough for a deadline of the repeat to have run out as well.
  std::this_thread::sleep_for(host.app.timings().flush_deadline + 300ms);
  EXPECT_EQ(close_steps(), (std::vector<std::string>{"requested", "requested", "timed_out"}));
  EXPECT_EQ(complete_app_close(host.app, *launcher, id, true, false).error(), "Quenlark's close request expired.");
}

TEST_F(CloseGuardTest, AGoodAnswerStopsAndExitsAndARepeatIsExpired) {
  request_app_close(host.app);
  const std::string id = *pending_id();
  // (true, false) is the only answer pair in these tests that lets the close through; (true, true)
  // here and (false, false) below both return false.
  EXPECT_EQ(complete_app_close(host.app, *launcher, id, true, false), Result<bool>(true));
  EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
  EXPECT_TRUE(host.app.desktop().runtime_stopping);
  EXPECT_EQ(complete_app_close(host.app, *launcher, id, true, false).error(), "Quenlark's close request expired.");
  EXPECT_EQ(close_steps(), (std::vector<std::string>{"requested", "completed"}));
}

TEST_F(CloseGuardTest, AFailedOrLateSaveBlocksTheClose) {
  request_app_close(host.app);
  const std::string id = *pending_id();
  EXPECT_EQ(complete_app_close(host.app, *launcher, id, true, true), Result<bool>(false));
  // A blocked answer clears the pending id, no exit follows, and the next request gets a new id.
  EXPECT_FALSE(pending_id());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(host.windows.exit_code());
  EXPECT_EQ(close_steps(), (std::vector<std::string>{"requested", "blocked"}));
  request_app_close(host.app);
  EXPECT_NE(*pending_id(), id) << "the next request makes a new id";
}

TEST_F(CloseGuardTest, MalformedAndForeignIdsLeaveTheRequestPending) {
  request_app_close(host.app);
  const std::string id = *pending_id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string id;
    const char* error;
  } cases[] = {
      {id.substr(1), "Quenlark's close request is invalid."},
      {id + "0", "Quenlark's close request is invalid."},
      {"g" + id.substr(1), "Quenlark's close request is invalid."},
      {upper == id ? std::string(32, 'A') : upper, "Quenlark's close request expired."},
      {std::string(32, '0'), "Quenlark's close request expired."},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(complete_app_close(host.app, *launcher, row.id, true, false).error(), row.error) << row.id;
    EXPECT_EQ(pending_id(), std::optional<std::string>(id));
  }
  auto confirmation = host.open_window("confirmation", launcher_page);
  // The right id from a different window on the launcher page is refused, and the request stays
  // pending.
  EXPECT_EQ(complete_app_close(host.app, *confirmation, id, true, false).error(),
            "This command is unavailable from this security principal.");
  EXPECT_EQ(pending_id(), std::optional<std::string>(id));
}

TEST_F(CloseGuardTest, AFailedSendClearsThePendingIdAndStartsNoDeadline) {
  // When the event cannot be sent, the pending id is dropped at once, and past the deadline no
  // "timed_out" step appears.
  launcher->edit([](auto& state) { state.failures["emit"] = "page gone"; });
  request_app_close(host.app);
  EXPECT_FALSE(pending_id());
  std::this_thread::sleep_for(host.app.timings().flush_deadline + 300ms);
  EXPECT_EQ(close_steps(), std::vector<std::string>{"requested"});
}

TEST_F(CloseGuardTest, QuitWithoutAWindowExitsWithoutAskingAnyPage) {
  ASSERT_TRUE(launcher->destroy());
  // With the launcher destroyed, the tray quit exits with 0 and sends no request at all.
  quit_from_tray(host.app);
  EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
  EXPECT_TRUE(close_steps().empty());
}

// No quit skips the save: long after an unanswered request, a page that answers by then still
// gets asked, and a quit after a window's own close asks as well.
TEST_F(CloseGuardTest, AnUnansweredQuitKeepsTheHostRunningAndEveryLaterQuitAsksAgain) {
  quit_from_tray(host.app);
  EXPECT_EQ(close_requests(launcher).size(), 1u);
  ASSERT_TRUE(timed_out());  // no page answers
  EXPECT_FALSE(host.windows.exit_code());
  EXPECT_EQ(close_steps(), (std::vector<std::string>{"requested", "timed_out"}));

  quit_from_tray(host.app);
  EXPECT_EQ(close_requests(launcher).size(), 2u);
  EXPECT_FALSE(host.windows.exit_code());
  // The second quit sends a new request; answering it is what finally exits.
  ASSERT_EQ(complete_app_close(host.app, *launcher, *pending_id(), true, false), Result<bool>(true));
  EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
}

TEST_F(CloseGuardTest, AQuitRightAfterAWindowCloseAsksThePagesToo) {
  EXPECT_EQ(on_close_requested(host.app, *launcher, close_event), platform::CloseDecision::prevent);
  ASSERT_TRUE(timed_out());  // the close went unanswered
  quit_from_tray(host.app);
  EXPECT_EQ(close_requests(launcher).size(), 2u);
  // The quit after an unanswered window close still sends a request and waits: after a full
  // deadline the host has not exited and the launcher window is still there.
  std::this_thread::sleep_for(host.app.timings().flush_deadline + 300ms);
  EXPECT_FALSE(host.windows.exit_code());
  EXPECT_TRUE(host.windows.find_window("agent-control"));
}

TEST_F(CloseGuardTest, AnAnsweredButBlockedQuitStillAsksNextTime) {
  quit_from_tray(host.app);
  // Even after a page has answered, a blocked answer does not let the next quit skip its request.
  ASSERT_EQ(complete_app_close(host.app, *launcher, *pending_id(), false, false), Result<bool>(false));
  quit_from_tray(host.app);
  EXPECT_EQ(close_requests(launcher).size(), 2u);
  EXPECT_FALSE(host.windows.exit_code());
}

}  // namespace
}  // namespace quenlark
