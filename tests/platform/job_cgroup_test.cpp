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
#include <fstream>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/process_containment.h"
#include "fake/temporary_tree.h"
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

    end_jobs_of_ended_hosts(*parent, *parent);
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

// A tree of cgroups of a test's own below `parent`, each a path below the tree; ended with
// whatever runs in it, and removed, when the test ends. It lies below a cgroup this user does not
// own, so that the starts of other tests running beside this one, which look only into the user's
// own cgroups, end none of its jobs.
class CgroupTree {
 public:
  explicit CgroupTree(const std::filesystem::path& parent)
      : top_(parent / ("quenlark-test-tree-" + std::to_string(::getpid()))), root_(top_ / "user") {
    std::filesystem::create_directories(root_);
    constexpr uid_t kNobody = 65534;
    EXPECT_EQ(::chown(top_.c_str(), kNobody, kNobody), 0) << "the cgroup above the tree could not be given away";
  }
  ~CgroupTree() {
    { std::ofstream(top_ / "cgroup.kill") << "1"; }
    test::remove_cgroup_tree(top_, std::chrono::steady_clock::now() + 2s, 10ms);
  }
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  std::filesystem::path make(const std::string& below) const {
    std::filesystem::create_directories(root_ / below);
    return root_ / below;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path top_;
  std::filesystem::path root_;
};

// A shell or tool that an ended host's runtime started starts the program again: the start holds
// the highest job of an ended host on its way, and ends nothing of it, up to the first job of a
// running host, which is that host's to end; every other ended host's job it ends and removes,
// with the empty job cgroups left below it by a host once started inside it.
TEST(JobCgroup, AStartHoldsTheEndedHostsJobItRunsInAndEndsEveryOther) {
  const auto parent = writable_cgroup_parent();
  if (!parent) GTEST_SKIP() << "this machine lets the host make no cgroup";
  const std::string gone = std::to_string(ended_process());
  const std::string ended = "quenlark-job-" + gone + "-held-0000aaaa";
  const std::string inner = "quenlark-job-" + gone + "-held-0000bbbb";
  const std::string running = "quenlark-job-" + gone + "-held-0000cccc";
  struct Case {
    const char* name;
    std::string start;             // where the start runs
    std::string held;              // the job held for it; empty: none
    std::string running_job = "";  // a job whose host runs
  };
  const std::vector<Case> cases = {
      {"in the job", "launch/" + ended, "launch/" + ended},
      {"below the job", "launch/" + ended + "/tool/deeper", "launch/" + ended},
      {"in a job made in the job", "launch/" + ended + "/" + inner, "launch/" + ended},
      {"in an ended job in a running host's job", "launch/" + running + "/" + ended, "", "launch/" + running},
      {"in no job", "launch/tool", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CgroupTree tree(*parent);
    FileDescriptor lock;
    if (!c.running_job.empty()) {
      lock = FileDescriptor(::open(tree.make(c.running_job).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    }
    // Another ended host's job, left with the empty job of a host once started inside it.
    const auto other = tree.make("other-launch/" + ended);
    tree.make("other-launch/" + ended + "/" + inner);
    const Member other_member(other);
    const Member starting(tree.make(c.start));
    for (int tries = 0; tries < 200 && !(other_member.in(other) && starting.in(tree.root() / c.start)); ++tries)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(other_member.in(other) && starting.in(tree.root() / c.start)) << "a member did not enter its cgroup";

    const auto left = end_jobs_of_ended_hosts(tree.root(), tree.root() / c.start);
    ASSERT_EQ(left.around_this_start.has_value(), !c.held.empty());
    if (left.around_this_start) {
      EXPECT_EQ(left.around_this_start->directory, tree.root() / c.held);
    }
    EXPECT_FALSE(process_ended(starting.pid()));
    EXPECT_TRUE(std::filesystem::exists(tree.root() / c.start));
    EXPECT_TRUE(process_ended(other_member.pid()));
    EXPECT_FALSE(std::filesystem::exists(other)) << "the other ended host's job is still there";
    EXPECT_EQ(left.removed, 1u);
  }
}

// Where a start looks for the jobs of ended hosts: as high as the user owns the cgroups on the
// way up from its own, never above the mount.
TEST(JobCgroup, TheUsersTreeIsTheHighestCgroupAboveItsOwnThatTheUserOwns) {
  constexpr uid_t user = 4321;
  struct Case {
    const char* name;
    std::vector<uid_t> owners;  // of top, a, a/b, a/b/c
    const char* root;           // below top
  };
  const std::vector<Case> cases = {
      {"a service manager's tree under a slice of the system's", {0, 0, user, user}, "a/b"},
      {"the user owns nothing above its own", {0, 0, 0, user}, "a/b/c"},
      {"the user owns the whole mount", {user, user, user, user}, ""},
      {"a cgroup of another user between", {0, user, 1234, user}, "a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TemporaryTree tree;
    const auto top = tree.directory("top");
    const std::vector<std::filesystem::path> levels = {top, top / "a", top / "a" / "b", top / "a" / "b" / "c"};
    std::filesystem::create_directories(levels.back());
    for (std::size_t level = 0; level < levels.size(); ++level)
      ASSERT_EQ(::chown(levels[level].c_str(), c.owners[level], 0), 0) << "needs root";
    const std::string root = c.root;
    EXPECT_EQ(delegated_cgroup_root(levels.back(), top, user), root.empty() ? top : top / root);
  }
}

// A start's search for the jobs of ended hosts, on a tree of plain folders standing for cgroups:
// it goes a few levels down, only into this user's own, never through a link.
TEST(JobCgroup, AStartLooksForJobsOnlyWithinItsBoundsAndTheUsersOwnCgroups) {
  const std::string job = "quenlark-job-" + std::to_string(ended_process()) + "-held-0000eeee";
  struct Case {
    const char* name;
    std::string place;  // of the job, below the tree
    bool ended;
    uid_t owner = ::geteuid();
    bool linked = false;  // reached only through a link to the folder it is in
  };
  const std::vector<Case> cases = {
      {"in another launch's scope", "user.service/app.slice/launch-a.scope/" + job, true},
      {"eight levels down", "1/2/3/4/5/6/7/" + job, true},
      {"nine levels down", "1/2/3/4/5/6/7/8/" + job, false},
      {"another user's", "user.service/app.slice/launch-a.scope/" + job, false, 1234},
      {"behind a link", "elsewhere/" + job, false, ::geteuid(), true},
      {"in a job's own cgroup", "launch/" + job + "/" + job, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TemporaryTree folders;
    const auto tree = folders.directory("tree");
    const auto directory = (c.linked ? folders.root() : tree) / c.place;
    std::filesystem::create_directories(directory);
    ASSERT_EQ(::chown(directory.c_str(), c.owner, 0), 0);
    if (c.linked) std::filesystem::create_directory_symlink(folders.root() / "elsewhere", tree / "link");

    end_jobs_of_ended_hosts(tree, tree);
    EXPECT_EQ(!std::filesystem::exists(directory), c.ended);
  }
}

}  // namespace
}  // namespace quenlark::platform
