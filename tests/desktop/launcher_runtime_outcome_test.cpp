// The launcher page learns how the runtime's start ended even when it starts listening only after
// the host's last event: the real supervisor, the real stand-in runtime (or a file that cannot run
// in its place), the real window system, and a launcher page whose script is held back until the
// supervisor has given up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "page_text.h"
#include "fake/containment_place.h"
#include "fake/unrunnable_programs.h"
#include "platform/posix/child_launch.h"
#include "platform/posix/posix_process_shell.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// The real process shell with the test's script for the stand-in; with a file to run instead,
// every start runs that file in the runtime's place, as a broken package would.
class RuntimeShell final : public platform::ProcessShell {
 public:
  RuntimeShell(std::filesystem::path script, std::optional<std::filesystem::path> instead)
      : script_(std::move(script)), instead_(std::move(instead)) {}

  Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest& request) override {
    auto changed = request;
    changed.environment.emplace_back("QUENLARK_STAND_IN_SCRIPT", script_.string());
    if (instead_) {
      auto file = open_file(*instead_, O_RDONLY | O_CLOEXEC);
      if (!file) return fail(file.error());
      changed.program_file = std::make_shared<const FileDescriptor>(std::move(*file));
    }
    return shell_.spawn(changed);
  }
  Result<std::unique_ptr<platform::ProcessJob>> contain(platform::ChildProcess& child) override {
    return shell_.contain(child);
  }

 private:
  platform::PosixProcessShell shell_{Timings{}.stdin_write_timeout, fake::containment_place()};
  std::filesystem::path script_;
  std::optional<std::filesystem::path> instead_;
};

struct Outcome {
  const char* name;
  std::optional<Unrunnable> unrunnable;  // none: the stand-in runs and exits at once
  std::string reason;                    // what the launcher's detail ends with

  friend void PrintTo(const Outcome& outcome, std::ostream* out) { *out << outcome.name; }
};

class LauncherRuntimeOutcome : public DesktopFixture, public ::testing::WithParamInterface<Outcome> {
 protected:
  void TearDown() override {
    release_page_ = true;
    app_.reset();
    DesktopFixture::TearDown();
  }

  // Starts the host, holding the launcher page's script back until the test releases it.
  App& start_host(const Outcome& outcome) {
    const auto script = root_ / "stand-in-script.json";
    std::ofstream(script) << json{{"launches", json::array({json{{"send_ready", false}, {"exit_after_ms", 0}, {"exit_code", 3}}})}}.dump();
    std::optional<std::filesystem::path> instead;
    if (outcome.unrunnable) {
      instead = root_ / "unrunnable-runtime";
      write_unrunnable_program(*instead, *outcome.unrunnable);
    }
    shell_ = std::make_unique<RuntimeShell>(script, instead);
    before_serving_ = [this](const platform::BundledRequest& request) {
      if (request.path != "/main.js") return;
      const auto given_up = std::chrono::steady_clock::now() + hang_limit;
      while (!release_page_ && std::chrono::steady_clock::now() < given_up) std::this_thread::sleep_for(10ms);
    };
    folders_.executable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";
    Timings timings;
    timings.relaunch_pause_unit = 10ms;
    timings.exhaustion_report_pause = 10ms;
    EXPECT_TRUE(run_setup_hook(make_app(*shell_, timings)));
    return *app_;
  }

  std::optional<json> last_runtime_event() { return *app_->desktop().last_runtime_event.lock(); }

  std::string page_text(const std::string& expression) {
    return test::page_text(system_->gtk_window(agent_control_label)->web_view(), expression);
  }

  std::atomic<bool> release_page_{false};
  std::unique_ptr<RuntimeShell> shell_;
};

TEST_P(LauncherRuntimeOutcome, ALauncherThatListensAfterTheLastEventShowsTheFailureAndItsRetry) {
  App& app = start_host(GetParam());
  ASSERT_TRUE(spin_until([&] {
    const auto last = last_runtime_event();
    return last && last->value("event", "") == "fatal";
  }));
  EXPECT_FALSE(app.desktop().supervisor_running);
  const json fatal = *last_runtime_event();
  EXPECT_EQ(fatal.value("can_retry", false), true);

  // Nothing is sent after this; the page listens only now.
  release_page_ = true;
  ASSERT_TRUE(spin_until([&] {
    return page_text("document.getElementById('runtime-text').textContent") ==
           "Quenlark could not start its local runtime.";
  })) << fatal.dump();
  EXPECT_EQ(page_text("String(document.getElementById('retry').hidden)"), "false");
  const std::string detail = page_text("document.getElementById('runtime-detail').textContent");
  EXPECT_EQ(detail, fatal.value("message", ""));
  EXPECT_TRUE(detail.ends_with(GetParam().reason)) << detail;
  EXPECT_TRUE(keep_screenshot(*system_->gtk_window(agent_control_label),
                              std::string("desktop-launcher-runtime-") + GetParam().name + ".png"));
}

INSTANTIATE_TEST_SUITE_P(
    EveryAttemptFails, LauncherRuntimeOutcome,
    ::testing::Values(Outcome{"exits_at_once", std::nullopt, "stopped unexpectedly."},
                      Outcome{"script", Unrunnable::script, platform::script_program_text},
                      Outcome{"other_machine", Unrunnable::other_machine, "Exec format error (os error 8)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlark::test
