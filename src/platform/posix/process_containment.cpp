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
#include "core/random.h"
#include "platform/posix/job_reaper.h"

namespace quenlark::platform {
namespace {

// How long releasing a cgroup waits for its killed processes to be gone before it can remove
// the cgroup; past it the empty directory stays behind.
constexpr std::chrono::milliseconds kCgroupRemovalWait{1'000};

Status end_process_group(pid_t group) {
  if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) return fail(os_error_text(errno));
  return ok();
}

// Every job ends through its reaper too, which reaches what left the child's process group.
class ProcessGroupJob final : public ProcessJob {
 public:
  ProcessGroupJob(pid_t group, std::shared_ptr<JobReaperLink> reaper) : group_(group), reaper_(std::move(reaper)) {}
  ~ProcessGroupJob() override { (void)terminate(); }
  Status terminate() override {
    (void)reaper_->end_job();
    return end_process_group(group_);
  }

 private:
  pid_t group_;
  std::shared_ptr<JobReaperLink> reaper_;
};

class CgroupJob final : public ProcessJob {
 public:
  CgroupJob(std::filesystem::path directory, pid_t group) : directory_(std::move(directory)), group_(group) {}
  ~CgroupJob() override {
    (void)terminate();
    remove_when_empty();
  }

  Status open_kill_switch() {
    auto opened = open_file(directory_ / "cgroup.kill", O_WRONLY);
    if (!opened) return fail(opened.error());
    kill_switch_ = std::move(*opened);
    return ok();
  }

  Status admit(pid_t pid) {
    auto procs = open_file(directory_ / "cgroup.procs", O_WRONLY);
    if (!procs) return fail(procs.error());
    return write_all(procs->get(), std::to_string(pid));
  }

  Status hand_to(std::shared_ptr<JobReaperLink> reaper) {
    if (auto named = reaper->name_cgroup(directory_); !named) return named;
    reaper_ = std::move(reaper);
    return ok();
  }

  // The process group too, for what the child started before it was moved into the cgroup.
  Status terminate() override {
    if (reaper_) (void)reaper_->end_job();
    (void)end_process_group(group_);
    if (!kill_switch_.valid()) return fail("The cgroup cannot be killed.");
    if (::pwrite(kill_switch_.get(), "1", 1, 0) != 1) return fail(os_error_text(errno));
    return ok();
  }

 private:
  void remove_when_empty() {
    const auto deadline = std::chrono::steady_clock::now() + kCgroupRemovalWait;
    auto events = open_file(directory_ / "cgroup.events", O_RDONLY);
    while (::rmdir(directory_.c_str()) != 0 && errno == EBUSY && events &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd changed{events->get(), POLLPRI, 0};
      ::poll(&changed, 1, 10);
    }
  }

  std::filesystem::path directory_;
  pid_t group_;
  FileDescriptor kill_switch_;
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

constexpr std::string_view kJobPrefix = "quenlark-job-";

// Named after the host that made it, so that a later host can tell a job of a host that is gone
// from one that another running host has just made and not yet filled.
std::filesystem::path new_job_directory(const std::filesystem::path& parent) {
  return parent / (std::string(kJobPrefix) + std::to_string(::getpid()) + "-" + random_hex(8));
}

// The host named in a job's directory; nothing for a name without one.
std::optional<pid_t> job_owner(std::string_view name) {
  name.remove_prefix(kJobPrefix.size());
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
    if (!name.starts_with(kJobPrefix)) continue;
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

Result<std::unique_ptr<ProcessJob>> contain_process(ChildProcess& child, std::shared_ptr<JobReaperLink> reaper,
                                                    const ContainmentPlace& place) {
  const auto refuse = [&child](const char* sentence) -> Result<std::unique_ptr<ProcessJob>> {
    (void)child.kill();
    return fail(sentence);
  };
  const auto pid = static_cast<pid_t>(child.pid());

  std::unique_ptr<CgroupJob> cgroup;
  if (place.cgroup_parent) {
    const auto directory = new_job_directory(*place.cgroup_parent);
    if (::mkdir(directory.c_str(), 0755) != 0) return refuse(kBoundaryNotCreated);
    cgroup = std::make_unique<CgroupJob>(directory, pid);
    if (!cgroup->open_kill_switch()) {
      cgroup.reset();
      return refuse(kBoundaryNotSecured);
    }
  }

  const FileDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) {
    cgroup.reset();
    return refuse(kProcessNotInspected);
  }

  const bool contained = cgroup ? bool(cgroup->admit(pid)) : ::getpgid(pid) == pid;
  if (!contained) {
    cgroup.reset();
    return refuse(kProcessNotContained);
  }
  // Without its reaper a job would outlive a host that is killed outright.
  if (!reaper || (cgroup && !cgroup->hand_to(reaper))) {
    cgroup.reset();
    return refuse(kBoundaryNotSecured);
  }
  if (cgroup) return std::unique_ptr<ProcessJob>(std::move(cgroup));
  return std::unique_ptr<ProcessJob>(std::make_unique<ProcessGroupJob>(pid, std::move(reaper)));
}

}  // namespace quenlark::platform
