#include "platform/posix/job_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/job_reaper_protocol.h"

namespace quenlark::platform {
namespace {

namespace protocol = job_reaper_protocol;

// Above the descriptors the reaper is given, so that placing one cannot overwrite another.
constexpr int kStagingFloor = 10;

Result<FileDescriptor> staged_copy(int descriptor) {
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kStagingFloor);
  if (copy < 0) return fail(os_error_text(errno));
  return FileDescriptor(copy);
}

// Owns what posix_spawn needs set up and torn down around one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The reaper keeps none of the host's descriptors but the two it is given, starts with every
// signal at its default and none blocked, and sees no environment.
Status prepare(SpawnSetup& setup, int lifeline, int kill_switch) {
  int error = posix_spawn_file_actions_adddup2(&setup.actions, lifeline, protocol::lifeline_descriptor);
  if (error == 0 && kill_switch >= 0)
    error = posix_spawn_file_actions_adddup2(&setup.actions, kill_switch, protocol::kill_switch_descriptor);
  const int first_closed = kill_switch >= 0 ? protocol::kill_switch_descriptor + 1 : protocol::lifeline_descriptor + 1;
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_closed);
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (error == 0) error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error != 0) return fail(os_error_text(error));
  return ok();
}

}  // namespace

Result<JobReaper> JobReaper::start(const ReapedJob& job, const std::filesystem::path& program) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  FileDescriptor watched(ends[0]);
  FileDescriptor lifeline(ends[1]);
  auto staged_lifeline = staged_copy(watched.get());
  if (!staged_lifeline) return fail(staged_lifeline.error());
  FileDescriptor staged_kill_switch;
  if (job.kill_switch >= 0) {
    auto staged = staged_copy(job.kill_switch);
    if (!staged) return fail(staged.error());
    staged_kill_switch = std::move(*staged);
  }

  SpawnSetup setup;
  if (auto prepared = prepare(setup, staged_lifeline->get(), staged_kill_switch.get()); !prepared)
    return fail(prepared.error());
  std::vector<std::string> argument_texts{program.string(), std::to_string(job.group)};
  if (job.cgroup) argument_texts.push_back(job.cgroup->string());
  std::vector<char*> arguments;
  for (std::string& text : argument_texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);
  char* no_environment[] = {nullptr};

  pid_t starter = -1;
  if (const int error = ::posix_spawn(&starter, program.c_str(), &setup.actions, &setup.attributes,
                                      arguments.data(), no_environment);
      error != 0)
    return fail("The reaper could not be started: " + os_error_text(error));
  // The program's first process ends as soon as the reaper runs (job_reaper_protocol.h).
  int status = 0;
  while (::waitpid(starter, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("The reaper could not be started.");
  return JobReaper(std::move(lifeline));
}

void JobReaper::dismiss() {
  if (!lifeline_.valid()) return;
  (void)!::write(lifeline_.get(), &protocol::dismissed, 1);
  lifeline_ = FileDescriptor();
}

std::filesystem::path installed_job_reaper() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without its own path the host names no reaper, and every job it contains is refused.
  if (error) return {};
  return program.parent_path() / protocol::program_name;
}

}  // namespace quenlark::platform
