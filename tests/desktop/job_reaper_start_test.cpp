// The program itself starts its runtime under its job reaper: a reaper that is missing or ended
// at its earliest moment is named in the diagnostics log, a stopped one does not hold back the
// relaunch, and the runtime inherits nothing of the host but its streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../platform/process_test_support.h"
#include "host_program.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// The program and the stand-in runtime laid out anew in a directory of their own, with the job
// reaper it is given beside them, or none.
class ProgramCopy {
 public:
  explicit ProgramCopy(std::optional<std::filesystem::path> reaper) {
    const auto built = std::filesystem::path(QUENLARK_DESKTOP_PROGRAM).parent_path();
    for (const char* part : {"quenlark-runtime", "quenlark-runtime-lib", "runtime"})
      std::filesystem::copy(built / part, tree_ / part, std::filesystem::copy_options::recursive);
    // A link would name the built program's directory as the program's own.
    std::filesystem::copy_file(QUENLARK_DESKTOP_PROGRAM, tree_ / "quenlark-desktop");
    if (reaper) std::filesystem::copy_file(*reaper, this->reaper());
  }
  std::string program() const { return (tree_ / "quenlark-desktop").string(); }
  std::filesystem::path reaper() const { return tree_ / "quenlark-job-reaper"; }

 private:
  fake::TemporaryTree tree_;
};

std::vector<json> runtime_containment_events(const HostProgram& host) {
  std::vector<json> events;
  std::ifstream log(host.diagnostics_log());
  for (std::string line; std::getline(log, line);) {
    const json event = json::parse(line, nullptr, false);
    if (event.is_object() && event.value("stage", "") == "containment" && event.value("kind", "") == "runtime")
      events.push_back(event);
  }
  return events;
}

std::vector<json> containment_faults(const HostProgram& host) {
  std::vector<json> faults;
  for (const json& event : runtime_containment_events(host)) faults.push_back(event["details"]);
  return faults;
}

std::vector<pid_t> runtime_launches(const HostProgram& host) {
  std::vector<pid_t> pids;
  for (const json& entry : host.records())
    if (entry.contains("pid")) pids.push_back(entry["pid"].get<pid_t>());
  return pids;
}

struct ProcessState {
  char state = 0;
  pid_t parent = 0;
};

std::optional<ProcessState> state_of(pid_t pid) {
  const std::string text = process_stat_text(pid);
  const auto after_name = text.rfind(')');
  ProcessState state;
  if (after_name == std::string::npos ||
      std::sscanf(text.c_str() + after_name + 1, " %c %d", &state.state, &state.parent) != 2)
    return std::nullopt;
  return state;
}

// A stopped child of `parent` that runs `program`, once there is one other than `besides`.
std::optional<pid_t> wait_for_stopped(const HostProgram& host, const std::filesystem::path& program, pid_t parent,
                                      pid_t besides = 0) {
  std::optional<pid_t> found;
  host.wait_until([&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::error_code unreadable;
      if (pid == besides || std::filesystem::read_symlink(entry.path() / "exe", unreadable) != program) continue;
      const auto state = state_of(pid);
      if (state && state->parent == parent && state->state == 'T') found = pid;
    }
    return found.has_value();
  });
  return found;
}

TEST(JobReaperStart, AMissingReaperIsNamedAndNoRuntimeStarts) {
  const ProgramCopy copy(std::nullopt);
  HostProgram host;
  host.use_program(copy.program());
  host.start();
  // Every attempt finds the reaper missing: the first after no pause, the others after 1 and 2 s.
  ASSERT_TRUE(host.wait_until([&] { return containment_faults(host).size() >= 3; }, 40s));
  for (const json& fault : containment_faults(host)) {
    EXPECT_EQ(fault.value("part", ""), "job_reaper") << fault.dump();
    EXPECT_EQ(fault.value("reason", ""), "missing") << fault.dump();
  }
  EXPECT_TRUE(runtime_launches(host).empty()) << host.record_text();
}

