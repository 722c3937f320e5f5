// The start of a child under its job reaper, and what the child inherits, on real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "fake/containment_place.h"
#include "fake/temporary_tree.h"
#include "fake/unrunnable_programs.h"
#include "platform/posix/child_launch.h"
#include "process_test_support.h"

namespace quenlark::platform {
namespace {

using namespace std::chrono_literals;
using test::events_until_closed;

// The field of /proc/<pid>/stat after the name: its state, then its parent.
struct ProcessState {
  char state = 0;
  pid_t parent = 0;
};

std::optional<ProcessState> state_of(pid_t pid) {
  const std::string text = test::process_stat_text(pid);
  const auto after_name = text.rfind(')');
  if (after_name == std::string::npos) return std::nullopt;
  ProcessState state;
  if (std::sscanf(text.c_str() + after_name + 1, " %c %d", &state.state, &state.parent) != 2) return std::nullopt;
  return state;
}

// A stopped process of this program's that runs `program`, once there is one.
std::optional<pid_t> wait_for_stopped_child(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path() / "exe", error) != program) continue;
      const auto state = state_of(pid);
      if (state && state->parent == ::getpid() && state->state == 'T') return pid;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A child that leaves a mark when it runs at all.
SpawnRequest marking(const std::filesystem::path& mark) {
  return test::shell_script("echo ran > \"$1\"; exec sleep 30", {mark.string()});
}

TEST(JobReaperTest, AReaperKilledAtItsEarliestMomentFailsTheStartAndNoChildRuns) {
  const fake::TemporaryTree tree;
  PosixProcessShell shell(1s, ContainmentPlace{std::nullopt, QUENLARK_HELD_JOB_REAPER});
  auto started = std::async(std::launch::async, [&] { return shell.spawn_contained(marking(tree / "mark")); });
  const auto reaper = wait_for_stopped_child(QUENLARK_HELD_JOB_REAPER, 10s);
  ASSERT_TRUE(reaper) << "the reaper never stopped at its start";
  ASSERT_EQ(::kill(*reaper, SIGKILL), 0);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  auto spawned = started.get();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().sentence, kBoundaryNotSecured);
  ASSERT_TRUE(spawned.error().containment);
  EXPECT_EQ(spawned.error().containment->part, "job_reaper");
  EXPECT_EQ(spawned.error().containment->reason, "ended_at_start");
  EXPECT_EQ(spawned.error().containment->signal, SIGKILL);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(tree / "mark"));
}

// Each a reaper beside the host that cannot run; the host says so and starts nothing.
TEST(JobReaperTest, AReaperThatCannotRunIsNamedAndNoChildStarts) {
  const fake::TemporaryTree tree;
  const auto not_executable = tree.file("not-executable", "");
  std::filesystem::copy_file(QUENLARK_JOB_REAPER, not_executable, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  test::write_unrunnable_program(tree / "script", test::Unrunnable::script);
  test::write_unrunnable_program(tree / "other-machine", test::Unrunnable::other_machine);
  const auto ends_at_once = tree / "ends-at-once";
  std::filesystem::copy_file("/bin/false", ends_at_once);
  const auto ends_well_at_once = tree / "ends-well-at-once";
  std::filesystem::copy_file("/bin/true", ends_well_at_once);
  std::filesystem::create_directories(tree / "a-directory");
  struct Case {
    const char* name;
    std::filesystem::path reaper;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", tree / "missing", "missing"},
      {"not executable", not_executable, "not_executable"},
      {"a directory", tree / "a-directory", "not_a_file"},
      {"a script", tree / "script", "not_a_program"},
      {"a program for another machine", tree / "other-machine", "not_a_program"},
      {"a program that ends at once", ends_at_once, "ended_at_start"},
      {"a program that ends well at once, before it reports a child", ends_well_at_once, "ended_before_its_child"},
  };
  for (const auto& c : cases) {
    const auto mark = tree / (std::string("mark-") + c.reason);
    // Root may run what has no execute bit; the check is the host's own all the same.
    PosixProcessShell shell(1s, ContainmentPlace{std::nullopt, c.reaper});
    const auto started = std::chrono::steady_clock::now();
    auto spawned = shell.spawn_contained(marking(mark));
    // Each is known at once; none waits for an answer that cannot come.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error().sentence, kBoundaryNotSecured) << c.name;
    ASSERT_TRUE(spawned.error().containment) << c.name;
    EXPECT_EQ(spawned.error().containment->reason, c.reason) << c.name;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(mark)) << c.name;
  }
}

