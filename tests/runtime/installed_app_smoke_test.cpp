// The installed-app smoke contract: the readiness record in place of the workspace, the hidden
// launcher, and the stop file that ends the host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "diagnostics/acceptance_proof.h"
#include "diagnostics/installed_app_ready.h"
#include "diagnostics/startup_proof.h"
#include "fake/fake_host.h"
#include "fake/scoped_environment.h"
#include "platform/process_identity.h"
#include "runtime/ready_proofs.h"
#include "runtime/supervisor_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using test::SupervisorTest;

// The tests compare the record against `installed_app_ready_text` built from this same URL and the
// current process id.
constexpr const char* kWorkspaceUrl = "http://127.0.0.1:5123/?agent=fabrin";

// A 5 ms poll means the 30 to 60 ms sleeps below span six to twelve polls, long enough for the
// watcher to have reacted if it were going to.
Timings smoke_timings() {
  Timings timings;
  timings.smoke_stop_poll = 5ms;
  timings.smoke_exit_delay = 20ms;
  return timings;
}

// Each test gets its own temporary tree for the record and stop files, a fake host using the smoke
// timings, and an "agent-control" window opened at construction to act as the launcher.
class InstalledAppSmokeTest : public ::testing::Test {
 protected:
  InstalledAppSmokeTest() { launcher = host.open_window("agent-control", "quenlark-app://localhost/index.html"); }
  // Stops the tasks the host's app has spawned, a stop-file watcher among them, so none keeps
  // polling after the test body.
  void TearDown() override { host.app.tasks().stop_all(); }

  std::filesystem::path ready_path() const { return tree / "ready.json"; }
  std::filesystem::path stop_path() const { return tree / "stop"; }
  bool launcher_visible() const { return launcher->snapshot().visible; }
  // Writes the record for the fixture's host at `tree/ready.json` with the fixed URL; the returned
  // Status is true on success and otherwise carries `error()`.
  Status ready() { return write_install_smoke_ready(host.app, ready_path().string(), kWorkspaceUrl); }
  // Reads the atomic flag on the desktop state that the tests take as the sign that a stop-file
  // watcher was started.
  bool watching() { return host.app.desktop().smoke_watcher_started.load(); }
  static bool wait_until(const std::function<bool()>& done) { return SupervisorTest::wait_until(done); }

  fake::TemporaryTree tree;
  // Declared after `tree` and so destroyed before it, while the paths it was given are still
  // there.
  fake::FakeHost host{smoke_timings()};
  std::shared_ptr<fake::FakeWindow> launcher;
};

TEST_F(InstalledAppSmokeTest, WithoutAStopFileTheRecordIsWrittenOnceAndNoWatcherRuns) {
  // With the stop variable unset for this scope, the record is written but no watcher is started.
  fake::ScopedVariable stop(install_smoke_stop_variable, std::nullopt);
  ASSERT_TRUE(launcher->show());
  ASSERT_TRUE(ready());
  EXPECT_EQ(read_file(ready_path()).value(), installed_app_ready_text(platform::current_process_id(), kWorkspaceUrl));
  EXPECT_FALSE(launcher_visible());
  EXPECT_FALSE(watching());

  // A later launch finds the record there: the harness hears of it and the launcher stays as it is.
  ASSERT_TRUE(launcher->show());
  // A second write is refused because the file exists, and the launcher shown again stays visible,
  // so the failure comes before any hiding.
  const Status again = ready();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("exists"), std::string::npos) << again.error();
  EXPECT_TRUE(launcher_visible());
}