// The host holds no copy of the reaper's end of its report socket, so a reaper that leaves
// before it reports a child is seen at once: each attempt fails without the answer wait.
TEST(JobReaperStart, AReaperThatEndsAtOnceIsNamedAtEveryAttemptWithoutWaiting) {
  const ProgramCopy copy("/bin/true");
  HostProgram host;
  host.use_program(copy.program());
  host.start();
  ASSERT_TRUE(host.wait_until([&] { return containment_faults(host).size() >= 3; }, 60s));
  const auto events = runtime_containment_events(host);
  ASSERT_GE(events.size(), 3u);
  for (const json& event : events) {
    EXPECT_EQ(event["details"].value("part", ""), "job_reaper") << event.dump();
    EXPECT_EQ(event["details"].value("reason", ""), "ended_before_its_child") << event.dump();
  }
  // The back-off between the three attempts is 1 s and then 2 s.
  EXPECT_LT(events[2].value("uptime_ms", 0) - events[0].value("uptime_ms", 0), 10'000) << events[2].dump();
  EXPECT_TRUE(runtime_launches(host).empty()) << host.record_text();
}

TEST(JobReaperStart, AReaperEndedAtItsEarliestMomentIsNamedAndTheRuntimeRelaunched) {
  const ProgramCopy copy(QUENLARK_HELD_JOB_REAPER);
  HostProgram host;
  host.use_program(copy.program());
  const pid_t program = host.start();
  const auto first = wait_for_stopped(host, copy.reaper(), program);
  ASSERT_TRUE(first) << "the first reaper never stopped at its start";
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // The next attempt, after the back-off, starts a reaper again; let it go on this time.
  const auto second = wait_for_stopped(host, copy.reaper(), program, *first);
  ASSERT_TRUE(second) << "no second attempt";
  ASSERT_EQ(::kill(*second, SIGCONT), 0);
  ASSERT_TRUE(host.wait_until([&] { return !runtime_launches(host).empty(); })) << host.record_text();
  const auto faults = containment_faults(host);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].value("reason", ""), "ended_at_start") << faults[0].dump();
  EXPECT_EQ(faults[0].value("signal", 0), SIGKILL) << faults[0].dump();
}

TEST(JobReaperStart, AStoppedReaperDoesNotHoldBackTheRelaunch) {
  HostProgram host(json::array({{{"exit_after_ms", 1500}, {"exit_code", 3}}, json::object()}));
  host.start();
  ASSERT_TRUE(host.wait_until([&] { return !runtime_launches(host).empty(); })) << host.record_text();
  const pid_t runtime = runtime_launches(host).front();
  const auto reaper = state_of(runtime);
  ASSERT_TRUE(reaper);
  ASSERT_EQ(::kill(reaper->parent, SIGSTOP), 0);
  // The runtime ends 1.5 s after its start; the relaunch follows a second later.
  const bool relaunched = host.wait_until([&] { return runtime_launches(host).size() >= 2; }, 20s);
  ::kill(reaper->parent, SIGCONT);
  EXPECT_TRUE(relaunched) << host.record_text();
}

// The children of `parent`, read from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = state_of(std::stoi(name));
    if (state && state->parent == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// Holds still every process of the program's namespace but its first, the runtime and the
// runtime's reaper, so that none of them takes a number meanwhile (a web process's new thread
// would); lets them go again when it goes.
class NamespaceHeldStill {
 public:
  explicit NamespaceHeldStill(pid_t first) {
    const auto name_space = namespace_of(first);
    // Twice, for a process started while the first round went.
    for (int round = 0; round < 2; ++round) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == first || namespace_of(pid) != name_space || std::count(held_.begin(), held_.end(), pid) != 0)
          continue;
        std::error_code unreadable;
        const auto program = std::filesystem::read_symlink(entry.path() / "exe", unreadable).filename();
        if (program == "quenlark-job-reaper" || program == "quenlark-runtime") continue;
        if (::kill(pid, SIGSTOP) == 0) held_.push_back(pid);
      }
    }
  }
  ~NamespaceHeldStill() {
    for (const pid_t pid : held_) ::kill(pid, SIGCONT);
  }

 private:
  static ino_t namespace_of(pid_t pid) {
    struct stat status {};
    if (::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &status) != 0) return 0;
    return status.st_ino;
  }

  std::vector<pid_t> held_;
};

