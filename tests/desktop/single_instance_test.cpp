#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <sstream>
#include <fstream>
#include <set>
#include <thread>

#include "app/setup_hook.h"
#include "core/files.h"
#include "shared/app_settings.h"
#include "desktop_fixture.h"
#include "fake/thread_usage.h"
#include "platform/posix/single_instance.h"
#include "shared/window_labels.h"
#include "host_program.h"
#include "instance_watch.h"

extern char** environ;

namespace quenlark::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(DesktopFixture, ALaterStartBringsTheRunningHostForward) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  // The failed supervisor shows the launcher by itself; hidden before that, the reveal would pass
  // for the later start's.
  ASSERT_TRUE(wait_until_launcher_settled());
  auto window = system_->gtk_window(agent_control_label);
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(spin_until([&] { return !window->is_visible().value_or(true); }));

  LaunchHandOver hand_over;
  hand_over.open(app);
  const std::string name = "quenlark-raise-test-" + std::to_string(getpid());
  auto first = claim_host_instance(root_, name, {}, hand_over);
  ASSERT_TRUE(first && first->guard);

  const auto started = Clock::now();
  auto second = claim_host_instance(root_, name, {{"quenlark://open"}, "/"}, hand_over);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->guard);
  EXPECT_LT(Clock::now() - started, platform::InstanceForwarding{}.limit);
  EXPECT_TRUE(spin_until([&] { return window->is_visible().value_or(false); }));
  hand_over.close();
}

// The program itself, in a home of its own: it exits 0 at once when a host already runs.
class ProgramStart : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    // Without $XDG_RUNTIME_DIR, as in CI, the instance lives in a private folder under $TMPDIR;
    // a short one of its own keeps the socket's path within its limit and away from other hosts.
    temporary_ = std::filesystem::path("/tmp") / ("ql-" + std::to_string(getpid()));
    std::filesystem::remove_all(temporary_);
    std::filesystem::create_directories(temporary_);
    std::filesystem::permissions(temporary_, std::filesystem::perms::all);
  }
  void TearDown() override {
    std::filesystem::remove_all(temporary_);
    DesktopFixture::TearDown();
  }

  pid_t start_program() {
    const std::string home = root_.string();
    // The display and its authority come from the test's own environment.
    std::vector<std::string> environment = {
        "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache",
        "TMPDIR=" + temporary_.string()};
    for (const char* kept : {"DISPLAY", "XAUTHORITY", "PATH"})
      if (const char* value = getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = QUENLARK_DESKTOP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
  }

  // The host is up once its setup hook has opened diagnostics.
  bool host_is_up() {
    return spin_until([&] {
      std::error_code error;
      for (auto& entry : std::filesystem::recursive_directory_iterator(root_ / "data", error))
        if (entry.path().filename() == "events.jsonl") return true;
      return false;
    });
  }

  std::filesystem::path temporary_;
};

// A start that found no host to take its launch within its deadline exits with another status, so
// 0 shows the first host answered; how quickly is a figure for the bench, which load would stretch.
TEST_F(ProgramStart, ASecondStartIsTakenByTheFirstAndExitsZero) {
  const pid_t first = start_program();
  ASSERT_TRUE(host_is_up());

  int status = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const pid_t second = start_program();
    ASSERT_EQ(waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0);  // the first still runs
  kill(first, SIGTERM);
  waitpid(first, &status, 0);
}

