// The program itself, killed outright together with both of its job's helpers, as a tool that
// kills every process of a name does: what the runtime started lives on in the job's cgroup until
// the next start of the same user ends it and removes the cgroup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../platform/process_test_support.h"
#include "display_link.h"
#include "host_program.h"
#include "platform/posix/process_containment.h"

namespace quenlark::test {
namespace {

using Clock = std::chrono::steady_clock;

// The job cgroup (v2) `pid` lives in, as a path under `parent`; empty when it is in none.
std::filesystem::path job_cgroup_of(pid_t pid, const std::filesystem::path& parent) {
  std::ifstream membership("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(membership, line);)
    if (line.rfind("0::", 0) == 0 && line.find("/quenlark-job-") != std::string::npos)
      return parent / std::filesystem::path(line.substr(3)).filename();
  return {};
}

// Every value of `key` the stand-in recorded: each runtime as "pid", each process it started as
// "grandchild".
std::vector<pid_t> recorded(const HostProgram& host, const char* key) {
  std::vector<pid_t> found;
  for (const json& entry : host.records())
    if (entry.contains(key)) found.push_back(entry[key].get<pid_t>());
  return found;
}

// Two cgroups side by side for two launches of one user, as a user's service manager gives each
// launch from a menu or a terminal a scope of its own, in a tree the user owns below a cgroup the
// user does not: the part of the tree a user's start looks through ends there, as it ends at a
// user's service manager. Other tests' starts of this user, running beside this one, then leave
// the killed host's job to this test's own next start. Ended and removed with whatever is left in
// them when the test ends.
class SiblingLaunches {
 public:
  explicit SiblingLaunches(const std::filesystem::path& parent)
      : root_(parent / ("quenlark-launches-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(user_tree());
    for (const auto& launch : {first(), next()}) std::filesystem::create_directories(launch);
    constexpr uid_t kNobody = 65534;
    EXPECT_EQ(::chown(root_.c_str(), kNobody, kNobody), 0) << "the cgroup above the user's could not be given away";
  }
  ~SiblingLaunches() {
    for (const auto& launch : {first(), next()}) std::ofstream(launch / "cgroup.kill") << "1";
    remove_cgroup_tree(root_, Clock::now() + hang_limit, 20ms);
  }
  SiblingLaunches(const SiblingLaunches&) = delete;
  SiblingLaunches& operator=(const SiblingLaunches&) = delete;

  std::filesystem::path first() const { return user_tree() / "launch-a"; }
  std::filesystem::path next() const { return user_tree() / "launch-b"; }

 private:
  std::filesystem::path user_tree() const { return root_ / "user"; }

  std::filesystem::path root_;
};

// What a host killed with both of its job's helpers left: its runtime's job cgroup and the two
// processes the runtime started in it, one in its group and one in a session of its own.
struct KilledHostsJob {
  std::filesystem::path job;
  std::vector<pid_t> grandchildren;
};

// The host started by `start_first` in `parent`, killed outright with both of its job's helpers
// once its workspace page has run; nothing of the host is left to end its job.
void kill_the_host_with_its_helpers(HostProgram& host, const std::filesystem::path& parent,
                                    const std::function<pid_t()>& start_first, KilledHostsJob& left) {
  const pid_t first = start_first();
  std::vector<pid_t>& grandchildren = left.grandchildren;
  ASSERT_TRUE(host.wait_until([&] { return (grandchildren = recorded(host, "grandchild")).size() == 2; }))
      << host.record_text();
  ASSERT_TRUE(host.wait_for_report("done", "")) << host.record_text();
  const pid_t runtime = recorded(host, "pid").at(0);
  const pid_t reaper = parent_of(runtime);
  const pid_t guard = parent_of(reaper);
  const std::filesystem::path& job = left.job = job_cgroup_of(grandchildren[1], parent);
  ASSERT_FALSE(job.empty()) << "the runtime's job is no cgroup";

  // Stopped first, so that none of the three sees another end before it is killed itself.
  for (const pid_t pid : {first, reaper, guard}) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  for (const pid_t pid : {first, reaper, guard}) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(host.wait_for_exit(first));
  EXPECT_TRUE(process_ends_within(guard, hang_limit));
  // Nothing of the host is left to end them.
  std::this_thread::sleep_for(500ms);
  for (const pid_t grandchild : grandchildren) ASSERT_FALSE(process_ended(grandchild)) << grandchild;
  ASSERT_TRUE(std::filesystem::exists(job));
}

// The host started by `start_first`, killed outright with both of its job's helpers; then the
// next start by `start_next` ends what the runtime had started, before it starts a runtime of its
// own, however long it takes to load on a busy machine: they and their cgroup are gone within a
// second of that runtime's start.
void expect_the_next_start_ends_the_killed_hosts_job(HostProgram& host, const std::filesystem::path& parent,
                                                     const std::function<pid_t()>& start_first,
                                                     const std::function<void()>& start_next) {
  KilledHostsJob left;
  ASSERT_NO_FATAL_FAILURE(kill_the_host_with_its_helpers(host, parent, start_first, left));
  const auto& [job, grandchildren] = left;

  start_next();
  ASSERT_TRUE(host.wait_until([&] { return recorded(host, "pid").size() == 2; })) << host.record_text();
  const auto runtime_started = Clock::now();
  for (const pid_t grandchild : grandchildren) {
    EXPECT_TRUE(process_ends_within(grandchild, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    runtime_started + 1s - Clock::now())))
        << grandchild << " outlived the next start's runtime's start by a second";
  }
  while (std::filesystem::exists(job) && Clock::now() < runtime_started + 1s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists(job)) << "the ended host's job cgroup is still there";
}

json killed_host_launches() {
  return json::array({{{"grandchildren", {"group", "session"}}, {"read_stdin", false}}, json::object()});
}

// The host started in the first of two launches' cgroups and killed with its helpers; the next
// start made in the cgroup `next_launch` gives.
void kill_the_host_and_start_again_in(std::filesystem::path (SiblingLaunches::*next_launch)() const) {
  const auto parent = platform::writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  const SiblingLaunches launches(*parent);
  HostProgram host(killed_host_launches());
  expect_the_next_start_ends_the_killed_hosts_job(
      host, launches.first(), [&] { return host.start_in_cgroup(launches.first()); },
      [&] { host.start_in_cgroup((launches.*next_launch)()); });
}

TEST(AbandonedJob, TheNextStartEndsWhatAHostKilledWithItsHelpersLeftInItsCgroup) {
  kill_the_host_and_start_again_in(&SiblingLaunches::first);
}

// The killed host was launched in one cgroup and the next start in another beside it, as two
// launches of one user from a menu or a terminal are: the job lies under the killed host's own
// cgroup, not under the next start's.
TEST(AbandonedJob, TheNextStartLaunchedBesideTheKilledHostEndsItsJobToo) {
  kill_the_host_and_start_again_in(&SiblingLaunches::next);
}

// Whether anything still runs in the cgroup `cgroup`, or below it.
bool populated(const std::filesystem::path& cgroup) {
  std::ifstream events(cgroup / "cgroup.events");
  for (std::string line; std::getline(events, line);)
    if (line == "populated 0") return false;
  return true;
}

// How the program that a start made from inside a killed host's job opened ends: its window
// closed from its workspace page (the pages save, the runtime stops, exit code 0), or killed
// outright alone, its own job's helpers left running.
enum class OpenedProgramEnd { quits, killed };

// Where in a killed host's job a start is made, and how the program it opened ends.
struct StartInsideTheJob {
  const char* name;
  const char* below_job;  // a cgroup the job's processes made below it; empty: the job's own cgroup
  OpenedProgramEnd end;
};

// A shell or tool that the killed host's runtime started, still running in its job, starts the
// program again: the start runs as any start does and its window shows, and whatever is left of
// the killed host's job ends with the program it opened, however that ends, within a second.
void expect_a_start_inside_the_job_to_open_the_program_and_end_the_job_with_it(const StartInsideTheJob& c,
                                                                               const std::filesystem::path& parent,
                                                                               DisplayLink& display) {
  const SiblingLaunches launches(parent);
  json opened_launch = {{"read_stdin", false}};
  if (c.end == OpenedProgramEnd::quits)
    opened_launch = {{"page",
                      {{{"listen", "quenlark://close-requested"}},
                       {{"command", "plugin:window|close"}, {"delay_ms", 1000}}}}};
  HostProgram host(json::array({killed_host_launches()[0], opened_launch}));
  KilledHostsJob left;
  ASSERT_NO_FATAL_FAILURE(kill_the_host_with_its_helpers(
      host, launches.first(), [&] { return host.start_in_cgroup(launches.first()); }, left));

  std::filesystem::path place = left.job;
  if (*c.below_job != '\0') std::filesystem::create_directory(place /= c.below_job);
  const pid_t opened = host.start_in_cgroup(place);
  ASSERT_TRUE(host.wait_until([&] { return !display.shown_windows_of(opened).empty() || process_ended(opened); },
                              hang_limit, 10ms));
  ASSERT_FALSE(process_ended(opened)) << "the start ended with " << host.wait_for_exit(opened).value_or(-1)
                                      << " before its window showed";
  ASSERT_TRUE(host.wait_until([&] { return recorded(host, "pid").size() == 2; })) << host.record_text();

  if (c.end == OpenedProgramEnd::quits) {
    EXPECT_EQ(host.wait_for_exit(opened), 0) << host.record_text();
  } else {
    ASSERT_EQ(::kill(opened, SIGKILL), 0);
    ASSERT_TRUE(host.wait_for_exit(opened));
  }
  const auto program_ended = Clock::now();
  const auto second_after = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(program_ended + 1s - Clock::now());
  };
  for (const pid_t grandchild : left.grandchildren)
    EXPECT_TRUE(process_ends_within(grandchild, second_after()))
        << grandchild << " outlived the program the start opened by a second";
  while (populated(left.job) && Clock::now() < program_ended + 1s) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(populated(left.job)) << "a process of the killed host's job outlived the program by a second";
}

TEST(AbandonedJob, AStartFromInsideTheKilledHostsJobOpensTheProgramAndWhatIsLeftOfTheJobEndsWithIt) {
  const StartInsideTheJob cases[] = {
      {"from the job's own cgroup, the program quits", "", OpenedProgramEnd::quits},
      {"from a cgroup below the job, the program killed", "tool", OpenedProgramEnd::killed},
  };
  const auto parent = platform::writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  DisplayLink display;
  ASSERT_TRUE(display) << "no display";
  for (const StartInsideTheJob& c : cases) {
    SCOPED_TRACE(c.name);
    expect_a_start_inside_the_job_to_open_the_program_and_end_the_job_with_it(c, *parent, display);
  }
}

// Two hosts of one user at once, sharing one home, each with an instance folder of its own: the
// second one's start leaves the first one's job, and what runs in it, alone.
TEST(AbandonedJob, AStartLeavesTheJobOfAnotherRunningHostOfTheUserAlone) {
  const auto parent = platform::writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  HostProgram host(json::array({{{"grandchildren", {"group", "session"}}}, json::object()}));
  host.start();
  std::vector<pid_t> grandchildren;
  ASSERT_TRUE(host.wait_until([&] { return (grandchildren = recorded(host, "grandchild")).size() == 2; }))
      << host.record_text();
  const std::filesystem::path job = job_cgroup_of(grandchildren[1], *parent);
  ASSERT_FALSE(job.empty()) << "the runtime's job is no cgroup";

  const auto own_folder = host.home() / "run-second";
  std::filesystem::create_directories(own_folder);
  std::filesystem::permissions(own_folder, std::filesystem::perms::owner_all);
  host.start({}, {"XDG_RUNTIME_DIR=" + own_folder.string()});
  const auto first_job_ended = [&] {
    return process_ended(grandchildren[0]) || process_ended(grandchildren[1]) || !std::filesystem::exists(job);
  };
  ASSERT_TRUE(host.wait_until([&] { return recorded(host, "pid").size() == 2 || first_job_ended(); }))
      << host.record_text();
  for (const pid_t grandchild : grandchildren) EXPECT_FALSE(process_ended(grandchild)) << grandchild;
  EXPECT_TRUE(std::filesystem::exists(job));
}

}  // namespace
}  // namespace quenlark::test
