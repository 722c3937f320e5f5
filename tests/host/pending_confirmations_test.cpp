/*
 * Checks the confirmation flow for pending actions. It covers ids of a fixed form, a store of
 * entries keyed by id, and the view, approve, reject and decide calls that read or consume those
 * entries. Entries are seeded straight into the store under its lock, with a dummy digest and an
 * expiry taken from the fake clock. Every call comes from a window labelled confirmation unless a
 * test opens another. An entry is consumed once, either by a decision or by being found expired,
 * and after that the same id reports the consumed error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake/fake_host.h"
#include "host/pending_confirmations.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

constexpr const char* confirmation_page = "quenlark-app://localhost/index.html?confirmation=1";
// pa- followed by 48 hex characters, the only form the Form test below accepts.
const std::string waiting_id = "pa-" + std::string(48, 'a');
constexpr const char* consumed = "Pending action is unavailable or already consumed.";
constexpr const char* expired = "Pending action has expired.";

class PendingConfirmationsTest : public ::testing::Test {
 protected:
  // The expiry is the fake clock's wall time plus lifetime, so a negative lifetime seeds an entry
  // that is already past due.
  void seed(const std::string& id, PendingActionKind kind, std::chrono::milliseconds lifetime = 60s) {
    (*host.app.trusted_control().pending.lock())[id] =
        PendingConfirmation{"sha256:" + std::string(64, '0'), std::move(kind), host.clock.wall_now() + lifetime};
  }
  fake::FakeHost host;
  // Declared after host, so the window opens on a host that is already built.
  std::shared_ptr<fake::FakeWindow> window = host.open_window("confirmation", confirmation_page);
};

// The prefix is lowercase and case sensitive, and the tail is exactly 48 characters. Those
// characters may be upper or lower case hex digits, but nothing past f.
TEST(PendingActionIdTest, Form) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"pa-" + std::string(48, 'a'), true},  {"pa-" + std::string(48, 'F'), true},
      {"pa-" + std::string(47, 'a'), false}, {"pa-" + std::string(49, 'a'), false},
      {"PA-" + std::string(48, 'a'), false}, {"pa-" + std::string(47, 'a') + "g", false},
  };
  for (const auto& row : cases) EXPECT_EQ(bool(validate_pending_action_id(row.id)), row.valid) << row.id;
  EXPECT_EQ(validate_pending_action_id("x").error(), "Pending action id is invalid.");
}

TEST_F(PendingConfirmationsTest, ViewIsRepeatableAndInDeclaredOrder) {
  seed(waiting_id, CreateAccountAction{"create_account", "https://shop.example", {"hidden"}});
  // Viewing does not consume the entry: two views of one id give the same JSON.
  auto first = get_pending_action(*window, host.app.trusted_control(), host.clock, waiting_id);
  ASSERT_TRUE(first) << first.error();
  auto second = get_pending_action(*window, host.app.trusted_control(), host.clock, waiting_id);
  EXPECT_EQ(to_json(*first), to_json(*second));
  // The dump fixes the key order and shows a missing account label as null and the expiry as unix
  // milliseconds; the action's third value does not appear in the view.
  EXPECT_EQ(to_json(*first).dump(),
            R"({"pending_action_id":")" + waiting_id + R"(","action_digest":"sha256:)" + std::string(64, '0') +
                R"(","action_kind":"create_account","title":"Create account","origin":"https://shop.example",)"
                R"("account_label":null,"expires_at_ms":)" +
                std::to_string(unix_ms(host.clock.wall_now() + 60s)) + "}");
}

TEST_F(PendingConfirmationsTest, KindsShowTheirTitles) {
  const std::string opaque = "pa-" + std::string(48, '1');
  const std::string fill = "pa-" + std::string(48, '2');
  // An opaque action has no origin or account label and falls back to the generic title.
  seed(opaque, OpaqueAction{});
  seed(fill, FillSavedAccountAction{"fill", "https://a.example", "me@a.example", {}});
  auto opaque_view = *get_pending_action(*window, host.app.trusted_control(), host.clock, opaque);
  EXPECT_EQ(opaque_view.action_kind, "opaque");
  EXPECT_EQ(opaque_view.title, "Pending action");
  EXPECT_FALSE(opaque_view.origin);
  EXPECT_FALSE(opaque_view.account_label);
  auto fill_view = *get_pending_action(*window, host.app.trusted_control(), host.clock, fill);
  EXPECT_EQ(fill_view.title, "Fill saved account");
  EXPECT_EQ(fill_view.account_label, std::optional<std::string>("me@a.example"));
}

TEST_F(PendingConfirmationsTest, ApprovalAndRejectionConsumeTheEntryAndCloseTheWindow) {
  // Both decisions run on one fixture. A new window is opened each round because a decision
  // destroys the window it came from.
  for (const bool approve : {true, false}) {
    seed(waiting_id, OpaqueAction{});
    auto decided = approve ? approve_pending_action(host.app, *window, waiting_id)
                           : reject_pending_action(host.app, *window, waiting_id);
    ASSERT_TRUE(decided) << decided.error();
    EXPECT_EQ(decided->decision, approve ? "approved" : "rejected");
    EXPECT_TRUE(window->snapshot().destroyed);
    window = host.open_window("confirmation", confirmation_page);
    EXPECT_EQ(get_pending_action(*window, host.app.trusted_control(), host.clock, waiting_id).error(), consumed);
  }
}

TEST_F(PendingConfirmationsTest, ExpiredEntryIsRemovedByTheFirstCommandThatTouchesIt) {
  seed(waiting_id, OpaqueAction{}, 1000ms);
  host.clock.advance(1000ms);  // exactly at the expiry: still valid
  EXPECT_TRUE(get_pending_action(*window, host.app.trusted_control(), host.clock, waiting_id));
  // One millisecond past the expiry, the first touch answers expired and removes the entry, so the
  // next touch finds nothing and answers consumed.
  host.clock.advance(1ms);
  EXPECT_EQ(get_pending_action(*window, host.app.trusted_control(), host.clock, waiting_id).error(), expired);
  EXPECT_EQ(get_pending_action(*window, host.app.trusted_control(), host.clock, waiting_id).error(), consumed);

  seed(waiting_id, OpaqueAction{}, -1ms);
  // Reject behaves the same on an already expired entry, and since nothing was decided the window
  // stays open.
  EXPECT_EQ(reject_pending_action(host.app, *window, waiting_id).error(), expired);
  EXPECT_EQ(reject_pending_action(host.app, *window, waiting_id).error(), consumed);
  EXPECT_FALSE(window->snapshot().destroyed) << "nothing was decided";
}

TEST_F(PendingConfirmationsTest, OtherWindowsAreRefusedAndTheStoreIsUntouched) {
  seed(waiting_id, OpaqueAction{});
  auto launcher = host.open_window("agent-control", "quenlark-app://localhost/index.html");
  EXPECT_EQ(approve_pending_action(host.app, *launcher, waiting_id).error(),
            "This command is unavailable from this security principal.");
  // The store still holds the one seeded entry, so the refused approval consumed nothing.
  EXPECT_EQ(host.app.trusted_control().pending.lock()->size(), 1u);
}

// Two threads race to decide the same entry, twenty times over. The jthreads join at the end of
// the inner block, so the counters are final when they are checked.
TEST_F(PendingConfirmationsTest, OfTwoConcurrentDecisionsExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    seed(waiting_id, OpaqueAction{});
    std::atomic<int> winners{0};
    std::atomic<int> consumed_answers{0};
    {
      std::vector<std::jthread> deciders;
      for (const char* decision : {"approved", "rejected"})
        deciders.emplace_back([&, decision] {
          // No window is passed here, so the race is between the two store operations alone.
          auto outcome = decide_pending_action(host.app.trusted_control(), host.clock, decision, waiting_id);
          if (outcome) ++winners;
          else if (outcome.error() == consumed) ++consumed_answers;
        });
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(consumed_answers.load(), 1);
  }
  // The id is already consumed at this point, yet the decision error comes back, so the decision
  // text is checked before the store is looked at.
  EXPECT_EQ(decide_pending_action(host.app.trusted_control(), host.clock, "maybe", waiting_id).error(),
            "Pending action decision is invalid.");
}

}  // namespace
}  // namespace quenlark
