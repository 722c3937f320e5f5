#include "platform/posix/process_containment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fake/containment_place.h"
#include "process_test_support.h"

namespace quenlark::platform {
namespace {

using namespace std::chrono_literals;
using test::events_until_closed;
using test::first_line;
using test::process_ends_within;
using test::shell_script;

// The runtime starts its descendant only once it is contained, as a real runtime would; the
// descendant stays in the runtime's process group, or leaves it for a session of its own. It
// sleeps past the hang limit, so that one left running is never taken for one that was ended.
struct Descendant {
  const char* name;
  const char* script;
};
const Descendant kDescendants[] = {
    {"descendant in the group", "read go; sleep 600 & echo $!; wait"},
    {"descendant in a session of its own", "read go; setsid sh -c 'echo $$; exec sleep 600' & wait"},
};

struct Place {
  const char* name;
  ContainmentPlace place;
};

// The process group always; the cgroup where this machine lets the host make one.
std::vector<Place> places_here() {
  std::vector<Place> places{{"process group", fake::containment_place()}};
  if (auto parent = writable_cgroup_parent()) places.push_back({"cgroup", fake::containment_place(parent)});
  return places;
}

struct Contained {
  SpawnedProcess spawned;
  std::unique_ptr<ProcessJob> job;
  pid_t descendant = -1;
};

Contained contain_with_descendant(PosixProcessShell& shell, const char* script) {
  auto spawned = shell.spawn(shell_script(script));
  EXPECT_TRUE(spawned) << spawned.error();
  auto job = shell.contain(*spawned->child);
  EXPECT_TRUE(job) << job.error();
  EXPECT_TRUE(spawned->child->write_stdin("go\n"));
  const auto descendant = static_cast<pid_t>(std::stoi(first_line(*spawned->events)));
  return {std::move(*spawned), std::move(*job), descendant};
}

TEST(ProcessContainmentTest, TerminateEndsTheChildAndItsDescendants) {
  for (const auto& [name, place] : places_here())
    for (const auto& descendant : kDescendants) {
      SCOPED_TRACE(std::string(name) + ", " + descendant.name);
      PosixProcessShell shell(1s, place);
      auto contained = contain_with_descendant(shell, descendant.script);
      EXPECT_TRUE(contained.job->terminate());
      EXPECT_TRUE(process_ends_within(contained.descendant, 5s));
      const auto events = events_until_closed(*contained.spawned.events);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().signal, SIGKILL);
    }
}

TEST(ProcessContainmentTest, DroppingTheJobEndsWhatStillRunsInIt) {
  for (const auto& [name, place] : places_here())
    for (const auto& descendant : kDescendants) {
      SCOPED_TRACE(std::string(name) + ", " + descendant.name);
      PosixProcessShell shell(1s, place);
      auto contained = contain_with_descendant(shell, descendant.script);
      contained.job.reset();
      EXPECT_TRUE(process_ends_within(contained.descendant, 5s));
    }
}

// The child has ended; what it left behind ends with its job.
TEST(ProcessContainmentTest, WhatTheChildLeftBehindEndsWithTheJob) {
  for (const auto& [name, place] : places_here())
    for (const auto& descendant : kDescendants) {
      SCOPED_TRACE(std::string(name) + ", " + descendant.name);
      PosixProcessShell shell(1s, place);
      auto contained = contain_with_descendant(shell, descendant.script);
      ASSERT_TRUE(contained.spawned.child->kill());
      const auto events = events_until_closed(*contained.spawned.events);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().signal, SIGKILL);
      EXPECT_FALSE(test::process_ended(contained.descendant));
      contained.job.reset();
      EXPECT_TRUE(process_ends_within(contained.descendant, 5s));
    }
}

TEST(ProcessContainmentTest, ReleasedCgroupIsRemoved) {
  const auto parent = writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  PosixProcessShell shell(1s, fake::containment_place(parent));
  auto contained = contain_with_descendant(shell, kDescendants[0].script);
  std::ifstream membership("/proc/" + std::to_string(contained.descendant) + "/cgroup");
  std::string line;
  while (std::getline(membership, line) && line.rfind("0::", 0) != 0) {
  }
  const auto job = std::filesystem::path(line.substr(3)).filename();
  ASSERT_EQ(job.string().rfind("quenlark-job-", 0), 0u) << line;
  EXPECT_TRUE(std::filesystem::exists(*parent / job));
  contained.job.reset();
  EXPECT_FALSE(std::filesystem::exists(*parent / job));
}

