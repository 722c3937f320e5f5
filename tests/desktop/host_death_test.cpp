// The program itself with the stand-in runtime, ended outright: nothing the runtime started
// outlives it, and a job cgroup left behind by an earlier host goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/process_test_support.h"
#include "host_program.h"
#include "platform/posix/process_containment.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// The first value of `key` the stand-in recorded, once it has.
std::optional<pid_t> recorded(HostProgram& host, const char* key) {
  std::optional<pid_t> found;
  host.wait_until([&] {
    for (const json& entry : host.records())
      if (entry.contains(key)) found = entry[key].get<pid_t>();
    return found.has_value();
  });
  return found;
}

// Jobs of the host `host` under `parent`.
std::vector<std::filesystem::path> jobs_of(const std::filesystem::path& parent, pid_t host) {
  std::vector<std::filesystem::path> jobs;
  const std::string prefix = "quenlark-job-" + std::to_string(host) + "-";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error))
    if (entry.path().filename().string().starts_with(prefix)) jobs.push_back(entry.path());
  return jobs;
}

TEST(HostDeath, NothingTheRuntimeStartedOutlivesAHostKilledOutright) {
  HostProgram program(json::array({{{"grandchild", true}}}));
  const pid_t host = program.start();
  const auto runtime = recorded(program, "pid");
  const auto grandchild = recorded(program, "grandchild");
  ASSERT_TRUE(runtime && grandchild) << program.record_text();
  ASSERT_FALSE(process_ended(*grandchild));

  // Left unreaped, so that its id cannot go to another process before the program ends it.
  ASSERT_EQ(::kill(host, SIGKILL), 0);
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

TEST(HostDeath, AStartRemovesTheEmptyJobCgroupOfAHostThatIsGone) {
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

  HostProgram program;
  program.start();
  ASSERT_TRUE(recorded(program, "pid")) << program.record_text();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  ::rmdir(live.c_str());
  ::rmdir(stale.c_str());
}

}  // namespace
}  // namespace quenlark::test
