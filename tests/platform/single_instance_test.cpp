#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "core/files.h"
#include "fake/temporary_tree.h"
#include "fake/thread_usage.h"
#include "platform/posix/single_instance.h"

namespace quenlark::platform {

// So that a failure shows the launches it compares.
void PrintTo(const SecondLaunch& launch, std::ostream* out) {
  *out << "{";
  for (const std::string& argument : launch.arguments) *out << "\"" << argument << "\" ";
  *out << "in " << launch.working_directory << "}";
}

namespace {

std::string unique_name() { return "quenlark-test-instance-" + std::to_string(getpid()); }

using namespace std::chrono_literals;
using test::thread_named;
using test::thread_usage;

class SingleInstance : public ::testing::Test {
 protected:
  std::filesystem::path socket_of(const std::string& name) const { return folder_.root() / (name + ".socket"); }

  sockaddr_un address_of(const std::string& name) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_of(name).c_str(), sizeof address.sun_path - 1);
    return address;
  }

  // A connection of this user to the instance, as a start makes it.
  FileDescriptor connect_to(const std::string& name) const {
    FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    connect_with(connection, name);
    return connection;
  }

  // Connects a socket made beforehand, which needs no new descriptor.
  void connect_with(const FileDescriptor& connection, const std::string& name) const {
    const sockaddr_un address = address_of(name);
    EXPECT_EQ(::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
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

  // Sends a whole launch as a start does, without waiting for the answer.
  FileDescriptor send_launch(const std::string& name, const LaunchMessage& message) const {
    FileDescriptor connection = connect_to(name);
    const std::string text = encode_launch_message(message);
    EXPECT_EQ(::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::shutdown(connection.get(), SHUT_WR);
    return connection;
  }

  // Keeps the launches the first instance hands on.
  SecondLaunchHandler counting() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex_);
      handled_.push_back(std::move(launch));
    };
  }

  // The launches handed on so far, once `last` is among them or `limit` has passed. A start is
  // told its launch was taken just before the instance acts on it, and the instance acts on one
  // launch at a time, so by then it has acted on every launch taken before `last`.
  std::vector<SecondLaunch> handled_until(const SecondLaunch& last, std::chrono::milliseconds limit = test::hang_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (std::ranges::find(handled_, last) != handled_.end()) return handled_;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex_);
    return handled_;
  }

  std::size_t handled_count() {
    std::lock_guard lock(mutex_);
    return handled_.size();
  }

  fake::TemporaryTree folder_;
  std::mutex mutex_;
  std::vector<SecondLaunch> handled_;
};

using Launches = std::vector<SecondLaunch>;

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
  EXPECT_LT(std::chrono::steady_clock::now() - started, InstanceForwarding{}.limit);

  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_EQ(future.get(), second_launch);
}

// An instance that has stopped taking launches (it is ending) tells no start its launch was taken.
// The start tries again: given up at its deadline while the instance holds the name, it becomes
// the instance once the ending one has let the name go.
TEST_F(SingleInstance, AnInstanceThatTakesNoMoreLaunchesTellsNoStartItsLaunchWasTaken) {
  const std::string name = unique_name() + "-ending";
  InstanceServing ending;
  ending.takes_launches = [] { return false; };
  auto first = claim_single_instance(folder_.root(), name, {}, counting(), ending);
  ASSERT_TRUE(first && first->guard);

  auto refused = claim_single_instance(folder_.root(), name, {{"quenlark://open/refused"}, "/"}, nullptr, {},
                                       InstanceForwarding{.limit = 500ms});
  EXPECT_FALSE(refused) << "the start was told its launch was taken";

  auto waiting = std::async(std::launch::async, [&] {
    return claim_single_instance(folder_.root(), name, {{"quenlark://open/next"}, "/"}, nullptr, {},
                                 InstanceForwarding{.limit = 120s});
  });
  std::this_thread::sleep_for(300ms);
  first->guard.reset();
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  auto next = waiting.get();
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->guard) << "the start did not become the instance once the name was free";
  EXPECT_EQ(handled_count(), 0u);
}

