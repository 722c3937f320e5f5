// A contained child's number, once its reaper has reaped it, is another process's to take. The
// host must then act on nobody by that number: the tests run in a process-id namespace of their
// own, where the next number is set, so that a bystander surely takes the child's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "fake/containment_place.h"
#include "process_test_support.h"

namespace quenlark::platform {
namespace {

using namespace std::chrono_literals;
using test::events_until_closed;
using test::shell_script;

// Runs `scenario` as the first process of a process-id namespace of its own, with that
// namespace's /proc, in a copy of this test; gives what it reported, empty when all held.
std::string in_own_pid_namespace(const std::function<std::string()>& scenario) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(report[0]);
    const auto tell = [&](const std::string& text) { (void)write_all(report[1], text); };
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      tell("no namespace: " + os_error_text(errno));
      ::_exit(1);
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    const pid_t first = ::fork();
    if (first == 0) {
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        tell("no /proc: " + os_error_text(errno));
        ::_exit(1);
      }
      tell(scenario());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(first, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::close(report[1]);
  const FileDescriptor reported(report[0]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + test::hang_limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{reported.get(), POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(reported.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::kill(outer, SIGKILL);
  ::waitpid(outer, nullptr, 0);
  return text;
}

// Inside the namespace the scenario is every orphan's parent: the reaper that stayed is one.
void wait_for_every_reaper() {
  while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

// A process of the same user that leads a session of its own under `number`, as the next
// process the system starts would.
pid_t bystander_taking(pid_t number) {
  int settled[2];
  if (::pipe2(settled, O_CLOEXEC) != 0) return -1;
  std::ofstream("/proc/sys/kernel/ns_last_pid") << number - 1;
  const pid_t bystander = ::fork();
  if (bystander == 0) {
    ::setsid();
    (void)!::write(settled[1], "s", 1);
    while (true) ::pause();
  }
  ::close(settled[1]);
  char word = 0;
  (void)!::read(settled[0], &word, 1);
  ::close(settled[0]);
  return bystander;
}

// A SIGKILL sent is pending until the process is scheduled to end of it.
bool kill_pending(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
      if (std::stoull(line.substr(7), nullptr, 16) & (std::uint64_t{1} << (SIGKILL - 1))) return true;
  return false;
}

// What became of the bystander once the host let its job go; empty when it runs untouched.
std::string harm_to(pid_t bystander) {
  std::string harm;
  if (::waitpid(bystander, nullptr, WNOHANG) != 0 || test::process_ended(bystander) || kill_pending(bystander))
    harm = "the bystander was killed; ";
  std::ifstream membership("/proc/" + std::to_string(bystander) + "/cgroup");
  for (std::string line; std::getline(membership, line);)
    if (line.rfind("0::", 0) == 0 && line.find("quenlark-job-") != std::string::npos)
      harm += "the bystander was moved into the job; ";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
  return harm;
}

struct Place {
  const char* name;
  bool cgroup;
};

void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

ContainmentPlace place_of(const Place& place) {
  return fake::containment_place(place.cgroup ? writable_cgroup_parent() : std::nullopt);
}

class ReusedNumberTest : public testing::TestWithParam<Place> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a process-id namespace of its own needs root";
    if (GetParam().cgroup && !writable_cgroup_parent()) GTEST_SKIP() << "this machine lets the host make no cgroup";
  }
};

// Once the child and its reaper are gone, a bystander takes the child's number; then the host
// ends the job `contain` gives, as it ends every job. Gives the harm done, empty when none.
std::string harm_once_the_number_is_taken(SpawnedProcess& spawned,
                                          const std::function<Result<std::unique_ptr<ProcessJob>>()>& contain) {
  const auto number = static_cast<pid_t>(spawned.child->pid());
  events_until_closed(*spawned.events);
  wait_for_every_reaper();
  const pid_t bystander = bystander_taking(number);
  if (bystander != number) return "the number was not taken again";
  auto job = contain();
  if (!job) return "the end was taken for a failed containment: " + job.error();
  (void)(*job)->terminate();
  job->reset();
  return harm_to(bystander);
}

// The runtime ended at once: its reaper reaped it and left before the host came to contain it.
TEST_P(ReusedNumberTest, ContainingARuntimeThatHasEndedTouchesNoOtherProcess) {
  const auto place = place_of(GetParam());
  EXPECT_EQ(in_own_pid_namespace([&]() -> std::string {
              PosixProcessShell shell(1s, place);
              auto spawned = shell.spawn(shell_script("exit 0"));
              if (!spawned) return "no start: " + spawned.error();
              return harm_once_the_number_is_taken(*spawned, [&] { return shell.contain(*spawned->child); });
            }),
            "");
}

// The runtime was contained and then ended; the host ends its job after the number went on.
TEST_P(ReusedNumberTest, EndingTheJobOfARuntimeThatHasEndedTouchesNoOtherProcess) {
  const auto place = place_of(GetParam());
  EXPECT_EQ(in_own_pid_namespace([&]() -> std::string {
              PosixProcessShell shell(1s, place);
              auto spawned = shell.spawn(shell_script("exec sleep 30"));
              if (!spawned) return "no start: " + spawned.error();
              auto job = shell.contain(*spawned->child);
              if (!job) return "not contained: " + job.error();
              (void)spawned->child->kill();
              return harm_once_the_number_is_taken(*spawned, [&] { return std::move(job); });
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Places, ReusedNumberTest,
                         testing::Values(Place{"process_group", false}, Place{"cgroup", true}),
                         [](const testing::TestParamInfo<Place>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlark::platform
