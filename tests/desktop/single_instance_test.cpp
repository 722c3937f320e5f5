#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <thread>

#include "app/setup_hook.h"
#include "core/files.h"
#include "shared/app_settings.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"
#include "host_program.h"

extern char** environ;

namespace quenlark::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(DesktopFixture, ALaterStartBringsTheRunningHostForward) {
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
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
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(1));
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

TEST_F(ProgramStart, ASecondStartExitsZeroWithinASecond) {
  const pid_t first = start_program();
  ASSERT_TRUE(host_is_up());

  // Loading the program's libraries alone can take seconds while the other window tests load
  // the machine, so the quickest of three starts is held to the second; each must exit 0.
  auto quickest = Clock::duration::max();
  int status = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto started = Clock::now();
    const pid_t second = start_program();
    ASSERT_EQ(waitpid(second, &status, 0), second);
    quickest = std::min(quickest, Clock::now() - started);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_LT(quickest, std::chrono::seconds(1));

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

  // A connection of the same user to the running host that sends nothing, as a hung start would.
  FileDescriptor silent_connection(const HostProgram& host) const {
    FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, instance_socket(host).c_str(), sizeof address.sun_path - 1);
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
// its link is kept until the host is ready, and is the current one after the first start's own.
TEST_F(SecondStart, ALinkHandedOverWhileTheFirstStartsIsCurrentOnceTheWorkspaceIsUp) {
  HostProgram host(json::array({{{"page", {{{"command", "plugin:deep-link|get_current"}}}}}}));
  const auto started = Clock::now();
  host.start({"quenlark://open/a"});
  // The second start must find the first holding the instance, not become the host itself.
  ASSERT_TRUE(host.wait_until([&] { return std::filesystem::exists(instance_socket(host)); }, 20s));
  std::this_thread::sleep_until(started + std::chrono::milliseconds(200));
  const pid_t second = host.start({"quenlark://open/b"});
  EXPECT_EQ(host.wait_for_exit(second), 0);

  const auto current = host.wait_for_report("command", "plugin:deep-link|get_current");
  ASSERT_TRUE(current) << host.record_text();
  EXPECT_EQ(current->value, json::array({"quenlark://open/b"})) << current->error;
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
  ASSERT_TRUE(host.wait_until([&] { return links_received(host, "quenlark://open/b") > 0; }, 20s))
      << host.record_text();

  // Whatever the host would still act on comes before a start made once the host has let the
  // silent connections go.
  for (const FileDescriptor& connection : silent) {
    pollfd closed{connection.get(), POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(::poll(&closed, 1, 5000) == 1 && ::recv(connection.get(), &byte, 1, 0) == 0);
  }
  const pid_t third = host.start({"quenlark://open/c"});
  EXPECT_EQ(host.wait_for_exit(third), 0);
  ASSERT_TRUE(host.wait_until([&] { return links_received(host, "quenlark://open/c") > 0; }, 20s))
      << host.record_text();
  EXPECT_EQ(links_received(host, "quenlark://open/b"), 1u) << host.record_text();
}

}  // namespace
}  // namespace quenlark::test