// An instance that tells a start to wait (it is starting, or may end soon) has it wait past the
// start's own limit, up to the passing limit from the start's beginning: the start is taken once the instance
// takes launches, becomes the instance once the name is free, and gives up only past that limit.
TEST_F(SingleInstance, AStartToldToWaitTriesAgainUntilItsPassingLimit) {
  enum class Then { takes, ends, stays };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"waiting, then taking", Then::takes},
      {"waiting, then gone", Then::ends},
      {"waiting for good", Then::stays},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique_name() + "-passing";
    std::atomic<bool> takes = false;
    InstanceServing serving;
    serving.takes_launches = [&takes] { return takes.load(); };
    auto first = claim_single_instance(folder_.root(), name, {}, counting(), serving);
    ASSERT_TRUE(first && first->guard);

    const SecondLaunch launch{{"quenlark://open/waited"}, "/"};
    const auto passing_limit = c.then == Then::stays ? 1500ms : 120s;
    const auto started = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] {
      return claim_single_instance(folder_.root(), name, launch, nullptr, {},
                                   InstanceForwarding{.limit = 300ms, .passing_limit = passing_limit});
    });
    std::this_thread::sleep_for(1s);
    if (c.then == Then::takes) takes = true;
    if (c.then == Then::ends) first->guard.reset();
    ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
    auto claim = waiting.get();
    const auto took = std::chrono::steady_clock::now() - started;
    switch (c.then) {
      case Then::takes:
        ASSERT_TRUE(claim) << claim.error();
        EXPECT_FALSE(claim->guard);
        EXPECT_EQ(handled_until(launch), Launches{launch});
        break;
      case Then::ends:
        ASSERT_TRUE(claim) << claim.error();
        EXPECT_TRUE(claim->guard) << "the start did not become the instance once the name was free";
        EXPECT_EQ(handled_count(), 0u);
        break;
      case Then::stays:
        EXPECT_FALSE(claim) << "the start was told its launch was taken";
        // It stops one pause between tries short of the limit rather than sleep past it.
        EXPECT_GE(took, passing_limit - 250ms);
        EXPECT_EQ(handled_count(), 0u);
        break;
    }
    std::lock_guard lock(mutex_);
    handled_.clear();
  }
}

// A start's passing limit counts from its own beginning, not from the first answer to wait: a
// holder that answers only late, and then tells it to wait for good, keeps it no longer in all.
TEST_F(SingleInstance, AStartWaitsNoLongerInAllThanItsPassingLimit) {
  const std::string name = unique_name() + "-late";
  auto lock = open_file(folder_.root() / (name + ".lock"), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(lock) << lock.error();
  ASSERT_EQ(::flock(lock->get(), LOCK_EX | LOCK_NB), 0);
  constexpr auto passing_limit = 4s;
  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return claim_single_instance(folder_.root(), name, {{"quenlark://open/late"}, "/"}, nullptr, {},
                                 InstanceForwarding{.limit = 3s, .passing_limit = passing_limit});
  });
  // The holder holds the name and only now listens; from then on it tells every try to wait.
  std::this_thread::sleep_for(2s);
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(name);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  std::atomic<int> told_to_wait = 0;
  std::jthread holder([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd ready{listener.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      FileDescriptor start(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buffer[4096];
      for (pollfd sent{start.get(), POLLIN, 0}; ::poll(&sent, 1, 1'000) == 1;)
        if (::read(start.get(), buffer, sizeof buffer) <= 0) break;
      if (::send(start.get(), "w", 1, MSG_NOSIGNAL) == 1) ++told_to_wait;
    }
  });
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - started;
  holder.request_stop();
  EXPECT_FALSE(waiting.get()) << "the start was told its launch was taken";
  EXPECT_GT(told_to_wait.load(), 0) << "the holder never told the start to wait";
  // From the first answer to wait it would be 2 s more.
  EXPECT_LT(took, passing_limit + 1s) << "the start waited its passing limit again from the holder's first answer";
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, InstanceForwarding{}.limit);
  EXPECT_EQ(handled_until(launch), Launches{launch});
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

  const SecondLaunch launch{{"quenlark://open/c"}, "/"};
  auto second = claim_single_instance(folder_.root(), name, launch, nullptr);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(handled_until(launch), Launches{launch});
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
  const LaunchMessage last{std::string(32, 'e'), {{"quenlark://open/e"}, "/"}};

  for (const LaunchMessage& sent : {message, message, another, last})
    EXPECT_TRUE(send_text(name, encode_launch_message(sent)));
  EXPECT_EQ(handled_until(last.launch), (Launches{message.launch, another.launch, last.launch}));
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
  EXPECT_EQ(handled_count(), 0u);
}

// A start that gives up while the instance cannot serve it, as one whose host is stopped past the
// start's deadline, reports that its launch was not taken; the instance, once it comes to that
// launch, must not act on it, whether the start has gone or has only stopped reading.
TEST_F(SingleInstance, ALaunchWhoseStartGaveUpIsNotActedOn) {
  const std::string name = unique_name() + "-k";
  const SecondLaunch busy_launch{{"quenlark://open/busy"}, "/"};
  std::promise<void> busy;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto first = claim_single_instance(folder_.root(), name, {}, [&, keep = counting()](SecondLaunch launch) {
    const bool holds = launch == busy_launch;
    keep(std::move(launch));
    if (!holds) return;
    busy.set_value();
    (void)released.wait_for(10s);
  });
  ASSERT_TRUE(first && first->guard);

  // The handler holds the instance's thread, so nothing after this launch is read until it lets go.
  const FileDescriptor busy_start = send_launch(name, {std::string(32, '1'), busy_launch});
  ASSERT_EQ(busy.get_future().wait_for(test::hang_limit), std::future_status::ready);
  FileDescriptor gone = send_launch(name, {std::string(32, '2'), {{"quenlark://open/gone"}, "/"}});
  gone = FileDescriptor();
  const FileDescriptor not_reading = send_launch(name, {std::string(32, '3'), {{"quenlark://open/not-reading"}, "/"}});
  ::shutdown(not_reading.get(), SHUT_RD);
  release.set_value();

  // A start made afterwards comes after them.
  const SecondLaunch after{{"quenlark://open/after"}, "/"};
  EXPECT_TRUE(send_text(name, encode_launch_message({std::string(32, '4'), after})));
  EXPECT_EQ(handled_until(after), (Launches{busy_launch, after}));
}

// A holder of the name that never takes a connection, as a running instance that is stopped: it
// holds the lock and listens with a queue of `queue` starts.
class SilentHolder {
 public:
  SilentHolder(const std::filesystem::path& folder, const std::string& name, int queue)
      : lock_(::open((folder / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (folder / (name + ".socket")).c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), queue), 0);
    address_ = address;
  }

  // Connects until the queue takes no more.
  void fill_queue() {
    for (int i = 0; i < 64; ++i) {
      FileDescriptor waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        return;
      }
      queued_.push_back(std::move(waiting));
    }
    ADD_FAILURE() << "the queue never filled";
  }

  // The next start that connects within `limit`.
  FileDescriptor take(std::chrono::milliseconds limit) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) != 1) return {};
    return FileDescriptor(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Wakes a start that waits to connect, whatever it waits for.
  void stop_listening() { listener_ = FileDescriptor(); }

 private:
  FileDescriptor lock_;
  FileDescriptor listener_;
  sockaddr_un address_{};
  std::vector<FileDescriptor> queued_;
};