TEST_F(InstalledAppSmokeTest, TheStopFileEndsTheHostWithZero) {
  fake::ScopedVariable stop(install_smoke_stop_variable, stop_path().string());
  // With a stop path set, one call writes the record, starts the watcher and hides the launcher.
  ASSERT_TRUE(ready());
  EXPECT_TRUE(watching());
  EXPECT_FALSE(launcher_visible());
  const std::string record = read_file(ready_path()).value();

  // A relaunch after the watcher was armed only hides the launcher again.
  ASSERT_TRUE(launcher->show());
  // Once the watcher is running, a repeat call succeeds with another URL, yet the record keeps its
  // first content; only the launcher is hidden again.
  ASSERT_TRUE(write_install_smoke_ready(host.app, ready_path().string(), "http://127.0.0.1:1/"));
  EXPECT_FALSE(launcher_visible());
  EXPECT_EQ(read_file(ready_path()).value(), record);

  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(host.windows.exit_code());
  // The watcher must see the file on a later poll, end the host with exit code 0, and set
  // `runtime_stopping` so the runtime is asked to shut down.
  std::ofstream(stop_path()) << "stop";
  ASSERT_TRUE(wait_until([&] { return host.windows.exit_code().has_value(); }));
  EXPECT_EQ(host.windows.exit_code(), 0);
  EXPECT_TRUE(host.app.desktop().runtime_stopping.load()) << "the runtime was asked to shut down";
}

TEST_F(InstalledAppSmokeTest, AStopFileThatIsAlreadyThereFiresAtOnceAndADirectoryNever) {
  fake::ScopedVariable stop(install_smoke_stop_variable, stop_path().string());
  // A directory at the stop path must not count: ten polls pass without an exit.
  tree.directory("stop");
  ASSERT_TRUE(ready());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(host.windows.exit_code());
  std::filesystem::remove(stop_path());

  // A second host whose stop file already exists before its watcher starts must exit with 0
  // without waiting for the file to appear.
  fake::FakeHost other{smoke_timings()};
  std::ofstream(tree / "other-stop") << "";
  // The task runs on the fixture host's task list, so TearDown stops it, but it watches and ends
  // the other host.
  host.app.tasks().spawn("watcher", [&other, path = tree / "other-stop"](std::stop_token token) {
    watch_smoke_stop_file_task(other.app, path, token);
  });
  ASSERT_TRUE(wait_until([&] { return other.windows.exit_code().has_value(); }));
  EXPECT_EQ(other.windows.exit_code(), 0);
}

TEST_F(InstalledAppSmokeTest, AnotherStopEndsTheWatcherQuietly) {
  fake::ScopedVariable stop(install_smoke_stop_variable, stop_path().string());
  ASSERT_TRUE(ready());
  // Setting this by hand acts as if a close had begun; a stop file that appears afterwards must
  // end the watcher without setting an exit code.
  host.app.desktop().runtime_stopping = true;  // a close of the host began
  std::this_thread::sleep_for(30ms);
  std::ofstream(stop_path()) << "";
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(host.windows.exit_code());
}

// A record promises the harness that its stop file ends the host; a stop path that cannot be
// watched would leave the harness waiting for ever, so no record is written then.
TEST_F(InstalledAppSmokeTest, AStopPathThatCannotBeWatchedWritesNoRecord) {
  // A relative path, the root with no parent, and a parent that does not exist: each must fail
  // with its own sentence before any record is written.
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"stop", "the installed-app smoke stop path must be absolute"},
      {"/", "the installed-app smoke stop path has no parent"},
      {(tree / "missing" / "stop").string(), "the installed-app smoke stop directory does not exist"},
  };
  // Each row sets and restores the variable on its own, so no row sees the previous row's stop
  // path.
  for (const auto& row : cases) {
    fake::ScopedVariable stop(install_smoke_stop_variable, row.value);
    const Status status = ready();
    ASSERT_FALSE(status) << row.value;
    EXPECT_EQ(status.error(), row.error);
    EXPECT_FALSE(std::filesystem::exists(ready_path()));
    EXPECT_TRUE(launcher_visible());
    EXPECT_FALSE(watching());
  }
}

