// The program itself with the stand-in runtime, ended outright, or its own helper processes ended
// outright: nothing the runtime started outlives it, and a job cgroup left behind by an earlier
// host goes at the next start.
#include <gtest/gtest.h>
#include <signal.h>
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
#include "host_program.h"
#include "platform/posix/process_containment.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// Only a hang takes this long: the ends these tests wait for come in well under a second.
constexpr auto kHang = 120s;

// The first value of `key` the stand-in recorded, once it has; nothing as soon as the program
// `started` has ended without it, as one that could not start does.
std::optional<pid_t> recorded(HostProgram& host, pid_t started, const char* key) {
  std::optional<pid_t> found;
  host.wait_until([&] {
    for (const json& entry : host.records())
      if (entry.contains(key)) found = entry[key].get<pid_t>();
    return found.has_value() || process_ended(started);
  });
  return found;
}

// The cgroup (v2) `pid` lives in.
std::string cgroup_of(pid_t pid) {
  std::ifstream membership("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(membership, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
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

// How the program contains its runtime: in a cgroup where it can make one, else the process
// group; the job reaper ends the rest either way.
enum class Containment { cgroup, without_cgroup };

// Where the program can make cgroups, it is started without them in a mount namespace whose
// cgroup tree is read-only, which only root may make.
std::optional<pid_t> start_program(HostProgram& program, Containment containment) {
  const bool cgroups_here = platform::writable_cgroup_parent().has_value();
  if (containment == Containment::cgroup) {
    if (!cgroups_here) return std::nullopt;
    return program.start();
  }
  if (!cgroups_here) return program.start();
  if (::geteuid() != 0) return std::nullopt;
  return program.start_without_cgroups();
}

TEST(HostDeath, NothingTheRuntimeStartedOutlivesAHostKilledOutright) {
  struct Case {
    const char* name;
    Containment containment;
    bool own_session;  // the runtime's descendant leaves its session and process group
  };
  const Case cases[] = {
      {"cgroup, descendant in the runtime's group", Containment::cgroup, false},
      {"cgroup, descendant in a session of its own", Containment::cgroup, true},
      {"no cgroup, descendant in the runtime's group", Containment::without_cgroup, false},
      {"no cgroup, descendant in a session of its own", Containment::without_cgroup, true},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostProgram program(json::array({{{"grandchild", true}, {"grandchild_session", c.own_session}}}));
    const auto host = start_program(program, c.containment);
    if (!host) continue;
    ++ran;
    const auto runtime = recorded(program, *host, "pid");
    const auto grandchild = recorded(program, *host, "grandchild");
    ASSERT_TRUE(runtime && grandchild) << program.record_text();
    ASSERT_FALSE(process_ended(*grandchild));
    EXPECT_EQ(::getpgid(*grandchild) != *runtime, c.own_session);
    // Once the workspace is up, the runtime has long been contained.
    ASSERT_TRUE(program.wait_for_report("done", "")) << program.record_text();
    EXPECT_EQ(cgroup_of(*runtime).find("/quenlark-job-") != std::string::npos, c.containment == Containment::cgroup)
        << cgroup_of(*runtime);

    // Left unreaped, so that its id cannot go to another process before the program ends it.
    ASSERT_EQ(::kill(*host, SIGKILL), 0);
    EXPECT_TRUE(process_ends_within(*runtime, kHang));
    EXPECT_TRUE(process_ends_within(*grandchild, kHang));
    // Where the host contained its runtime in a cgroup, that goes too.
    if (const auto parent = platform::writable_cgroup_parent()) {
      const auto deadline = std::chrono::steady_clock::now() + kHang;
      while (!jobs_of(*parent, *host).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(jobs_of(*parent, *host).empty());
    }
  }
  if (ran == 0) GTEST_SKIP() << "this machine lets the host make no cgroup, and the test cannot take them away";
}

// Every value of `key` the stand-in recorded (each runtime it ran as "pid", each process those
// started as "grandchild"), once there are `expected` of them or `limit` is over.
std::vector<pid_t> every_recorded(HostProgram& host, const char* key, std::size_t expected,
                                  std::chrono::milliseconds limit = hang_limit) {
  std::vector<pid_t> found;
  host.wait_until([&] {
    found.clear();
    for (const json& entry : host.records())
      if (entry.contains(key)) found.push_back(entry[key].get<pid_t>());
    return found.size() >= expected;
  }, limit);
  return found;
}

std::string program_name_of(pid_t pid) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename().string();
}

// The host's own helpers: the runtime's job reaper, its parent, and that one's parent, the guard.
enum class Helper { reaper, guard };
// How the host ends once its helper is gone: its window closed from the relaunched runtime's page
// (the pages save, the runtime stops, exit code 0), or kill -9.
enum class HostEnd { quits, killed };

// The runtime started one process in its group and one in a session of its own, each the moment it
// ran; then one of the host's helpers is killed outright. The runtime ends and comes back alone,
// and once the host has ended too, however it ends, neither runtime nor anything of the first
// one's is left.
TEST(HostDeath, NothingTheRuntimeStartedOutlivesAHelperOfTheHostKilledOutright) {
  struct Case {
    const char* name;
    Containment containment;
    Helper killed;
    HostEnd end;
  };
  const Case cases[] = {
      {"cgroup, reaper killed, host quits", Containment::cgroup, Helper::reaper, HostEnd::quits},
      {"cgroup, reaper killed, host killed", Containment::cgroup, Helper::reaper, HostEnd::killed},
      {"no cgroup, reaper killed, host quits", Containment::without_cgroup, Helper::reaper, HostEnd::quits},
      {"no cgroup, reaper killed, host killed", Containment::without_cgroup, Helper::reaper, HostEnd::killed},
      {"no cgroup, guard killed, host killed", Containment::without_cgroup, Helper::guard, HostEnd::killed},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json relaunched = json::object();
    if (c.end == HostEnd::quits)
      relaunched["page"] = {{{"listen", "quenlark://close-requested"}}, {{"command", "plugin:window|close"}, {"delay_ms", 300}}};
    else
      relaunched["read_stdin"] = false;  // so that only its job, not the end of its input, ends it
    HostProgram program(json::array({{{"grandchildren", {"group", "session"}}}, relaunched}));
    const auto host = start_program(program, c.containment);
    if (!host) continue;
    ++ran;
    const auto runtime = recorded(program, *host, "pid");
    const auto grandchildren = every_recorded(program, "grandchild", 2);
    ASSERT_TRUE(runtime) << program.record_text();
    ASSERT_EQ(grandchildren.size(), 2u) << program.record_text();
    for (const pid_t grandchild : grandchildren) {
      ASSERT_FALSE(process_ended(grandchild));
      // Started the moment the runtime ran, and in its job all the same.
      EXPECT_EQ(cgroup_of(grandchild).find("/quenlark-job-") != std::string::npos, c.containment == Containment::cgroup)
          << cgroup_of(grandchild);
    }
    EXPECT_NE(::getsid(grandchildren[0]), ::getsid(grandchildren[1]));

    const pid_t reaper = parent_of(*runtime);
    const pid_t guard = parent_of(reaper);
    ASSERT_EQ(program_name_of(reaper), "quenlark-job-reaper");
    ASSERT_EQ(program_name_of(guard), "quenlark-job-reaper");
    ASSERT_EQ(::kill(c.killed == Helper::reaper ? reaper : guard, SIGKILL), 0);
    // While the host runs, the runtime comes back, and what the first one started is gone.
    for (const pid_t grandchild : grandchildren) EXPECT_TRUE(process_ends_within(grandchild, kHang)) << grandchild;
    EXPECT_TRUE(process_ends_within(*runtime, kHang));
    const auto launches = every_recorded(program, "pid", 2, kHang);
    ASSERT_GE(launches.size(), 2u) << program.record_text();
    const pid_t relaunched_runtime = launches[1];
    EXPECT_EQ(every_recorded(program, "grandchild", 0).size(), 2u) << "the relaunched runtime started alone";

    if (c.end == HostEnd::quits) {
      EXPECT_EQ(program.wait_for_exit(*host, kHang), 0) << program.record_text();
    } else {
      ASSERT_EQ(::kill(*host, SIGKILL), 0);
    }
    // The runtime that came back ends with the host too.
    EXPECT_TRUE(process_ends_within(relaunched_runtime, kHang));
    for (const pid_t grandchild : grandchildren) EXPECT_TRUE(process_ended(grandchild)) << grandchild;
  }
  if (ran == 0) GTEST_SKIP() << "this machine lets the host make no cgroup, and the test cannot take them away";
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
  const pid_t host = program.start();
  ASSERT_TRUE(recorded(program, host, "pid")) << program.record_text();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  ::rmdir(live.c_str());
  ::rmdir(stale.c_str());
}

}  // namespace
}  // namespace quenlark::test