// Every wait of a later start, the connect to a full queue included, counts against one deadline;
// past it the start fails as when no instance answers.
TEST_F(SingleInstance, ALaterStartGivesUpAtItsDeadlineWhenTheHolderNeverAnswers) {
  struct Case {
    const char* holder;
    int queue;
    bool full;
    const char* error;
  };
  const Case cases[] = {
      {"its queue is full", 0, true, "The running instance could not be reached in time."},
      {"it takes nothing from its queue", 8, false, "The running instance did not take the launch."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    const std::string name = unique_name() + "-h" + std::to_string(index++);
    SilentHolder holder(folder_.root(), name, c.queue);
    if (c.full) holder.fill_queue();

    const auto started = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] {
      return claim_single_instance(folder_.root(), name, {{"quenlark://open/h"}, "/"}, nullptr, {},
                                   InstanceForwarding{.limit = 1s});
    });
    const bool ended = second.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the start still waits";
    if (!ended) holder.stop_listening();
    const auto result = second.get();
    ASSERT_FALSE(result) << "no instance took the launch";
    EXPECT_EQ(result.error(), c.error);
    if (ended) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    }
  }
}

// Starts that each give up `limit` after they begin, to a holder that answers each at another
// instant around that; gives how many reported otherwise than the holder's answer went.
int starts_told_otherwise(const std::filesystem::path& folder, const std::string& name, int starts,
                          std::chrono::milliseconds limit) {
  SilentHolder holder(folder, name, 8);
  int told_otherwise = 0;
  for (int start = 0; start < starts; ++start) {
    const auto answer_at = std::chrono::steady_clock::now() + limit + std::chrono::microseconds(start % 300 - 50);
    auto answered = std::async(std::launch::async, [&] {
      // A start may give up before it connects at all.
      const FileDescriptor connection = holder.take(1s);
      if (!connection.valid()) return false;
      char buffer[4096];
      while (::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
      }
      while (std::chrono::steady_clock::now() < answer_at) {
      }
      return ::send(connection.get(), "1", 1, MSG_NOSIGNAL) == 1;
    });
    const bool taken = claim_single_instance(folder, name, {{"quenlark://open/l"}, "/"}, nullptr, {},
                                             InstanceForwarding{.limit = limit})
                           .has_value();
    if (taken != answered.get()) ++told_otherwise;
  }
  return told_otherwise;
}

