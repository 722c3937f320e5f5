#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <future>

#include "fake/temporary_tree.h"
#include "platform/posix/single_instance.h"

namespace quenlark::platform {
namespace {

std::string unique_name() { return "quenlark-test-instance-" + std::to_string(getpid()); }

class SingleInstance : public ::testing::Test {
 protected:
  fake::TemporaryTree folder_;
};

TEST_F(SingleInstance, LaterLaunchIsForwardedToTheFirst) {
  std::promise<SecondLaunch> received;
  auto first = claim_single_instance(folder_.root(), unique_name(), {{"first"}, "/"},
                                     [&](SecondLaunch launch) { received.set_value(std::move(launch)); });
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);

  const SecondLaunch second_launch{{"quenlark-desktop", "quenlark://open?x=1", "ünï"}, "/tmp"};
  const auto started = std::chrono::steady_clock::now();
  auto second = claim_single_instance(folder_.root(), unique_name(), second_launch, [](SecondLaunch) {
    ADD_FAILURE() << "a forwarded launch holds nothing";
  });
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->guard);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), second_launch);
}

TEST_F(SingleInstance, NameIsFreeAgainOnceTheGuardIsGone) {
  {
    auto first = claim_single_instance(folder_.root(), unique_name() + "-b", {}, nullptr);
    ASSERT_TRUE(first && first->guard);
  }
  auto again = claim_single_instance(folder_.root(), unique_name() + "-b", {}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->guard);
}

// A host killed without clean-up leaves its socket file behind; the next start must take over.
TEST_F(SingleInstance, ASocketLeftByAKilledHolderDoesNotBlockTheName) {
  const auto left = folder_.root() / (unique_name() + "-c.socket");
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, left.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);

  auto claim = claim_single_instance(folder_.root(), unique_name() + "-c", {}, nullptr);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(claim->guard);
}

}  // namespace
}  // namespace quenlark::platform
