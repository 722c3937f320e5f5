#include "platform/posix/job_cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/process_containment.h"
#include "process_test_support.h"

namespace quenlark::platform {
namespace {

using namespace std::chrono_literals;
using test::process_ended;

// A process that waits in the cgroup `directory` until it is ended, and is reaped here.
class Member {
 public:
  explicit Member(const std::filesystem::path& directory) {
    const std::string procs = (directory / "cgroup.procs").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(126);
      ::close(fd);
      while (true) ::pause();
    }
  }
  ~Member() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  pid_t pid() const { return pid_; }
  bool in(const std::filesystem::path& directory) const {
    FILE* procs = std::fopen((directory / "cgroup.procs").c_str(), "r");
    if (procs == nullptr) return false;
    bool found = false;
    for (int member = 0; std::fscanf(procs, "%d", &member) == 1;) found |= member == pid_;
    std::fclose(procs);
    return found;
  }

 private:
  pid_t pid_ = -1;
};

// A host that ended: its number, now free (until another process takes it).
pid_t ended_process() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  return gone;
}

// Jobs of hosts that run hold a lock on their directory, whatever number their name carries; the
// jobs of ended hosts hold none, and a number in their name may be another process's by now.
TEST(JobCgroup, AStartEndsTheJobsNoHostHoldsAndNothingElse) {
  const auto parent = writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  struct Case {
    const char* name;
    std::string directory;
    bool held;
    bool ended;
  };
  const std::string here = std::to_string(::getpid());
  const std::string gone = std::to_string(ended_process());
  const std::vector<Case> cases = {
      {"a running host's job", "", true, false},
      {"a running host's job under a number now free (another pid namespace)",
       "quenlark-job-" + gone + "-held-0000aaaa", true, false},
      {"an ended host's job whose number a running process has taken", "quenlark-job-" + here + "-held-0000bbbb",
       false, true},
      {"an ended host's job", "quenlark-job-" + gone + "-held-0000cccc", false, true},
      {"not a job", "quenlark-other-" + gone + "-held-0000dddd", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<JobCgroup> made;
    FileDescriptor lock;
    std::filesystem::path directory;
    if (c.directory.empty()) {
      auto job = JobCgroup::make(*parent);
      ASSERT_TRUE(job);
      made.emplace(std::move(*job));
      directory = made->directory();
    } else {
      directory = *parent / c.directory;
      ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0) << directory;
      if (c.held) {
        lock = FileDescriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
      }
    }
    const Member member(directory);
    for (int tries = 0; tries < 200 && !member.in(directory); ++tries) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(member.in(directory)) << "the member did not enter its cgroup";

    end_jobs_of_ended_hosts(*parent);
    EXPECT_EQ(!std::filesystem::exists(directory), c.ended);
    EXPECT_EQ(process_ended(member.pid()), c.ended);
    if (std::filesystem::exists(directory) && !made) {
      const std::string kill_switch = (directory / "cgroup.kill").string();
      const int fd = ::open(kill_switch.c_str(), O_WRONLY | O_CLOEXEC);
      (void)::write(fd, "1", 1);
      ::close(fd);
      while (::rmdir(directory.c_str()) != 0 && errno == EBUSY) std::this_thread::sleep_for(10ms);
    }
  }
}

}  // namespace
}  // namespace quenlark::platform
