#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "core/files.h"
#include "fake/temporary_tree.h"
#include "platform/posix/single_instance.h"

namespace quenlark::platform {
namespace {

std::string unique_name() { return "quenlark-test-instance-" + std::to_string(getpid()); }

using namespace std::chrono_literals;

class SingleInstance : public ::testing::Test {
 protected:
  std::filesystem::path socket_of(const std::string& name) const { return folder_.root() / (name + ".socket"); }

  // A connection of this user to the instance, as a start makes it.
  FileDescriptor connect_to(const std::string& name) const {
    FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_of(name).c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return connection;
  }

  // Sends `text` as a start sends its launch; gives whether the instance acknowledged it.
  bool send_text(const std::string& name, std::string_view text) const {
    const FileDescriptor connection = connect_to(name);
    while (!text.empty()) {
      const ssize_t sent = ::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
    ::shutdown(connection.get(), SHUT_WR);
    char answer = 0;
    return ::recv(connection.get(), &answer, 1, 0) == 1;
  }

  // Counts the launches the first instance hands on.
  SecondLaunchHandler counting() {
    return [this](SecondLaunch launch) {
      last_ = launch;
      ++handled_;
    };
  }

  bool handled_within(int count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (handled_.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return handled_.load() == count;
  }

  fake::TemporaryTree folder_;
  std::atomic<int> handled_{0};
  SecondLaunch last_;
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

// Starts that hang after connecting, held by this test for its whole length, keep no later start
// waiting, however long the instance lets each of them take.
TEST_F(SingleInstance, SilentConnectionsHoldNoLaterStart) {
  const std::string name = unique_name() + "-d";
  auto first = claim_single_instance(folder_.root(), name, {}, counting(), InstanceServing{.read_limit = 30s});
  ASSERT_TRUE(first && first->guard);
  std::vector<FileDescriptor> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connect_to(name));

  const SecondLaunch launch{{"quenlark://open/b"}, "/"};
  const auto started = std::chrono::steady_clock::now();
  auto second = claim_single_instance(folder_.root(), name, launch, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_EQ(last_, launch);
}

// Past its bound the instance accepts no more; a start waits until a silent connection's time is
// up and is then served once.
TEST_F(SingleInstance, ConnectionsPastTheBoundWaitForASilentOneToBeDropped) {
  const std::string name = unique_name() + "-e";
  auto first = claim_single_instance(folder_.root(), name, {}, counting(),
                                     InstanceServing{.read_limit = 300ms, .max_connections = 2});
  ASSERT_TRUE(first && first->guard);
  std::vector<FileDescriptor> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(connect_to(name));

  auto second = claim_single_instance(folder_.root(), name, {{"quenlark://open/c"}, "/"}, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(handled_within(1, 2s));
  for (const FileDescriptor& connection : silent) {
    char byte = 0;
    EXPECT_EQ(::recv(connection.get(), &byte, 1, 0), 0) << "the instance closed the silent connection";
  }
}

TEST_F(SingleInstance, ALaunchSentAgainIsActedOnOnce) {
  const std::string name = unique_name() + "-f";
  auto first = claim_single_instance(folder_.root(), name, {}, counting());
  ASSERT_TRUE(first && first->guard);
  const LaunchMessage message{std::string(32, 'a'), {{"quenlark://open/d"}, "/"}};
  const LaunchMessage another{std::string(32, 'b'), message.launch};

  EXPECT_TRUE(send_text(name, encode_launch_message(message)));
  EXPECT_TRUE(send_text(name, encode_launch_message(message)));
  EXPECT_EQ(handled_.load(), 1);
  EXPECT_TRUE(send_text(name, encode_launch_message(another)));
  EXPECT_EQ(handled_.load(), 2);
}

TEST_F(SingleInstance, WhatIsNoLaunchIsNeitherTakenNorAcknowledged) {
  const std::string name = unique_name() + "-g";
  auto first = claim_single_instance(folder_.root(), name, {}, counting());
  ASSERT_TRUE(first && first->guard);
  const std::string id(32, 'c');
  const std::string cases[] = {
      "",
      "not json",
      R"({"arguments":[],"working_directory":"/"})",
      R"({"arguments":[],"id":"c","working_directory":"/"})",
      R"({"arguments":[],"id":")" + std::string(32, 'C') + R"(","working_directory":"/"})",
      R"({"arguments":[1],"id":")" + id + R"(","working_directory":"/"})",
      R"({"arguments":[],"id":")" + id + R"(","working_directory":null})",
      R"({"arguments":[")" + std::string(70 * 1024, 'x') + R"("],"id":")" + id + R"(","working_directory":"/"})",
  };
  for (const std::string& text : cases) EXPECT_FALSE(send_text(name, text)) << text.substr(0, 80);
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace quenlark::platform
