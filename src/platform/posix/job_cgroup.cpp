#include "platform/posix/job_cgroup.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "core/random.h"

namespace quenlark::platform {
namespace {

// How long releasing a cgroup waits for its killed processes to be gone before it can remove
// the cgroup; past it the empty directory stays behind.
constexpr std::chrono::milliseconds kCgroupRemovalWait{1'000};

SpawnFailure refused(const char* sentence, const char* reason, int error) {
  return SpawnFailure{sentence, ContainmentFault{"cgroup", reason, error, std::nullopt, std::nullopt}};
}

void remove_when_empty(const std::filesystem::path& directory) {
  const auto deadline = std::chrono::steady_clock::now() + kCgroupRemovalWait;
  auto events = open_file(directory / "cgroup.events", O_RDONLY);
  while (::rmdir(directory.c_str()) != 0 && errno == EBUSY && events &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd changed{events->get(), POLLPRI, 0};
    ::poll(&changed, 1, 10);
  }
}

}  // namespace

std::filesystem::path new_job_directory(const std::filesystem::path& parent) {
  return parent / (std::string(kJobCgroupPrefix) + std::to_string(::getpid()) + "-" + random_hex(8));
}

tl::expected<JobCgroup, SpawnFailure> JobCgroup::make(const std::filesystem::path& parent) {
  JobCgroup made;
  const auto directory = new_job_directory(parent);
  if (::mkdir(directory.c_str(), 0755) != 0) return tl::unexpected(refused(kBoundaryNotCreated, "not_created", errno));
  made.directory_ = directory;
  auto kill_switch = open_file(directory / "cgroup.kill", O_WRONLY);
  if (!kill_switch) return tl::unexpected(refused(kBoundaryNotSecured, "not_killable", errno));
  made.kill_switch_ = std::move(*kill_switch);
  return made;
}

Status JobCgroup::kill() const {
  if (!kill_switch_.valid()) return fail("The cgroup cannot be killed.");
  if (::pwrite(kill_switch_.get(), "1", 1, 0) != 1) return fail(os_error_text(errno));
  return ok();
}

JobCgroup::JobCgroup(JobCgroup&& other) noexcept
    : directory_(std::exchange(other.directory_, {})), kill_switch_(std::move(other.kill_switch_)) {}

JobCgroup& JobCgroup::operator=(JobCgroup&& other) noexcept {
  if (this != &other) {
    release();
    directory_ = std::exchange(other.directory_, {});
    kill_switch_ = std::move(other.kill_switch_);
  }
  return *this;
}

JobCgroup::~JobCgroup() { release(); }

void JobCgroup::release() {
  if (directory_.empty()) return;
  (void)kill();
  kill_switch_ = FileDescriptor();
  remove_when_empty(directory_);
  directory_.clear();
}

}  // namespace quenlark::platform
