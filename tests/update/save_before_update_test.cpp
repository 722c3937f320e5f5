/*
 * Tests the handshake in which an install waits for the page to save its project.
 * request_update_flush emits an update-flush-requested event carrying a request id, then blocks.
 * complete_update_flush, called for the page with that id, answers it. Only one request can be
 * pending, held in the desktop's update_save_request slot. Outcomes are logged as "project_flush"
 * breadcrumbs, and once a request is settled its id reads as expired.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake/fake_host.h"
#include "fake/hang_limit.h"
#include "update/save_before_update.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

constexpr const char* save_failed =
    "Quenlark could not save your latest changes. Resolve the save error, then retry the update.";

class SaveBeforeUpdateTest : public ::testing::Test {
 protected:
  // Only the test of a page that never answers waits out the deadline; elsewhere the answer must
  // come first however busy the machine.
  static Timings deadline(std::chrono::milliseconds flush_deadline) {
    Timings timings;
    timings.flush_deadline = flush_deadline;
    return timings;
  }
  explicit SaveBeforeUpdateTest(Timings timings = deadline(test::hang_limit)) : host(timings) {}

  // Starts the install's wait and returns it with the id the pages were sent.
  std::pair<std::future<Status>, std::string> start_request() {
    // The request blocks until it is answered or its deadline passes, so it runs on its own thread
    // while the test plays the page.
    auto waiting = std::async(std::launch::async, [this] { return request_update_flush(host.app); });
    std::string id;
    // The id is only known from the event the page received, so the test polls the fake window's
    // events until one carries it.
    test::eventually([&] {
      for (const auto& event : launcher->snapshot().events)
        if (event.event == "quenlark://update-flush-requested") id = event.payload["request_id"];
      return !id.empty();
    });
    if (id.empty()) ADD_FAILURE() << "no save request reached the page";
    return {std::move(waiting), id};
  }
  std::vector<std::string> flush_steps() {
    std::vector<std::string> steps;
    for (const auto& event : *host.app.desktop().diagnostics_store.breadcrumbs.lock())
      if (event.stage == "project_flush") steps.push_back(event.status);
    return steps;
  }

  fake::FakeHost host;
  std::shared_ptr<fake::FakeWindow> launcher = host.open_window("agent-control", "quenlark-app://localhost/");
};

TEST_F(SaveBeforeUpdateTest, ACompleteSaveLetsTheInstallGoOn) {
  auto [waiting, id] = start_request();
  // Only the last argument differs from the next test. Here false lets the install's wait succeed.
  // There true still returns true to the page but fails the wait with the save error.
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id, true, false), Result<bool>(true));
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(flush_steps(), (std::vector<std::string>{"requested", "completed"}));
  // The settled request was removed, so repeating the same answer gets the expiry error instead of
  // a second success.
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id, true, false).error(),
            "Quenlark's update save request expired.");
}

TEST_F(SaveBeforeUpdateTest, AnIncompleteSaveIsDeliveredButEndsTheInstall) {
  auto [waiting, id] = start_request();
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id, true, true), Result<bool>(true));
  EXPECT_EQ(waiting.get().error(), save_failed);
  EXPECT_EQ(flush_steps(), (std::vector<std::string>{"requested", "blocked"}));
  EXPECT_FALSE(host.app.desktop().update_save_request.lock()->has_value());
}

class UnansweredSaveBeforeUpdateTest : public SaveBeforeUpdateTest {
 protected:
  // A 300 ms deadline lets this one test wait out an unanswered request quickly.
  UnansweredSaveBeforeUpdateTest() : SaveBeforeUpdateTest(deadline(300ms)) {}
};

TEST_F(UnansweredSaveBeforeUpdateTest, NoAnswerEndsTheInstallAndALateAnswerIsExpired) {
  auto [waiting, id] = start_request();
  EXPECT_EQ(waiting.get().error(), save_failed);
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id, true, false).error(),
            "Quenlark's update save request expired.");
}

TEST_F(SaveBeforeUpdateTest, FormAndIdentityOfTheAnswer) {
  auto [waiting, id] = start_request();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id one character short or one too long is refused as invalid. An id of the right length in
  // another case is well formed but unknown, so it reads as expired. None of these answers clears
  // the pending request.
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id.substr(1), true, false).error(),
            "Quenlark's update save request is invalid.");
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id + "a", true, false).error(),
            "Quenlark's update save request is invalid.");
  // The upper-case attempt only runs when the id has letters that upper-casing changes.
  if (upper != id) {
    EXPECT_EQ(complete_update_flush(host.app, *launcher, upper, true, false).error(),
              "Quenlark's update save request expired.");
  }
  EXPECT_TRUE(host.app.desktop().update_save_request.lock()->has_value()) << "the request stays pending";
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id, true, false), Result<bool>(true));
  EXPECT_TRUE(waiting.get());
}

TEST_F(SaveBeforeUpdateTest, OneRequestAtATimeAndAFailedSendLeavesNothingPending) {
  auto [waiting, id] = start_request();
  EXPECT_EQ(request_update_flush(host.app).error(), "Quenlark is already preparing an update.");
  ASSERT_TRUE(complete_update_flush(host.app, *launcher, id, true, false));
  ASSERT_TRUE(waiting.get());

  // After the completed request the slot is free again. A failing emit must then return its own
  // error and leave nothing pending that would block the next request.
  launcher->edit([](auto& state) { state.failures["emit"] = "page gone"; });
  EXPECT_EQ(request_update_flush(host.app).error(), "Quenlark could not request a final project save.");
  EXPECT_FALSE(host.app.desktop().update_save_request.lock()->has_value());
}

TEST_F(SaveBeforeUpdateTest, AnAnswerAfterTheWaiterLeftIsToldSo) {
  // Dropping the receiving half before any answer stands for an updater that stopped waiting. The
  // page's answer must then be told so instead of succeeding.
  auto [responder, answer] = make_one_shot<bool>();
  { auto gone = std::move(answer); }
  // A 32-character id is placed straight into the slot, bypassing request_update_flush.
  const std::string id(32, 'a');
  host.app.desktop().update_save_request.lock()->emplace(UpdateSaveRequest{id, std::move(responder)});
  EXPECT_EQ(complete_update_flush(host.app, *launcher, id, true, false).error(),
            "Quenlark's updater stopped waiting for the save.");
}

}  // namespace
}  // namespace quenlark
