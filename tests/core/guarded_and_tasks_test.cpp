#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/channel.h"
#include "core/event_loop.h"
#include "core/guarded.h"
#include "core/panic.h"
#include "core/tasks.h"
#include "fake/hang_limit.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

class QuietPanics : public ::testing::Test {
 protected:
  void SetUp() override {
    set_panic_hook([](const PanicInfo&) noexcept {});
  }
  void TearDown() override { set_panic_hook(nullptr); }
};

using GuardedTest = QuietPanics;
using TaskRuntimeTest = QuietPanics;

TEST_F(GuardedTest, PanicWhileHoldingPoisonsButKeepsTheValue) {
  Guarded<int> counter(41);
  try {
    auto guard = counter.lock();
    *guard = 42;
    panic("counter state poisoned");
  } catch (const Panic& raised) {
    EXPECT_EQ(raised.message, "counter state poisoned");
  }
  EXPECT_TRUE(counter.is_poisoned());
  auto guard = counter.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 42);
}

TEST_F(GuardedTest, NormalReleaseDoesNotPoison) {
  Guarded<int> counter;
  { *counter.lock() = 1; }
  EXPECT_FALSE(counter.is_poisoned());
  EXPECT_FALSE(counter.lock().poisoned());
}

TEST_F(GuardedTest, GuardTakenDuringUnwindingPoisonsOnlyWhenItsOwnHolderFails) {
  Guarded<int> value;
  struct LocksInDestructor {
    Guarded<int>& value;
    ~LocksInDestructor() { *value.lock() = 7; }
  };
  try {
    LocksInDestructor cleanup{value};
    throw Panic{"elsewhere"};
  } catch (const Panic&) {
  }
  EXPECT_FALSE(value.is_poisoned());
}

TEST_F(TaskRuntimeTest, PanickingWorkerLeavesPoisonedLockAndHostGoesOn) {
  EventLoop loop;
  std::thread main_thread([&] { loop.run(); });
  {
    TaskRuntime tasks(loop);
    Guarded<std::string> state("before");
    Channel<int> finished;
    tasks.spawn("panicker", [&](std::stop_token) {
      auto guard = state.lock();
      *guard = "during";
      finished.send(1);
      panic("state poisoned");
    });
    ASSERT_TRUE(finished.receive_for(test::hang_limit));
    // The panicking task is gone; another task still runs and reaches the main thread.
    std::atomic<bool> second_ran{false};
    tasks.spawn("survivor", [&](std::stop_token) {
      second_ran = tasks.run_on_main([] { return 5; }) == std::optional<int>(5);
      finished.send(2);
    });
    ASSERT_TRUE(finished.receive_for(test::hang_limit));
    EXPECT_TRUE(second_ran);
    auto guard = state.lock();
    EXPECT_TRUE(guard.poisoned());
    EXPECT_EQ(*guard, "during");
  }
  loop.quit();
  main_thread.join();
}

TEST_F(TaskRuntimeTest, RunOnMainRunsInlineOnTheMainThread) {
  EventLoop loop;
  TaskRuntime tasks(loop);
  std::optional<bool> inline_result;
  loop.post([&] { inline_result = tasks.run_on_main([&] { return loop.is_current(); }); });
  loop.run_pending();
  EXPECT_EQ(inline_result, std::optional<bool>(true));
}

TEST_F(TaskRuntimeTest, RunOnMainGivesNothingOnceTheLoopHasEnded) {
  EventLoop loop;
  loop.quit();
  TaskRuntime tasks(loop);
  EXPECT_EQ(tasks.run_on_main([] { return 1; }), std::nullopt);
  EXPECT_FALSE(tasks.run_on_main([] {}));
}

TEST(PanicOnMainThread, EndsTheProcessWithCode101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EventLoop loop;
        loop.post([] { panic("main thread state poisoned"); });
        loop.quit();
        loop.run();
      },
      ::testing::ExitedWithCode(101), "main thread state poisoned");
}

TEST(PanicHook, TerminateGoesThroughTheHook) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw 3; }).join();
      },
      ::testing::ExitedWithCode(101), "uncaught exception");
}

TEST(ChannelTest, ReceiveForTimesOutThenDrainsAfterClose) {
  Channel<int> channel;
  EXPECT_EQ(channel.receive_for(10ms).status, ReceiveStatus::timed_out);
  EXPECT_TRUE(channel.send(1));
  channel.close();
  EXPECT_FALSE(channel.send(2));
  auto first = channel.receive_for(10ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first.value, 1);
  EXPECT_EQ(channel.receive().status, ReceiveStatus::closed);
}

TEST(ChannelTest, ReceiveEndsWhenStopIsRequested) {
  Channel<int> channel;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_EQ(channel.receive_for(10s, stop.get_token()).status, ReceiveStatus::stopped);
  stopper.join();
}

TEST(ChannelTest, ABoundedChannelHoldsItsSenderBackUntilThereIsRoomOrItCloses) {
  // Each value weighs what it says; room for 10.
  Channel<int> channel(10, [](const int& value) { return static_cast<std::size_t>(value); });
  EXPECT_TRUE(channel.send(6));
  EXPECT_TRUE(channel.send(4));
  std::atomic<int> sent{0};
  std::thread sender([&] {
    if (channel.send(3)) ++sent;  // waits: the channel is full
    if (!channel.send(9)) sent += 10;  // waits, then is refused by the close
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(*channel.try_receive(), 6);  // half the room is free again
  test::eventually([&] { return sent.load() != 0; });
  EXPECT_EQ(sent.load(), 1);
  std::this_thread::sleep_for(50ms);
  channel.close();
  sender.join();
  EXPECT_EQ(sent.load(), 11);
  EXPECT_EQ(*channel.try_receive(), 4);
  EXPECT_EQ(*channel.try_receive(), 3);
  EXPECT_FALSE(channel.try_receive());

  Channel<int> tiny(2, [](const int& value) { return static_cast<std::size_t>(value); });
  EXPECT_TRUE(tiny.send(5)) << "a value heavier than the channel goes into an empty one";
}

TEST(OneShotTest, DroppedSenderClosesAndSentValueArrivesOnce) {
  {
    auto [sender, receiver] = make_one_shot<int>();
    EXPECT_TRUE(std::move(sender).send(9));
    auto got = receiver.receive_for(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got.value, 9);
    EXPECT_EQ(receiver.receive_for(1s).status, ReceiveStatus::closed);
  }
  {
    auto [sender, receiver] = make_one_shot<int>();
    { auto dropped = std::move(sender); }
    EXPECT_EQ(receiver.receive_for(1s).status, ReceiveStatus::closed);
  }
  {
    auto [sender, receiver] = make_one_shot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(std::move(sender).send(1));
  }
}

}  // namespace
}  // namespace quenlark