// Another local user binds the name that hosts once took in the machine-wide abstract namespace,
// and a world-writable temporary folder is no obstacle either: the host still starts.
TEST_F(ProgramStart, AnotherUsersSocketCannotStopTheHostFromStarting) {
  if (getuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  const std::string old_name = build_app_settings().identifier + "." + std::to_string(getuid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, old_name.data(), std::min(old_name.size(), sizeof address.sun_path - 2));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + old_name.size());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t blocker = fork();
  ASSERT_GE(blocker, 0);
  if (blocker == 0) {
    // Only calls that are safe after fork in a threaded process.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int held = socket(AF_UNIX, SOCK_STREAM, 0);
    if (held < 0 || bind(held, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(held, 8) != 0)
      _exit(3);
    (void)!write(ready[1], "1", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1) << "the other user's socket could not be bound";
  close(ready[0]);

  const pid_t host = start_program();
  const bool up = host_is_up();
  int status = -1;
  EXPECT_TRUE(up);
  EXPECT_EQ(waitpid(host, &status, WNOHANG), 0) << "the host ended with status " << status;
  kill(host, SIGTERM);
  waitpid(host, &status, 0);
  kill(blocker, SIGKILL);
  waitpid(blocker, &status, 0);
}

// The program with the stand-in runtime, started a second time with a link.
class SecondStart : public ::testing::Test {
 protected:
  std::filesystem::path instance_socket(const HostProgram& host) const {
    return host.home() / "run" / (build_app_settings().identifier + ".socket");
  }

  sockaddr_un instance_address(const HostProgram& host) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, instance_socket(host).c_str(), sizeof address.sun_path - 1);
    return address;
  }

  // A connection of the same user to the running host that sends nothing, as a hung start would.
  FileDescriptor silent_connection(const HostProgram& host) const {
    FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = instance_address(host);
    EXPECT_EQ(::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return connection;
  }

  static std::size_t links_received(const HostProgram& host, const std::string& link) {
    std::size_t count = 0;
    for (const PageReport& report : host.page_reports())
      if (report.kind == "event" && report.name == "quenlark://deep-link" && report.value == json::array({link}))
        ++count;
    return count;
  }
};

// The second start comes while the first is still starting, long before its workspace is up:
// it is told to wait until the host is ready, and its link is then the current one, after the
// first start's own.
TEST_F(SecondStart, ALinkHandedOverWhileTheFirstStartsIsCurrentOnceTheWorkspaceIsUp) {
  HostProgram host(json::array({{{"page", {{{"command", "plugin:deep-link|get_current"}}}}}}));
  const auto started = Clock::now();
  host.start({"quenlark://open/a"});
  // The second start must find the first holding the instance, not become the host itself.
  ASSERT_TRUE(host.wait_until([&] { return std::filesystem::exists(instance_socket(host)); }));
  std::this_thread::sleep_until(started + std::chrono::milliseconds(200));
  const pid_t second = host.start({"quenlark://open/b"});
  EXPECT_EQ(host.wait_for_exit(second), 0);

  const auto current = host.wait_for_report("command", "plugin:deep-link|get_current");
  ASSERT_TRUE(current) << host.record_text();
  EXPECT_EQ(current->value, json::array({"quenlark://open/b"})) << current->error;
}

// Later starts made every 150 ms before the host's quit and all through it, a quit that lasts some
// seconds (the runtime ignores its shutdown line and is stopped by force) and begins 3 s after the
// host took the first of them, however long a start takes on a busy machine. Each start either
// hands its link to the host while the host still takes it, or, once the host has begun to quit,
// is told to wait and tries again until the host has ended.
// Every start that the host took, exiting 0 while that host still runs, has its link on a page.
// (Starts that outlast the quit go to the next host, where, while it starts, the latest link wins.)
TEST_F(SecondStart, EveryLaterStartAroundTheHostsQuitThatExitsZeroHasItsLinkReachAPage) {
  HostProgram host(slow_quit_launches(std::chrono::milliseconds(3000), QuitFrom::first_link));
  const pid_t first = host.start();
  ASSERT_TRUE(host.wait_for_report("listen", "quenlark://deep-link")) << host.record_text();
  // A start that exits 0 while the first host still holds the instance was taken by it, the only
  // host there is.
  const auto first_holds_instance = [first] { return holds_instance(first); };
  // Starts go on every 150 ms until the first host has let its instance go, through the whole
  // quit.
  std::map<pid_t, std::string> starts;
  std::vector<std::string> owed;
  auto next_start = Clock::now();
  const auto hang = Clock::now() + 120s;
  for (int n = 0; first_holds_instance() && Clock::now() < hang;) {
    if (Clock::now() >= next_start) {
      const std::string link = "quenlark://open/" + std::to_string(n++);
      starts[host.start({link})] = link;
      next_start += 150ms;
    }
    std::vector<std::string> exited_zero_now;
    for (auto start = starts.begin(); start != starts.end();) {
      if (const auto status = exit_status_unreaped(start->first)) {
        if (*status == 0) exited_zero_now.push_back(start->second);
        start = starts.erase(start);
      } else {
        ++start;
      }
    }
    if (first_holds_instance()) owed.insert(owed.end(), exited_zero_now.begin(), exited_zero_now.end());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host.wait_for_exit(first, 120s), 0) << host.record_text();
  const std::size_t exited_zero = owed.size();
  EXPECT_GT(exited_zero, 0) << "no start was made before the quit began";
  expect_each_reaches_a_page(host, owed, 60s);

}

// Hung starts of the same user hold the host's hand-over; a later start's link still reaches the
// page once, not once for every time the start sent it again.
TEST_F(SecondStart, SilentConnectionsDoNotMakeTheHostActOnALaterStartAgain) {
  HostProgram host(json::array({{{"page", {{{"listen", "quenlark://deep-link"}}}}}}));
  host.start();
  ASSERT_TRUE(host.wait_for_report("listen", "quenlark://deep-link")) << host.record_text();
  std::vector<FileDescriptor> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(silent_connection(host));

  const pid_t second = host.start({"quenlark://open/b"});
  EXPECT_EQ(host.wait_for_exit(second), 0);
  ASSERT_TRUE(host.wait_until([&] { return links_received(host, "quenlark://open/b") > 0; }))
      << host.record_text();

  // Whatever the host would still act on comes before a start made once the host has let the
  // silent connections go.
  for (const FileDescriptor& connection : silent) {
    pollfd closed{connection.get(), POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(::poll(&closed, 1, static_cast<int>(hang_limit.count())) == 1 && ::recv(connection.get(), &byte, 1, 0) == 0);
  }
  const pid_t third = host.start({"quenlark://open/c"});
  EXPECT_EQ(host.wait_for_exit(third), 0);
  ASSERT_TRUE(host.wait_until([&] { return links_received(host, "quenlark://open/c") > 0; }))
      << host.record_text();
  EXPECT_EQ(links_received(host, "quenlark://open/b"), 1u) << host.record_text();
}

// The running host's descriptor limit lowered to the lowest descriptor it has free, so that it
// can make none, until this is gone.
class HostDescriptorsAllInUse {
 public:
  explicit HostDescriptorsAllInUse(pid_t host) : host_(host) {
    EXPECT_EQ(::prlimit(host_, RLIMIT_NOFILE, nullptr, &before_), 0);
    // The host may open or close a descriptor meanwhile; the limit holds once it is at the
    // lowest free one.
    for (int attempt = 0; attempt < 20; ++attempt) {
      rlimit lowered = before_;
      lowered.rlim_cur = lowest_free_descriptor();
      EXPECT_EQ(::prlimit(host_, RLIMIT_NOFILE, &lowered, nullptr), 0);
      if (lowest_free_descriptor() >= lowered.rlim_cur) return;
    }
    ADD_FAILURE() << "the host's descriptors could not be held at their limit";
  }
  ~HostDescriptorsAllInUse() { ::prlimit(host_, RLIMIT_NOFILE, &before_, nullptr); }
  HostDescriptorsAllInUse(const HostDescriptorsAllInUse&) = delete;
  HostDescriptorsAllInUse& operator=(const HostDescriptorsAllInUse&) = delete;

 private:
  rlim_t lowest_free_descriptor() const {
    std::set<rlim_t> used;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(host_) + "/fd", error))
      used.insert(std::stoul(entry.path().filename().string()));
    rlim_t lowest = 0;
    while (used.contains(lowest)) ++lowest;
    return lowest;
  }

  pid_t host_;
  rlimit before_{};
};

