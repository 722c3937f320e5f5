#include "platform/posix/job_cgroup.h"

#include <dirent.h>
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

// How deep below a killed job its own cgroups are removed with it, and how many at most.
constexpr int kRemovedBelowDepth = 8;
constexpr int kRemovedBelowCgroups = 256;

// The names of the cgroups directly below `opened`.
std::vector<std::string> child_names(const FileDescriptor& opened) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
    names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// The cgroups below a killed job's, deepest first: its kill ended what ran in them, but a cgroup
// goes only once none is left below it. A job the killed one held may have its own below it, a
// host started from inside it having made them, which the end of that host left behind.
void remove_cgroups_below(const FileDescriptor& opened, int depth, int& budget) {
  struct stat parent {};
  if (depth >= kRemovedBelowDepth || ::fstat(opened.get(), &parent) != 0) return;
  for (const std::string& name : child_names(opened)) {
    if (budget <= 0) return;
    --budget;
    const FileDescriptor child(::openat(opened.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!child.valid() || ::fstat(child.get(), &status) != 0 || status.st_dev != parent.st_dev) continue;
    remove_cgroups_below(child, depth + 1, budget);
    (void)::unlinkat(opened.get(), name.c_str(), AT_REMOVEDIR);
  }
}

// `killed`: the job's kill went through, so that nothing below it runs any more either.
bool remove_when_empty(const FileDescriptor& held, const std::filesystem::path& directory, bool killed,
                       SteadyClock::time_point deadline) {
  auto events = open_file(directory / "cgroup.events", O_RDONLY);
  while (true) {
    int budget = kRemovedBelowCgroups;
    if (killed) remove_cgroups_below(held, 0, budget);
    if (::rmdir(directory.c_str()) == 0) return true;
    if (errno != EBUSY || !events || SteadyClock::now() >= deadline) return false;
    pollfd changed{events->get(), POLLPRI, 0};
    ::poll(&changed, 1, 10);
  }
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

// How far below the user's part of the tree a start looks for jobs, and at how many cgroups in
// all: a user's service manager puts each launch three levels down (its service, a slice, the
// launch's own scope), and a host's jobs lie one level below that.
constexpr int kJobSearchDepth = 8;
constexpr std::size_t kJobSearchCgroups = 4096;
// Each ended job is held until it is removed; more are left to the next start.
constexpr std::size_t kJobsEndedAtOnce = 128;

struct EndedJob {
  std::filesystem::path directory;
  FileDescriptor held;
  bool killed = false;
};

// The jobs of ended hosts found below a cgroup, looked for on the cgroup file system alone and
// only in this user's own cgroups.
struct JobSearch {
  dev_t device = 0;
  uid_t user = 0;
  std::size_t looked_at = 0;
  std::size_t removed = 0;
  std::vector<EndedJob> ended;
};

// A cgroup below `parent` by name, never through a link, and only when it is this user's and on
// the same file system as the rest of the search.
FileDescriptor open_own_cgroup(int parent, const char* name, const JobSearch& search) {
  FileDescriptor opened(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!opened.valid() || ::fstat(opened.get(), &status) != 0 || status.st_dev != search.device ||
      status.st_uid != search.user)
    return {};
  return opened;
}

// A job's cgroup, `opened` by the search: ended and kept for removal when no host holds it.
void take_job_of_ended_host(FileDescriptor opened, const std::filesystem::path& directory, JobSearch& search) {
  const std::string name = directory.filename().string();
  if (!held_by_its_host(name)) {
    // A cgroup that still holds a process is not removed: rmdir refuses it.
    if (!legacy_job_host_runs(name) && ::rmdir(directory.c_str()) == 0) ++search.removed;
    return;
  }
  if (search.ended.size() >= kJobsEndedAtOnce) return;
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) return;  // its host runs
  // One removed since it was listed has no kill switch, and nothing in it.
  const FileDescriptor kill_switch = kill_switch_of(opened);
  const bool killed = kill_switch.valid() && kill_all(kill_switch);
  search.ended.push_back({directory, std::move(opened), killed});
}

// Depth first, so that only the cgroups on the way down are open at once. A job's own cgroups
// are never looked into: its kill ends them too.
void search_for_jobs(const FileDescriptor& opened, const std::filesystem::path& directory, int depth,
                     JobSearch& search) {
  for (const std::string& name : child_names(opened)) {
    if (search.looked_at >= kJobSearchCgroups) return;
    ++search.looked_at;
    FileDescriptor child = open_own_cgroup(opened.get(), name.c_str(), search);
    if (!child.valid()) continue;
    if (name.starts_with(kJobCgroupPrefix)) take_job_of_ended_host(std::move(child), directory / name, search);
    else if (depth + 1 < kJobSearchDepth) search_for_jobs(child, directory / name, depth + 1, search);
  }
}

// The highest job on the way down from `tree` to `own` whose host has ended, held; nothing when
// the first job on the way is a running host's, or there is none.
std::optional<AdoptedJob> hold_ended_job_on_the_way_to(const std::filesystem::path& own, const FileDescriptor& top,
                                                       const std::filesystem::path& tree, const JobSearch& search) {
  const std::filesystem::path below = own.lexically_normal().lexically_relative(tree.lexically_normal());
  if (below.empty() || *below.begin() == "..") return std::nullopt;
  FileDescriptor level(::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
  std::filesystem::path directory = tree;
  for (const std::filesystem::path& name : below) {
    if (name == "." || !level.valid()) return std::nullopt;
    FileDescriptor next = open_own_cgroup(level.get(), name.c_str(), search);
    directory /= name;
    const std::string text = name.string();
    if (next.valid() && text.starts_with(kJobCgroupPrefix) && held_by_its_host(text)) {
      if (::flock(next.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
      return AdoptedJob{directory, std::move(next)};
    }
    level = std::move(next);
  }
  return std::nullopt;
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
  const bool killed = kill().has_value();
  kill_switch_ = FileDescriptor();
  // Still held, so that no start takes it for a job of an ended host meanwhile.
  (void)remove_when_empty(held_, directory_, killed, SteadyClock::now() + kCgroupRemovalWait);
  held_ = FileDescriptor();
  directory_.clear();
}

JobsOfEndedHosts end_jobs_of_ended_hosts(const std::filesystem::path& tree, const std::filesystem::path& own) {
  JobsOfEndedHosts found;
  JobSearch search;
  search.user = ::geteuid();
  FileDescriptor top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!top.valid() || ::fstat(top.get(), &status) != 0) return found;
  search.device = status.st_dev;
  // Held first: the search passes over every job held.
  found.around_this_start = hold_ended_job_on_the_way_to(own, top, tree, search);
  search_for_jobs(top, tree, 0, search);
  // Killed all first, so that they end side by side and the wait is for the slowest only.
  const auto deadline = SteadyClock::now() + kCgroupRemovalWait;
  for (const EndedJob& job : search.ended)
    if (remove_when_empty(job.held, job.directory, job.killed, deadline)) ++search.removed;
  found.removed = search.removed;
  return found;
}

}  // namespace quenlark::platform
