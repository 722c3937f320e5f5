// The program itself with the stand-in runtime, ended outright: nothing the runtime started
// outlives it, and a job cgroup left behind by an earlier host goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/process_test_support.h"
#include "core/json.h"
#include "platform/posix/process_containment.h"

extern char** environ;

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

class HostDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("quenlark-host-death-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  }

  void TearDown() override {
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  // The program in a home of its own, its runtime told what to do by `launch`.
  pid_t start_host(const json& launch) {
    const auto script = root_ / "script.json";
    std::ofstream(script) << json{{"record", (root_ / "record.jsonl").string()}, {"launches", {launch}}}.dump();
    const std::string home = root_.string();
    std::vector<std::string> environment = {
        "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_RUNTIME_DIR=" + home + "/run", "QUENLARK_STAND_IN_SCRIPT=" + script.string()};
    for (const char* kept : {"DISPLAY", "XAUTHORITY", "PATH"})
      if (const char* value = getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = QUENLARK_DESKTOP_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&host_, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return host_;
  }

  void kill_host() {
    ASSERT_EQ(::kill(host_, SIGKILL), 0);
    ::waitpid(host_, nullptr, 0);
    host_ = -1;
  }

  // The first value of `key` the stand-in recorded, waited for.
  std::optional<pid_t> recorded(const char* key, std::chrono::seconds patience = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream file(root_ / "record.jsonl");
      for (std::string line; std::getline(file, line);) {
        const auto entry = json::parse(line, nullptr, false);
        if (entry.is_object() && entry.contains(key)) return entry[key].get<pid_t>();
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::filesystem::path root_;
  pid_t host_ = -1;
};

// Jobs of the host `host` under `parent`.
std::vector<std::filesystem::path> jobs_of(const std::filesystem::path& parent, pid_t host) {
  std::vector<std::filesystem::path> jobs;
  const std::string prefix = "quenlark-job-" + std::to_string(host) + "-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error))
    if (entry.path().filename().string().starts_with(prefix)) jobs.push_back(entry.path());
  return jobs;
}

TEST_F(HostDeath, NothingTheRuntimeStartedOutlivesAHostKilledOutright) {
  const pid_t host = start_host({{"grandchild", true}, {"batches", "ignore"}});
  const auto runtime = recorded("pid");
  const auto grandchild = recorded("grandchild");
  ASSERT_TRUE(runtime && grandchild);
  ASSERT_FALSE(process_ended(*grandchild));

  kill_host();
  EXPECT_TRUE(process_ends_within(*runtime, 2s));
  EXPECT_TRUE(process_ends_within(*grandchild, 2s));
  // Where the host contains its runtime in a cgroup, that goes too.
  if (const auto parent = platform::writable_cgroup_parent()) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!jobs_of(*parent, host).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(jobs_of(*parent, host).empty());
  }
}

TEST_F(HostDeath, AStartRemovesTheEmptyJobCgroupOfAHostThatIsGone) {
  const auto parent = platform::writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  // A host that has ended, and one that still runs: this test.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ::waitpid(gone, nullptr, 0);
  const auto stale = *parent / ("quenlark-job-" + std::to_string(gone) + "-0badf00d");
  const auto live = *parent / ("quenlark-job-" + std::to_string(getpid()) + "-0badf00d");
  ASSERT_EQ(::mkdir(stale.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(live.c_str(), 0755), 0);

  start_host({{"batches", "ignore"}});
  ASSERT_TRUE(recorded("pid"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  ::rmdir(live.c_str());
  ::rmdir(stale.c_str());
}

}  // namespace
}  // namespace quenlark::test
