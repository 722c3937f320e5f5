// The lease lock between two processes of the same user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake/manual_clock.h"
#include "fake/spawned_with_output.h"
#include "fake/temporary_tree.h"
#include "media/lease_operations.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

// The helper program holding the lock, started and ended by the test.
class LockHolder {
 public:
  // Starts the helper program whose path the build supplies as QUENLARK_LEASE_LOCK_HOLDER, with
  // the lease folder as its only argument. It keeps the process id and the descriptor of the
  // helper's output.
  explicit LockHolder(const std::filesystem::path& directory) {
    const std::string program = QUENLARK_LEASE_LOCK_HOLDER;
    const std::string folder = directory.string();
    // The array ends with nullptr as exec-style argument lists require; program and folder must
    // stay alive while it is used.
    char* arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
    const fake::SpawnedWithOutput holder = fake::spawn_with_output(arguments);
    pid_ = holder.pid;
    output_ = holder.output;
  }
  // Ends and reaps the holder even when an assertion returns from the test early, then closes the
  // pipe.
  ~LockHolder() {
    kill();
    if (output_ >= 0) ::close(output_);
  }

  // True once the holder says it has the lock.
  bool holds() {
    char said[5] = {};
    std::size_t got = 0;
    // Reads until four bytes have arrived, since a pipe read may return fewer; end of output or an
    // error means the holder never reported the lock.
    while (got < 4) {
      const ssize_t part = ::read(output_, said + got, 4 - got);
      if (part <= 0) return false;
      got += static_cast<std::size_t>(part);
    }
    return std::string(said) == "held";
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Resetting the id makes a second kill, such as the destructor's, do nothing.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

TEST(LeaseLock, AnotherProcessHoldingTheLockTimesOutTheOperationAndItsDeathFreesIt) {
  fake::TemporaryTree tree;
  const auto directory = tree.directory("lease");
  ::chmod(directory.c_str(), 0700);
  fake::ManualClock clock;
  MusicRuntime runtime;
  LeaseContext context{.runtime = runtime,
                       .store = {.directory = directory, .lock_wait = 300ms, .process_id = 7},
                       .clock = clock};

  // While another process holds the lock, the claim waits out the full 300 ms lock_wait before it
  // gives up.
  LockHolder holder(directory);
  ASSERT_TRUE(holder.holds());
  const auto started = std::chrono::steady_clock::now();
  const auto refused = claim_lease(context, "client-a", "thread-1", "run-1");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Timed out waiting for the music playback lease.");
  EXPECT_FALSE(std::filesystem::exists(directory / music_lease_file_name));

  // Killing the holder frees its lock, so the next claim succeeds well within its longer wait.
  holder.kill();
  context.store.lock_wait = 5'000ms;
  const auto freed = std::chrono::steady_clock::now();
  const auto claimed = claim_lease(context, "client-a", "thread-1", "run-1");
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->role, LeaseRole::owner);
  EXPECT_LT(std::chrono::steady_clock::now() - freed, context.store.lock_wait);
}

}  // namespace
}  // namespace quenlark
