#include "platform/posix/process_containment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>

#include "core/files.h"
#include "platform/posix/job_cgroup.h"
#include "platform/posix/job_reaper.h"

namespace quenlark::platform {
namespace {

// The child itself is signalled through the host's pidfd of it, which names nobody else once it
// has been reaped; the rest of the job is its reaper's to end. The host never signals the child's
// process group: the reaper may have reaped the child, and its number may be another's by now.
Status end_child(const FileDescriptor& child) {
  if (::syscall(SYS_pidfd_send_signal, child.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
    return fail(os_error_text(errno));
  return ok();
}

// The child's process group and everything that left it, ended through the reaper.
class ReaperJob final : public ProcessJob {
 public:
  ReaperJob(FileDescriptor child, std::shared_ptr<JobReaperLink> reaper)
      : child_(std::move(child)), reaper_(std::move(reaper)) {}
  ~ReaperJob() override { (void)terminate(); }
  Status terminate() override {
    (void)reaper_->end_job();
    return end_child(child_);
  }

 private:
  FileDescriptor child_;
  std::shared_ptr<JobReaperLink> reaper_;
};

// The cgroup the child entered before it ran, and the reaper for what the child started before
// the cgroup could be killed.
class CgroupJob final : public ProcessJob {
 public:
  CgroupJob(JobCgroup cgroup, FileDescriptor child, std::shared_ptr<JobReaperLink> reaper)
      : cgroup_(std::move(cgroup)), child_(std::move(child)), reaper_(std::move(reaper)) {}
  ~CgroupJob() override { (void)terminate(); }

  Status terminate() override {
    (void)reaper_->end_job();
    (void)end_child(child_);
    return cgroup_.kill();
  }

 private:
  JobCgroup cgroup_;
  FileDescriptor child_;
  std::shared_ptr<JobReaperLink> reaper_;
};

// The cgroup (v2) the host runs in, as a directory, and the mount it lies under.
struct OwnCgroup {
  std::filesystem::path mount;
  std::filesystem::path directory;
};

// Nothing when no cgroup (v2) is mounted.
std::optional<OwnCgroup> own_cgroup() {
  auto mounts = read_file("/proc/self/mountinfo", 1 << 20);
  auto membership = read_file("/proc/self/cgroup", 1 << 16);
  if (!mounts || !membership) return std::nullopt;
  std::optional<std::string> mount_point;
  std::istringstream mount_lines(*mounts);
  for (std::string line; std::getline(mount_lines, line);) {
    const auto separator = line.find(" - cgroup2 ");
    if (separator == std::string::npos) continue;
    std::istringstream fields(line.substr(0, separator));
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    mount_point = field;
    break;
  }
  std::istringstream member_lines(*membership);
  for (std::string line; std::getline(member_lines, line);)
    if (mount_point && line.rfind("0::", 0) == 0)
      return OwnCgroup{*mount_point, std::filesystem::path(*mount_point) /
                                         std::filesystem::path(line.substr(3)).relative_path()};
  return std::nullopt;
}

bool owned_directory(const std::filesystem::path& path, uid_t user) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == user;
}

}  // namespace

std::optional<std::filesystem::path> writable_cgroup_parent() {
  auto own = own_cgroup();
  if (!own) return std::nullopt;
  // Made and held as a job's is, so that no start takes it for a job of an ended host.
  if (!JobCgroup::make(own->directory)) return std::nullopt;
  return own->directory;
}

std::filesystem::path delegated_cgroup_root(const std::filesystem::path& own, const std::filesystem::path& top,
                                            uid_t user) {
  // Only up to the mount: what lies above it is no cgroup.
  const std::filesystem::path below_top = own.lexically_normal().lexically_relative(top.lexically_normal());
  if (below_top.empty() || *below_top.begin() == "..") return own;
  std::filesystem::path root = own.lexically_normal();
  for (auto level = std::distance(below_top.begin(), below_top.end()); level > 0 && below_top != "."; --level) {
    const std::filesystem::path parent = root.parent_path();
    if (!owned_directory(parent, user)) break;
    root = parent;
  }
  return root;
}

std::optional<UserCgroups> user_cgroups() {
  const auto own = own_cgroup();
  if (!own) return std::nullopt;
  return UserCgroups{own->directory, delegated_cgroup_root(own->directory, own->mount, ::geteuid())};
}

Result<std::unique_ptr<ProcessJob>> contain_process(PosixChildProcess& child, const ContainmentPlace& place) {
  const auto refuse = [&child](const std::string& sentence) -> Result<std::unique_ptr<ProcessJob>> {
    (void)child.kill();
    return fail(sentence);
  };
  PreparedJob prepared = child.take_prepared_job();
  // Without its reaper a job would outlive a host that is killed outright.
  auto reaper = child.job_reaper();
  if (!reaper) return refuse(kBoundaryNotSecured);
  FileDescriptor handle = child.duplicate_handle();
  if (!handle.valid()) return refuse(kProcessNotInspected);
  if (!place.cgroup_parent) return std::unique_ptr<ProcessJob>(std::make_unique<ReaperJob>(std::move(handle), reaper));
  // The child entered its cgroup before it ran, or it never ran. One that has ended since is no
  // failure of its containment: its end comes as any other, and its job holds nothing.
  if (!prepared.cgroup) return refuse(prepared.refusal ? prepared.refusal->sentence : kBoundaryNotCreated);
  return std::unique_ptr<ProcessJob>(std::make_unique<CgroupJob>(std::move(*prepared.cgroup), std::move(handle), reaper));
}

}  // namespace quenlark::platform