TEST_F(InstalledAppSmokeTest, ReadinessPathsAnExistingFileAndTheLauncher) {
  fake::ScopedVariable stop(install_smoke_stop_variable, stop_path().string());
  EXPECT_EQ(write_install_smoke_ready(host.app, "ready.json", kWorkspaceUrl).error(),
            "the installed-app smoke readiness path must be absolute");
  EXPECT_EQ(write_install_smoke_ready(host.app, (tree / "no" / "ready.json").string(), kWorkspaceUrl).error(),
            "the installed-app smoke readiness directory does not exist");

  // A file left over from before is neither overwritten nor accepted, and the launcher stays
  // visible and no watcher starts.
  std::ofstream(ready_path()) << "left over";
  EXPECT_FALSE(ready());
  EXPECT_EQ(read_file(ready_path()).value(), "left over");
  EXPECT_TRUE(launcher_visible());
  EXPECT_FALSE(watching());
  std::filesystem::remove(ready_path());

  // With hiding made to fail, the call reports the error, yet the record is already on disk, so
  // the record is written before the launcher is hidden.
  launcher->edit([](auto& state) { state.failures["hide"] = "the display went away"; });
  EXPECT_EQ(ready().error(), "the installed-app smoke launcher could not be hidden: the display went away");
  EXPECT_TRUE(std::filesystem::exists(ready_path()));

  // Once the launcher window is destroyed, the call succeeds because there is nothing left to
  // hide.
  ASSERT_TRUE(launcher->destroy());
  EXPECT_TRUE(ready()) << "with no launcher there is nothing to hide";
}

// The supervisor with the real stand-in runtime: a ready runtime gives the proofs and the
// readiness record instead of a workspace, and the stop file ends it all.
class SupervisedSmokeTest : public SupervisorTest {
 protected:
  SupervisedSmokeTest() : SupervisorTest(smoke_supervisor_timings()) {}
  // Starts from the supervisor's timings and only adds a 10 ms stop poll and a 100 ms exit delay.
  static Timings smoke_supervisor_timings() {
    Timings timings = test::supervisor_timings();
    timings.smoke_stop_poll = 10ms;
    timings.smoke_exit_delay = 100ms;
    return timings;
  }
};

// All four variables point into the fixture's tree, so the proofs, the record and the stop file
// are all checked there.
TEST_F(SupervisedSmokeTest, AReadyRuntimeWritesTheProofsAndOpensNoWorkspace) {
  fake::ScopedVariable startup(startup_proof_variable, (tree_ / "startup.json").string());
  fake::ScopedVariable acceptance(acceptance_proof_variable, (tree_ / "acceptance.json").string());
  fake::ScopedVariable ready(install_smoke_ready_variable, (tree_ / "ready.json").string());
  fake::ScopedVariable stop(install_smoke_stop_variable, (tree_ / "stop").string());
  ASSERT_TRUE(start_runtime_supervisor(app()));
  // The launcher being hidden is the sign that the smoke path ran, since in this mode no workspace
  // is opened.
  ASSERT_TRUE(wait_until([&] { return !windows_.fake_window("agent-control")->snapshot().visible; }));

  // Here the record carries the runtime's own origin, taken from the desktop's weak pointer once
  // the runtime is ready, not a fixed URL.
  const std::string origin = desktop().trusted_runtime_origin.lock()->value();
  EXPECT_EQ(read_file(tree_ / "ready.json").value(), installed_app_ready_text(platform::current_process_id(), origin));
  struct stat status {};
  ASSERT_EQ(::stat((tree_ / "ready.json").c_str(), &status), 0);
  // Only the owner may read or write the record.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(workspace());
  EXPECT_NE(read_file(tree_ / "startup.json").value_or("").find("\"id\": \"runtime_ready\""), std::string::npos);
  EXPECT_NE(read_file(tree_ / "acceptance.json").value_or("").find("\"id\": \"desktop_ready\""), std::string::npos);

  // The stop file must end the host with exit code 0, let the supervisor finish and leave no
  // runtime registered.
  std::ofstream(tree_ / "stop") << "";
  ASSERT_TRUE(wait_until([&] { return windows_.exit_code().has_value(); }));
  EXPECT_EQ(windows_.exit_code(), 0);
  ASSERT_TRUE(wait_for_supervisor_end());
  EXPECT_FALSE(runtime_registered());
  // The runtime must receive "shutdown" once, as its last line, even though both the stop file and
  // the supervisor's end lead to a stop.
  const auto lines = stdin_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "shutdown");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "shutdown"), 1);
  EXPECT_FALSE(workspace());
}

}  // namespace
}  // namespace quenlark