// The host, once its page listens for links, and its instance thread.
class HostInstance : public SecondStart {
 protected:
  void SetUp() override {
    first_ = host_.start();
    ASSERT_TRUE(host_.wait_for_report("listen", "quenlark://deep-link")) << host_.record_text();
    const auto thread = thread_named(first_, platform::instance_thread_name);
    ASSERT_TRUE(thread) << "the host's instance thread has no name";
    thread_ = *thread;
  }

  std::optional<ThreadUsage> instance_usage() const { return thread_usage(first_, thread_); }

  // Connections that send nothing, until the host's queue takes no more.
  std::vector<FileDescriptor> fill_queue(const HostProgram& host) const {
    const sockaddr_un address = instance_address(host);
    std::vector<FileDescriptor> queued;
    for (int i = 0; i < 64; ++i) {
      FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        EXPECT_EQ(errno, EAGAIN) << "the host's queue is not full";
        return queued;
      }
      queued.push_back(std::move(connection));
    }
    ADD_FAILURE() << "the host's queue never filled";
    return queued;
  }

  // A later start is served again, and the one before it was acted on at most once.
  void expect_served_after(HostProgram& host, const std::string& earlier_link) {
    const pid_t later = host.start({"quenlark://open/c"});
    EXPECT_EQ(host.wait_for_exit(later), 0);
    EXPECT_TRUE(host.wait_until([&] { return links_received(host, "quenlark://open/c") > 0; }))
        << host.record_text();
    EXPECT_LE(links_received(host, earlier_link), 1u) << host.record_text();
  }

  // Past its five seconds of forwarding a start ends; the rest is the program's own start-up on a
  // loaded machine. A start that waits without end takes the whole wait for a hang.
  static constexpr auto start_limit = hang_limit;
  static constexpr auto ends_within = 30s;

  HostProgram host_{json::array({{{"page", {{{"listen", "quenlark://deep-link"}}}}}})};
  pid_t first_ = 0;
  pid_t thread_ = 0;
};