// The holder's answer and the start's giving up may come at the same instant. Whichever comes
// first, a start reports its launch taken exactly when the holder could write the answer, so the
// holder never acts on a launch whose start failed. The instant is hit by chance, so many starts
// run side by side.
TEST_F(SingleInstance, AStartSucceedsExactlyWhenTheHolderCouldAnswerIt) {
  std::vector<std::future<int>> lanes;
  for (int lane = 0; lane < 4; ++lane)
    lanes.push_back(std::async(std::launch::async, [this, lane] {
      return starts_told_otherwise(folder_.root(), unique_name() + "-l" + std::to_string(lane), 900, 1ms);
    }));
  int told_otherwise = 0;
  for (auto& lane : lanes) told_otherwise += lane.get();
  EXPECT_EQ(told_otherwise, 0);
}

// Lowers this process's descriptor limit to the lowest free descriptor, so that no descriptor
// can be made until it is gone.
class DescriptorsAllInUse {
 public:
  DescriptorsAllInUse() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    rlimit lowered = before_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorsAllInUse() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorsAllInUse(const DescriptorsAllInUse&) = delete;
  DescriptorsAllInUse& operator=(const DescriptorsAllInUse&) = delete;

 private:
  rlimit before_{};
};

// With no descriptor to spare, a start that connects and sends nothing holds the one connection
// the instance can still take; the next start waits in the queue without the instance's thread
// spinning on it, and is served once the silent one is dropped.
TEST_F(SingleInstance, WithEveryDescriptorInUseAWaitingStartCostsTheInstanceNoProcessorTime) {
  const std::string name = unique_name() + "-i";
  auto first = claim_single_instance(folder_.root(), name, {}, counting(), InstanceServing{.read_limit = 1s});
  ASSERT_TRUE(first && first->guard);
  const auto thread = thread_named(getpid(), instance_thread_name);
  ASSERT_TRUE(thread) << "the instance's thread has no name";
  FileDescriptor silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  FileDescriptor waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SecondLaunch launch{{"quenlark://open/i"}, "/"};
  const std::string text = encode_launch_message({std::string(32, 'e'), launch});
  const auto before = thread_usage(getpid(), *thread);
  ASSERT_TRUE(before);

  bool acknowledged = false;
  {
    const DescriptorsAllInUse all_in_use;
    connect_with(silent, name);
    std::this_thread::sleep_for(200ms);
    connect_with(waiting, name);
    ASSERT_EQ(::send(waiting.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    ::shutdown(waiting.get(), SHUT_WR);
    pollfd answer{waiting.get(), POLLIN, 0};
    char byte = 0;
    acknowledged = ::poll(&answer, 1, static_cast<int>(test::hang_limit.count())) == 1 && ::recv(waiting.get(), &byte, 1, 0) == 1;
  }
  const auto after = thread_usage(getpid(), *thread);
  ASSERT_TRUE(after);
  EXPECT_TRUE(acknowledged) << "the waiting start was never served";
  EXPECT_EQ(handled_until(launch), Launches{launch});
  EXPECT_LT(after->cpu - before->cpu, 250ms) << "the instance's thread spun on the waiting start";
  char byte = 0;
  EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "the silent start was dropped";
}

TEST_F(SingleInstance, AnIdleInstanceSleepsUntilAStartComes) {
  const std::string name = unique_name() + "-j";
  auto first = claim_single_instance(folder_.root(), name, {}, counting());
  ASSERT_TRUE(first && first->guard);
  const auto thread = thread_named(getpid(), instance_thread_name);
  ASSERT_TRUE(thread) << "the instance's thread has no name";
  std::this_thread::sleep_for(100ms);
  const auto before = thread_usage(getpid(), *thread);
  std::this_thread::sleep_for(1500ms);
  const auto after = thread_usage(getpid(), *thread);
  ASSERT_TRUE(before && after);
  EXPECT_LE(after->sleeps - before->sleeps, 1) << "the idle instance woke on a timer";

  const SecondLaunch launch{{"quenlark://open/j"}, "/"};
  EXPECT_TRUE(send_text(name, encode_launch_message({std::string(32, 'f'), launch})));
  EXPECT_EQ(handled_until(launch), Launches{launch});
}

}  // namespace
}  // namespace quenlark::platform
