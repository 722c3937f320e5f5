#include "platform/posix/job_cgroup.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "core/random.h"

namespace quenlark::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long releasing a cgroup, or ending those of ended hosts, waits for the killed processes to
// be gone before the cgroups can be removed; past it the empty directories stay behind.
constexpr std::chrono::milliseconds kCgroupRemovalWait{1'000};
// A new job's name may be taken by a start ending the jobs of ended hosts between its mkdir and
// its lock; another name is tried then.
constexpr int kMakeTries = 3;

SpawnFailure refused(const char* sentence, const char* reason, int error) {
  return SpawnFailure{sentence, ContainmentFault{"cgroup", reason, error, std::nullopt, std::nullopt}};
}

// The directory's lock, when nobody else holds it.
FileDescriptor hold_directory(const std::filesystem::path& directory) {
  FileDescriptor held(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return held;
}

// Whether `directory` still names the held directory: one removed since it was made does not.
bool still_named(const FileDescriptor& held, const std::filesystem::path& directory) {
  struct stat named {}, opened {};
  return ::stat(directory.c_str(), &named) == 0 && ::fstat(held.get(), &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// Opened through the held directory, so that a cgroup removed since it was locked has none.
FileDescriptor kill_switch_of(const FileDescriptor& held) {
  return FileDescriptor(::openat(held.get(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
}

bool kill_all(const FileDescriptor& kill_switch) { return ::pwrite(kill_switch.get(), "1", 1, 0) == 1; }

bool remove_when_empty(const std::filesystem::path& directory, SteadyClock::time_point deadline) {
  auto events = open_file(directory / "cgroup.events", O_RDONLY);
  while (::rmdir(directory.c_str()) != 0) {
    if (errno != EBUSY || !events || SteadyClock::now() >= deadline) return false;
    pollfd changed{events->get(), POLLPRI, 0};
    ::poll(&changed, 1, 10);
  }
  return true;
}

constexpr std::string_view kHeldMark = "-held-";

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

// Jobs of hosts of earlier builds, which held no lock on them: their host's number is all there
// is, so such a job is removed only once it is empty and no process has that number.
bool held_by_its_host(std::string_view name) { return name.find(kHeldMark) != std::string_view::npos; }

bool legacy_job_host_runs(std::string_view name) {
  const auto owner = job_owner(name);
  return owner && (::kill(*owner, 0) == 0 || errno == EPERM);
}

// A job cgroup of this user: a directory of its own, not a link to one.
bool own_job_directory(const std::filesystem::path& path) {
  if (!path.filename().string().starts_with(kJobCgroupPrefix)) return false;
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

}  // namespace

std::filesystem::path new_job_directory(const std::filesystem::path& parent) {
  return parent / (std::string(kJobCgroupPrefix) + std::to_string(::getpid()) + std::string(kHeldMark) + random_hex(8));
}

tl::expected<JobCgroup, SpawnFailure> JobCgroup::make(const std::filesystem::path& parent) {
  for (int attempt = 1;; ++attempt) {
    const auto directory = new_job_directory(parent);
    if (::mkdir(directory.c_str(), 0755) != 0) return tl::unexpected(refused(kBoundaryNotCreated, "not_created", errno));
    JobCgroup made;
    made.held_ = hold_directory(directory);
    // Taken for a job of an ended host before this host could hold it: it goes with that one.
    if (!made.held_.valid() || !still_named(made.held_, directory)) {
      ::rmdir(directory.c_str());
      if (attempt < kMakeTries) continue;
      return tl::unexpected(refused(kBoundaryNotCreated, "not_created", EBUSY));
    }
    made.kill_switch_ = kill_switch_of(made.held_);
    if (!made.kill_switch_.valid()) {
      const int error = errno;
      ::rmdir(directory.c_str());
      return tl::unexpected(refused(kBoundaryNotSecured, "not_killable", error));
    }
    made.directory_ = directory;
    return made;
  }
}

Status JobCgroup::kill() const {
  if (!kill_switch_.valid()) return fail("The cgroup cannot be killed.");
  if (!kill_all(kill_switch_)) return fail(os_error_text(errno));
  return ok();
}

JobCgroup::JobCgroup(JobCgroup&& other) noexcept
    : directory_(std::exchange(other.directory_, {})),
      held_(std::move(other.held_)),
      kill_switch_(std::move(other.kill_switch_)) {}

JobCgroup& JobCgroup::operator=(JobCgroup&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::exchange(other.directory_, {});
    held_ = std::move(other.held_);
    kill_switch_ = std::move(other.kill_switch_);
  }
  return *this;
}

JobCgroup::~JobCgroup() { release(); }

void JobCgroup::release() {
  if (directory_.empty()) return;
  (void)kill();
  kill_switch_ = FileDescriptor();
  // Still held, so that no start takes it for a job of an ended host meanwhile.
  (void)remove_when_empty(directory_, SteadyClock::now() + kCgroupRemovalWait);
  held_ = FileDescriptor();
  directory_.clear();
}

std::size_t end_jobs_of_ended_hosts(const std::filesystem::path& parent) {
  struct Ended {
    std::filesystem::path directory;
    FileDescriptor held;
  };
  std::vector<Ended> ended;
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    if (!own_job_directory(entry.path())) continue;
    const std::string name = entry.path().filename().string();
    if (!held_by_its_host(name)) {
      // A cgroup that still holds a process is not removed: rmdir refuses it.
      if (!legacy_job_host_runs(name) && ::rmdir(entry.path().c_str()) == 0) ++removed;
      continue;
    }
    FileDescriptor held = hold_directory(entry.path());
    if (!held.valid()) continue;  // its host runs
    // One removed since it was listed has no kill switch, and nothing in it.
    if (const FileDescriptor kill_switch = kill_switch_of(held); kill_switch.valid()) (void)kill_all(kill_switch);
    ended.push_back({entry.path(), std::move(held)});
  }
  // Killed all first, so that they end side by side and the wait is for the slowest only.
  const auto deadline = SteadyClock::now() + kCgroupRemovalWait;
  for (const Ended& job : ended)
    if (remove_when_empty(job.directory, deadline)) ++removed;
  return removed;
}

}  // namespace quenlark::platform
