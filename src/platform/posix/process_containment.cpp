#include "platform/posix/process_containment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// The cgroup (v2) the host runs in, as a directory, when one is mounted.
std::optional<std::filesystem::path> own_cgroup_directory() {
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
      return std::filesystem::path(*mount_point) / std::filesystem::path(line.substr(3)).relative_path();
  return std::nullopt;
}

// The host named in a job's directory; nothing for a name without one.
std::optional<pid_t> job_owner(std::string_view name) {
  name.remove_prefix(kJobCgroupPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 9) return std::nullopt;
  pid_t owner = 0;
  for (const char digit : name.substr(0, dash)) {
    if (digit < '0' || digit > '9') return std::nullopt;
    owner = owner * 10 + (digit - '0');
  }
  return owner;
}

bool host_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::size_t remove_stale_job_cgroups(const std::filesystem::path& parent) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kJobCgroupPrefix)) continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid())
      continue;
    if (const auto owner = job_owner(name); owner && host_runs(*owner)) continue;
    // A cgroup that still holds a process is not removed: rmdir refuses it.
    if (::rmdir(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<std::filesystem::path> writable_cgroup_parent() {
  auto own = own_cgroup_directory();
  if (!own) return std::nullopt;
  const auto trial = new_job_directory(*own);
  if (::mkdir(trial.c_str(), 0755) != 0) return std::nullopt;
  const bool killable = ::access((trial / "cgroup.kill").c_str(), W_OK) == 0;
  ::rmdir(trial.c_str());
  if (!killable) return std::nullopt;
  return own;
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