// A bystander that took the number of a runtime that ended, inside the program's process-id
// namespace, as another program of the same user would; it leads a session of its own.
class Bystander {
 public:
  // Ends the runtime `number` (as the namespace numbers it) while the host is stopped, waits until
  // its reaper has reaped it, and has the bystander take the number.
  Bystander(pid_t namespace_member, pid_t number) {
    const FileDescriptor name_space(::open(("/proc/" + std::to_string(namespace_member) + "/ns/pid").c_str(),
                                           O_RDONLY | O_CLOEXEC));
    int told[2], alive[2];
    if (!name_space.valid() || ::pipe(told) != 0 || ::pipe(alive) != 0) return;
    const pid_t entering = ::fork();
    if (entering == 0) {
      // Only system calls from here on: this test has threads of its own.
      if (::setns(name_space.get(), CLONE_NEWPID) != 0) _exit(1);
      if (::fork() != 0) _exit(0);
      ::kill(number, SIGKILL);
      const timespec pause{0, 10'000'000};
      for (int tries = 0; tries < 3000 && (::kill(number, 0) == 0 || errno != ESRCH); ++tries)
        ::nanosleep(&pause, nullptr);
      char last[16];
      int length = 0;
      for (unsigned value = static_cast<unsigned>(number - 1); length == 0 || value != 0; value /= 10)
        last[length++] = static_cast<char>('0' + value % 10);
      char text[16];
      for (int i = 0; i < length; ++i) text[i] = last[length - 1 - i];
      const int next = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
      if (next < 0 || ::write(next, text, length) != length) _exit(1);
      ::close(next);
      const pid_t bystander = ::fork();
      if (bystander == 0) {
        ::setsid();
        ::close(told[1]);
        while (true) ::pause();
      }
      const char took = bystander == number ? 'y' : 'n';
      (void)!::write(told[1], &took, 1);
      _exit(0);
    }
    ::close(told[1]);
    ::close(alive[1]);
    alive_ = FileDescriptor(alive[0]);
    ::waitpid(entering, nullptr, 0);
    char took = 0;
    pollfd answer{told[0], POLLIN, 0};
    if (::poll(&answer, 1, 40'000) == 1 && ::read(told[0], &took, 1) == 1) took_ = took == 'y';
    ::close(told[0]);
  }

  bool took_the_number() const { return took_; }
  // The bystander holds the only write end of a pipe: it closes when the bystander ends.
  bool ends_within(std::chrono::milliseconds limit) const {
    pollfd ended{alive_.get(), POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  bool took_ = false;
  FileDescriptor alive_;
};

// The host held still while its runtime ends and another process takes the runtime's number:
// when it goes on, it ends the runtime's job, and touches nobody else.
TEST(JobReaperStart, TheEndOfARuntimeWhoseNumberWasTakenAgainTouchesNoOtherProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process-id namespace of its own needs root";
  HostProgram host(json::array({json::object(), json::object()}));
  const pid_t waiter = host.start_in_own_pid_namespace();
  ASSERT_TRUE(host.wait_until([&] { return !runtime_launches(host).empty(); })) << host.record_text();
  const auto first = children_of(waiter);
  ASSERT_EQ(first.size(), 1u);
  std::optional<Bystander> bystander;
  {
    const NamespaceHeldStill held(first[0]);
    bystander.emplace(first[0], runtime_launches(host).front());
  }
  ASSERT_TRUE(bystander->took_the_number());
  // The host relaunches once it has let the ended runtime's job go.
  ASSERT_TRUE(host.wait_until([&] { return runtime_launches(host).size() >= 2; })) << host.record_text();
  EXPECT_FALSE(bystander->ends_within(2s));
}

// The program holds a descriptor it inherited without close-on-exec, and its web engine opens
// some of its own without it.
TEST(JobReaperStart, TheRuntimeInheritsItsStreamsOnlyAndEverySignalAtItsDefault) {
  const FileDescriptor handed_down(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(handed_down.valid());
  HostProgram host;
  const pid_t program = host.start();
  std::optional<json> inherited;
  ASSERT_TRUE(host.wait_until([&] {
    for (const json& entry : host.records())
      if (entry.contains("inherited")) inherited = entry["inherited"];
    return inherited.has_value();
  })) << host.record_text();
  std::error_code error;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/fd/" +
                                              std::to_string(handed_down.get()), error),
            "/dev/null");
  EXPECT_EQ((*inherited)["descriptors"], json::array({0, 1, 2})) << inherited->dump();
  for (const char* mask : {"blocked", "ignored", "caught"})
    EXPECT_EQ(signal_mask(inherited->value(mask, "ffffffffffffffff")), 0u) << mask << ": " << inherited->dump();
}

}  // namespace
}  // namespace quenlark::test
