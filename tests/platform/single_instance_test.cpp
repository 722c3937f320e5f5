#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/posix/single_instance.h"

namespace quenlark::platform {
namespace {

std::string unique_name() { return "quenlark-test-instance-" + std::to_string(getpid()); }

TEST(SingleInstance, LaterLaunchIsForwardedToTheFirst) {
  std::promise<SecondLaunch> received;
  auto first = claim_single_instance(unique_name(), {{"first"}, "/"},
                                     [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);

  const SecondLaunch second_launch{{"quenlark-desktop", "quenlark://open?x=1", "ünï"}, "/tmp"};
  const auto started = std::chrono::steady_clock::now();
  auto second = claim_single_instance(unique_name(), second_launch, [](SecondLaunch) {
    ADD_FAILURE() << "a forwarded launch holds nothing";
  });
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->guard);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), second_launch);
}

TEST(SingleInstance, NameIsFreeAgainOnceTheGuardIsGone) {
  {
    auto first = claim_single_instance(unique_name() + "-b", {}, nullptr);
    ASSERT_TRUE(first && first->guard);
  }
  auto again = claim_single_instance(unique_name() + "-b", {}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->guard);
}

}  // namespace
}  // namespace quenlark::platform
