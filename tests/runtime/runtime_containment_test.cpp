/*
 * Checks that contain_runtime_process wraps an already spawned child in a RuntimeChild that holds
 * the child, a job and the given generation, and that releasing that RuntimeChild ends the process
 * with SIGKILL. When containment fails, the call returns a fixed error sentence and the child is
 * still killed, so it is not left running.
 */
#include "runtime/runtime_containment.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake/containment_place.h"
#include "fake/hang_limit.h"
#include "platform/posix/posix_process_shell.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

// exec makes sleep replace the shell, so the spawned pid is the sleeping process itself. Thirty
// seconds outlasts the test, so any end that is seen comes from a kill.
platform::SpawnRequest sleeper() { return {"/bin/sh", {"-c", "exec sleep 30"}, {}}; }

// Drains events until none arrives within hang_limit and returns the signal field of the last
// event, or nothing when no event came.
std::optional<int> ending_signal(platform::SpawnedProcess& spawned) {
  std::optional<int> signal;
  while (auto event = spawned.events->receive_for(test::hang_limit)) signal = event.value->signal;
  return signal;
}

TEST(RuntimeContainmentTest, KeepsTheChildItsJobAndItsGeneration) {
  platform::PosixProcessShell shell(1s, fake::containment_place());
  auto spawned = shell.spawn(sleeper());
  ASSERT_TRUE(spawned);
  auto runtime = contain_runtime_process(shell, spawned->child, 7);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(runtime->generation, 7u);
  EXPECT_EQ(runtime->child, spawned->child);
  ASSERT_NE(runtime->job, nullptr);
  *runtime = RuntimeChild{};  // released: its job ends what runs in it
  EXPECT_EQ(ending_signal(*spawned), SIGKILL);
}

// A shell without containment refuses every child and kills it.
class ShellWithoutJobs final : public platform::ProcessShell {
 public:
  explicit ShellWithoutJobs(platform::ProcessShell& real) : real_(real) {}
  Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest& request) override {
    return real_.spawn(request);
  }

 private:
  platform::ProcessShell& real_;
};

TEST(RuntimeContainmentTest, GivesTheSentenceOfAFailedContainmentWithTheChildKilled) {
  platform::PosixProcessShell real(1s, fake::containment_place());
  ShellWithoutJobs shell(real);
  auto spawned = shell.spawn(sleeper());
  ASSERT_TRUE(spawned);
  auto runtime = contain_runtime_process(shell, spawned->child, 1);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), "The system could not create the runtime process boundary.");
  EXPECT_EQ(ending_signal(*spawned), SIGKILL);
}

}  // namespace
}  // namespace quenlark