TEST(ProcessContainmentTest, ADescendantEndsWhenItsHostIsKilledOutright) {
  // The host's tie to its child ends the child; only the reaper can end what the child started.
  std::vector<std::pair<const char*, const char*>> places{{"process group", "--contain=group"}};
  if (writable_cgroup_parent()) places.emplace_back("cgroup", "--contain=cgroup");
  const std::pair<const char*, const char*> descendants[] = {
      {"in the group", "sleep 30 & echo $! > \"$0\"; wait"},
      {"in a session of its own", "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" & wait"},
  };
  int round = 0;
  for (const auto& [name, option] : places)
    for (const auto& [descendant_name, script] : descendants) {
      SCOPED_TRACE(std::string(name) + ", descendant " + descendant_name);
      const auto told = std::filesystem::temp_directory_path() /
                        ("quenlark-descendant-" + std::to_string(::getpid()) + "-" + std::to_string(++round));
      std::filesystem::remove(told);
      PosixProcessShell outside(1s, fake::containment_place());
      auto host = outside.spawn(SpawnRequest{QUENLARK_SHELL_HOST, {option, "/bin/sh", "-c", script, told.string()}, {}});
      ASSERT_TRUE(host) << host.error();
      ASSERT_FALSE(first_line(*host->events).empty());
      pid_t descendant = 0;
      for (int tries = 0; tries < 500 && descendant == 0; ++tries) {
        std::ifstream(told) >> descendant;
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_NE(descendant, 0);
      ASSERT_FALSE(test::process_ended(descendant));
      ASSERT_TRUE(host->child->kill());
      EXPECT_TRUE(process_ends_within(descendant, 2s));
      std::filesystem::remove(told);
    }
}

TEST(ProcessContainmentTest, FailedContainmentKillsTheChildAndLeavesNoJobBehind) {
  const auto plain_directory =
      std::filesystem::temp_directory_path() / ("quenlark-not-a-cgroup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(plain_directory);
  struct Case {
    const char* name;
    ContainmentPlace place;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no such cgroup parent", fake::containment_place(plain_directory / "missing"), kBoundaryNotCreated},
      {"a parent that is no cgroup", fake::containment_place(plain_directory), kBoundaryNotSecured},
      {"a reaper that cannot start", {std::nullopt, plain_directory / "no-reaper"}, kBoundaryNotSecured},
  };
  for (const auto& c : cases) {
    PosixProcessShell shell(1s, c.place);
    auto spawned = shell.spawn(shell_script("exec sleep 30"));
    ASSERT_TRUE(spawned);
    auto job = shell.contain(*spawned->child);
    ASSERT_FALSE(job) << c.name;
    EXPECT_EQ(job.error(), c.error) << c.name;
    const auto events = events_until_closed(*spawned->events);
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().signal, SIGKILL) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(plain_directory)) << c.name;
  }
  std::filesystem::remove_all(plain_directory);
}

// A runtime that ended before it could be contained has ended, like any other: its end comes
// as the last event, and its job holds nothing.
TEST(ProcessContainmentTest, AChildThatHasEndedIsContainedAndItsEndComesAsAnyOther) {
  for (const auto& [name, place] : places_here()) {
    PosixProcessShell shell(1s, place);
    auto spawned = shell.spawn(shell_script("exit 4"));
    ASSERT_TRUE(spawned);
    const auto events = events_until_closed(*spawned->events);
    auto job = shell.contain(*spawned->child);
    ASSERT_TRUE(job) << name << ": " << job.error();
    EXPECT_TRUE((*job)->terminate()) << name;
    ASSERT_FALSE(events.empty()) << name;
    EXPECT_EQ(events.back().exit_code, 4) << name;
  }
}

TEST(ProcessContainmentTest, AChildWhoseHandleWasGivenUpCannotBeInspected) {
  for (const auto& [name, place] : places_here()) {
    PosixProcessShell shell(1s, place);
    auto spawned = shell.spawn(shell_script("exec sleep 30"));
    ASSERT_TRUE(spawned);
    ASSERT_TRUE(spawned->child->kill());
    auto job = shell.contain(*spawned->child);
    ASSERT_FALSE(job) << name;
    EXPECT_EQ(job.error(), kProcessNotInspected) << name;
  }
}

// Only a hang takes this long.
constexpr auto kHang = 120s;

// The cgroup (v2) `pid` lives in.
std::string cgroup_of(pid_t pid) {
  std::ifstream membership("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(membership, line);)
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return {};
}

// The child forks before it does anything else, and its containment has not begun: the child,
// and what it started, are in the job all the same, since the child entered it before it ran.
TEST(ProcessContainmentTest, WhatTheChildStartsAtItsFirstInstructionIsInItsJobBeforeItsContainment) {
  const auto parent = writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  PosixProcessShell shell(1s, fake::containment_place(parent));
  auto spawned = shell.spawn(shell_script("sleep 600 & echo $!; wait"));
  ASSERT_TRUE(spawned) << spawned.error();
  const auto descendant = static_cast<pid_t>(std::stoi(first_line(*spawned->events)));
  const auto child = static_cast<pid_t>(spawned->child->pid());
  EXPECT_NE(cgroup_of(child).find("/quenlark-job-"), std::string::npos) << cgroup_of(child);
  EXPECT_EQ(cgroup_of(descendant), cgroup_of(child));
  auto job = shell.contain(*spawned->child);
  ASSERT_TRUE(job) << job.error();
  EXPECT_TRUE((*job)->terminate());
  EXPECT_TRUE(process_ends_within(descendant, kHang));
}

// The child has started its descendants, and one of the host's helpers is killed outright: the
// reaper (the child's parent) or its guard (the reaper's parent). The child and its descendants end
// while the host runs on and holds the job, in its group or in a session of its own alike.
TEST(ProcessContainmentTest, KillingEitherHelperOutrightEndsTheChildAndEveryDescendant) {
  const std::pair<const char*, int> helpers[] = {{"reaper", 1}, {"guard", 2}};
  for (const auto& [name, place] : places_here())
    for (const auto& [helper, generations] : helpers)
      for (const auto& descendant : kDescendants) {
        SCOPED_TRACE(std::string(name) + ", " + helper + " killed, " + descendant.name);
        PosixProcessShell shell(1s, place);
        auto contained = contain_with_descendant(shell, descendant.script);
        pid_t killed = static_cast<pid_t>(contained.spawned.child->pid());
        for (int up = 0; up < generations; ++up) killed = test::parent_of(killed);
        ASSERT_GT(killed, 1);
        ASSERT_EQ(::kill(killed, SIGKILL), 0);
        EXPECT_TRUE(process_ends_within(contained.descendant, kHang));
        const auto events = events_until_closed(*contained.spawned.events);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, ProcessEventKind::terminated);
      }
}

// The pid, as a child that has run writes it to `mark`; 0 while it has not.
pid_t marked_pid(const std::filesystem::path& mark) {
  pid_t pid = 0;
  std::ifstream(mark) >> pid;
  return pid;
}

// A reaper that sends one byte of its answer and goes on holding its child: the start fails at
// once, and the child, which ran, ends with the job that the host let go; in a cgroup, it was in
// the job from its start.
TEST(ProcessContainmentTest, AReaperThatSendsPartOfItsAnswerFailsTheStartAndLeavesNoChildRunning) {
  for (auto [name, place] : places_here()) {
    SCOPED_TRACE(name);
    place.reaper = QUENLARK_ANSWER_CUT_JOB_REAPER;
    place.reaper_answer_wait = kHang;
    const auto mark = std::filesystem::temp_directory_path() /
                      ("quenlark-cut-answer-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove(mark);
    PosixProcessShell shell(1s, place);
    auto started = std::async(std::launch::async, [&] {
      return shell.spawn_contained(test::shell_script("echo $$ > \"$1\"; exec sleep 600", {mark.string()}));
    });
    ASSERT_EQ(started.wait_for(kHang), std::future_status::ready);
    auto spawned = started.get();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().sentence, kBoundaryNotSecured);
    ASSERT_TRUE(spawned.error().containment);
    EXPECT_EQ(spawned.error().containment->reason, "cut_answer");
    // The child may have run before the reaper was let go; if it did, it ends.
    const pid_t child = marked_pid(mark);
    if (child != 0) {
      EXPECT_TRUE(process_ends_within(child, kHang));
    }
    std::filesystem::remove(mark);
  }
}

// A reaper held still (as a debugger holds it) fails the start once the answer wait is over; it
// is ended, and no child runs.
TEST(ProcessContainmentTest, AStoppedReaperFailsTheStartWithinTheAnswerWait) {
  for (auto [name, place] : places_here()) {
    SCOPED_TRACE(name);
    place.reaper = QUENLARK_HELD_JOB_REAPER;
    place.reaper_answer_wait = 300ms;
    const auto mark = std::filesystem::temp_directory_path() /
                      ("quenlark-held-reaper-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove(mark);
    PosixProcessShell shell(1s, place);
    auto started = std::async(std::launch::async, [&] {
      return shell.spawn_contained(test::shell_script("echo $$ > \"$1\"; exec sleep 30", {mark.string()}));
    });
    ASSERT_EQ(started.wait_for(kHang), std::future_status::ready);
    auto spawned = started.get();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().sentence, kBoundaryNotSecured);
    ASSERT_TRUE(spawned.error().containment);
    EXPECT_EQ(spawned.error().containment->reason, "no_answer");
    EXPECT_EQ(marked_pid(mark), 0);
    std::filesystem::remove(mark);
  }
}

}  // namespace
}  // namespace quenlark::platform
