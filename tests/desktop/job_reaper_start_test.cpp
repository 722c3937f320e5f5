// The program itself starts its runtime under its job reaper: a reaper that is missing or ended
// at its earliest moment is named in the diagnostics log, a stopped one does not hold back the
// relaunch, and the runtime inherits nothing of the host but its streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
  }, 20s);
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
  EXPECT_LT(events[0].value("uptime_ms", 0), 10'000) << events[0].dump();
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