// With the host unable to make a descriptor, a later start is still served, and its connection
// costs the host's instance thread no processor time, neither while it waits nor once it is gone.
TEST_F(HostInstance, WithEveryDescriptorInUseTheInstanceThreadDoesNotSpin) {
  const auto before = instance_usage();
  ASSERT_TRUE(before);
  std::optional<int> status;
  auto took = Clock::duration::max();
  {
    const HostDescriptorsAllInUse all_in_use(first_);
    const auto started = Clock::now();
    const pid_t second = host_.start({"quenlark://open/b"});
    status = host_.wait_for_exit(second, start_limit);
    took = Clock::now() - started;
    // Once the start has gone, as when it has given up: its connection may still be queued.
    std::this_thread::sleep_for(1s);
  }
  const auto after = instance_usage();
  ASSERT_TRUE(after) << "the host ended";
  EXPECT_LT(after->cpu - before->cpu, 500ms) << "the instance thread spun";
  ASSERT_TRUE(status) << "the second start still waits";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, ends_within);
  expect_served_after(host_, "quenlark://open/b");
}

// A host stopped by SIGSTOP takes no connection; a later start that finds the host's queue full
// gives up within its deadline, and once the host goes on, the next start is served.
TEST_F(HostInstance, ASecondStartToAStoppedHostEndsWithinItsDeadline) {
  ASSERT_EQ(::kill(first_, SIGSTOP), 0);
  const std::vector<FileDescriptor> queued = fill_queue(host_);
  const auto started = Clock::now();
  const pid_t second = host_.start({"quenlark://open/b"});
  const auto status = host_.wait_for_exit(second, start_limit);
  const auto took = Clock::now() - started;
  ::kill(first_, SIGCONT);

  ASSERT_TRUE(status) << "the second start still waits";
  EXPECT_NE(*status, 0) << "no host took the launch";
  EXPECT_LT(took, ends_within);
  expect_served_after(host_, "quenlark://open/b");
}

// A host stopped by SIGSTOP past a later start's deadline: the start's launch waits in the host's
// queue, and the start reports that it was not taken. Once the host goes on, its page must not get
// that link after all, where a user who tried again would get it twice.
TEST_F(HostInstance, ALinkWhoseStartGaveUpOnTheStoppedHostNeverReachesThePage) {
  ASSERT_EQ(::kill(first_, SIGSTOP), 0);
  const pid_t second = host_.start({"quenlark://open/b"});
  const auto status = host_.wait_for_exit(second, start_limit);
  ::kill(first_, SIGCONT);

  ASSERT_TRUE(status) << "the second start still waits";
  EXPECT_EQ(*status, 101) << "the stopped host cannot have taken the launch";
  // The start made now queues behind the given-up one, so its link comes after that one would.
  expect_served_after(host_, "quenlark://open/b");
  EXPECT_EQ(links_received(host_, "quenlark://open/b"), 0u) << host_.record_text();
}

TEST_F(HostInstance, AnIdleInstanceThreadDoesNotWakeOnATimer) {
  const auto before = instance_usage();
  std::this_thread::sleep_for(2s);
  const auto after = instance_usage();
  ASSERT_TRUE(before && after);
  EXPECT_LE(after->sleeps - before->sleeps, 2) << "the idle instance thread woke";
}

}  // namespace
}  // namespace quenlark::test