// A reaper that the system lets start no child (a process limit) says why, and is named with it.
TEST(JobReaperTest, AReaperThatCannotForkItsChildIsNamedWithTheSystemsError) {
  const fake::TemporaryTree tree;
  PosixProcessShell shell(1s, ContainmentPlace{std::nullopt, QUENLARK_FORKLESS_JOB_REAPER});
  const auto started = std::chrono::steady_clock::now();
  auto spawned = shell.spawn_contained(marking(tree / "mark"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().sentence, kBoundaryNotSecured);
  ASSERT_TRUE(spawned.error().containment);
  EXPECT_EQ(spawned.error().containment->part, "job_reaper");
  EXPECT_EQ(spawned.error().containment->reason, "ended_before_its_child");
  EXPECT_EQ(spawned.error().containment->os_error, EAGAIN);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(tree / "mark"));
}

std::string status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(name + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "(none)";
}

std::set<int> open_descriptors(pid_t pid) {
  std::set<int> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    descriptors.insert(std::stoi(entry.path().filename().string()));
  return descriptors;
}

// Whether `pid` has reached a sleep of its own within `limit`: the kernel names where it waits.
bool sleeps_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string waits_in;
    std::ifstream("/proc/" + std::to_string(pid) + "/wchan") >> waits_in;
    if (waits_in.find("nanosleep") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The host blocks, ignores and catches signals of its own and holds a descriptor without
// close-on-exec, as libraries leave them; none of it reaches the child, started from its file.
TEST(JobReaperTest, TheChildStartsWithItsStreamsOnlyAndEverySignalAtItsDefault) {
  const FileDescriptor leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked.valid());
  sigset_t blocked, kept;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &kept);
  struct sigaction caught {}, ignored {}, kept_hup {}, kept_usr2 {};
  caught.sa_handler = [](int) {};
  ignored.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &caught, &kept_hup);
  ::sigaction(SIGUSR2, &ignored, &kept_usr2);

  const std::filesystem::path reapers[] = {QUENLARK_JOB_REAPER, ""};
  for (const auto& reaper : reapers) {
    const std::string name = reaper.empty() ? "without a reaper" : "under its reaper";
    auto file = open_file("/bin/sleep", O_RDONLY);
    ASSERT_TRUE(file) << file.error();
    SpawnRequest request{"/bin/sleep", {"30"}, {}, std::make_shared<const FileDescriptor>(std::move(*file))};
    PosixProcessShell shell(1s, ContainmentPlace{std::nullopt, reaper});
    auto spawned = shell.spawn(request);
    ASSERT_TRUE(spawned) << name << ": " << spawned.error();
    const auto pid = static_cast<pid_t>(spawned->child->pid());
    // The program opens files of its own as it starts (its libraries, its locale) and closes them
    // again; once it sleeps, what is left open is what it inherited.
    ASSERT_TRUE(sleeps_within(pid, 10s)) << name;
    for (const char* field : {"SigBlk", "SigIgn", "SigCgt"})
      EXPECT_EQ(test::signal_mask(status_field(pid, field)), 0u) << name << ": " << field << " "
                                                                  << status_field(pid, field);
    EXPECT_EQ(open_descriptors(pid), (std::set<int>{0, 1, 2})) << name;
    EXPECT_TRUE(spawned->child->kill()) << name;
  }

  ::sigaction(SIGHUP, &kept_hup, nullptr);
  ::sigaction(SIGUSR2, &kept_usr2, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

// A reaper held still (as a debugger holds it) cannot report its child's end; the host learns
// of it all the same, once.
TEST(JobReaperTest, AStoppedReaperDoesNotHideTheEndOfItsChild) {
  PosixProcessShell shell(1s, fake::containment_place());
  auto spawned = shell.spawn_contained(test::shell_script("read go; exit 3"));
  ASSERT_TRUE(spawned) << spawned.error().sentence;
  auto job = shell.contain(*spawned->child);
  ASSERT_TRUE(job) << job.error();
  const auto child = static_cast<pid_t>(spawned->child->pid());
  const auto reaper = state_of(child);
  ASSERT_TRUE(reaper);
  ASSERT_EQ(::kill(reaper->parent, SIGSTOP), 0);
  ASSERT_TRUE(spawned->child->write_stdin("go\n"));
  const auto events = events_until_closed(*spawned->events, 10s);
  ::kill(reaper->parent, SIGCONT);
  int ends = 0;
  for (const auto& event : events) ends += event.kind == ProcessEventKind::terminated;
  EXPECT_EQ(ends, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ProcessEventKind::terminated);
}

}  // namespace
}  // namespace quenlark::platform
