// The supervisor on the real window system with the stand-in runtime: the launcher gives way to
// the runtime's workspace, and a killed runtime brings the launcher back until its relaunch.
#include <gtest/gtest.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "app/setup_hook.h"
#include "core/files.h"
#include "desktop_fixture.h"
#include "fake/containment_place.h"
#include "fake/scoped_environment.h"
#include "platform/posix/posix_process_shell.h"
#include "platform/window_state.h"
#include "runtime/stand_in_record.h"
#include "shared/window_labels.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// The real window system, with every runtime event the pages are sent kept for the test.
class RecordingWindowSystem final : public platform::WindowSystem {
 public:
  explicit RecordingWindowSystem(platform::WindowSystem& inner) : inner_(inner) {}
  MainThreadExecutor& main_thread() override { return inner_.main_thread(); }
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions& options) override {
    return inner_.create_window(options);
  }
  std::shared_ptr<platform::Window> find_window(std::string_view label) const override { return inner_.find_window(label); }
  std::vector<std::shared_ptr<platform::Window>> windows() const override { return inner_.windows(); }
  std::vector<platform::Display> displays() const override { return inner_.displays(); }
  std::optional<platform::Display> primary_display() const override { return inner_.primary_display(); }
  Status emit_all(std::string_view event, const json& payload) override {
    if (event == "quenlark-runtime") {
      std::lock_guard lock(mutex_);
      runtime_events_.push_back(payload.value("event", ""));
    }
    return inner_.emit_all(event, payload);
  }
  void set_command_handler(platform::CommandHandler handler) override { inner_.set_command_handler(std::move(handler)); }
  void set_navigation_policy(platform::NavigationPolicy policy) override { inner_.set_navigation_policy(std::move(policy)); }
  void set_page_load_handler(platform::PageLoadHandler handler) override { inner_.set_page_load_handler(std::move(handler)); }
  void set_process_failed_handler(platform::ProcessFailedHandler handler) override {
    inner_.set_process_failed_handler(std::move(handler));
  }
  bool request_exit(int code) override { return inner_.request_exit(code); }

  std::vector<std::string> runtime_events() const {
    std::lock_guard lock(mutex_);
    return runtime_events_;
  }

 private:
  platform::WindowSystem& inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> runtime_events_;
};

class RuntimeWorkspace : public DesktopFixture {
 protected:
  void TearDown() override {
    app_.reset();
    DesktopFixture::TearDown();
  }

  App& make_supervising_app(platform::WindowStateKeeper* keeper = nullptr) {
    recording_ = std::make_unique<RecordingWindowSystem>(*system_);
    folders_.executable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";
    app_ = std::make_unique<App>(AppServices{.windows = *recording_,
                                             .processes = shell_,
                                             .clock = clock_,
                                             .folders = folders_,
                                             .timings = {},
                                             .tray_system = &tray_,
                                             .url_opener = &opener_,
                                             .window_state = keeper});
    system_->set_command_handler(page_command_handler(*app_, context_));
    system_->set_navigation_policy(page_navigation_policy(*app_, context_));
    return *app_;
  }

  // Runs the event loop with `step` every 20 ms on the main thread until it returns true; a host
  // that never ends is stopped with exit code 99.
  int run_host(App& app, std::function<bool()>& step) {
    return run_stepping([&] { EXPECT_TRUE(run_setup_hook(app)); }, step);
  }

  // Whether the hidden launcher's scripts have run, so it answers the host's save requests.
  bool launcher_listening() {
    auto launcher = window(agent_control_label);
    if (!launcher || webkit_web_view_is_loading(launcher->web_view())) return false;
    const std::string probe = "if (window.quenlarkSaveHandlers) document.title = 'listening';";
    webkit_web_view_evaluate_javascript(launcher->web_view(), probe.c_str(), static_cast<gssize>(probe.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return title(agent_control_label) == "listening";
  }

  std::shared_ptr<platform::gtk::GtkWebWindow> window(std::string_view label) const { return system_->gtk_window(label); }
  bool shown(std::string_view label) const {
    auto found = window(label);
    return found && found->is_visible().value_or(false);
  }
  std::string title(std::string_view label) const {
    auto found = window(label);
    const char* text = found ? webkit_web_view_get_title(found->web_view()) : nullptr;
    return text ? text : "";
  }
  bool workspace_page_shown() const {
    return shown(runtime_workspace_label) && !shown(agent_control_label) &&
           title(runtime_workspace_label) == "Quenlark stand-in workspace";
  }
  std::size_t count(const std::string& event) const {
    const auto events = recording_->runtime_events();
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }

  platform::PosixProcessShell shell_{Timings{}.stdin_write_timeout, fake::containment_place()};
  std::unique_ptr<RecordingWindowSystem> recording_;
};

TEST_F(RuntimeWorkspace, TheWorkspaceReplacesTheLauncherAndComesBackAfterACrash) {
  App& app = make_supervising_app();
  ASSERT_TRUE(run_setup_hook(app));
  ASSERT_TRUE(spin_until([&] { return shown(agent_control_label); }));
  ASSERT_TRUE(spin_until([&] { return workspace_page_shown(); }))
      << ::testing::PrintToString(recording_->runtime_events()) << " workspace " << (window(runtime_workspace_label) != nullptr)
      << " shown " << shown(runtime_workspace_label) << " launcher " << shown(agent_control_label) << " title " << title(runtime_workspace_label);
  const std::string first_origin = lock_trusted_origin_state(app.desktop())->value();
  EXPECT_EQ(window(runtime_workspace_label)->url().value(), first_origin);

  EXPECT_TRUE(keep_screenshot(*window(runtime_workspace_label), "runtime-workspace.png"));

  pid_t pid = 0;
  {
    auto slot = lock_runtime_state(app.desktop());
    ASSERT_TRUE(slot->has_value());
    pid = static_cast<pid_t>((*slot)->child->pid());
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return count("restarting") >= 1; }));
  EXPECT_TRUE(shown(agent_control_label));
  EXPECT_FALSE(window(runtime_workspace_label));
  ASSERT_TRUE(spin_until([&] { return workspace_page_shown() && count("recovered") >= 2; }));
  EXPECT_EQ(recording_->runtime_events(),
            (std::vector<std::string>{"starting", "starting", "recovered", "restarting", "restarting", "starting",
                                      "recovered"}));
  EXPECT_NE(lock_trusted_origin_state(app.desktop())->value(), first_origin);
}

// A runtime that attests its launch without a usable address: the launcher stays, with no
// failure on its page, and the runtime keeps running.
class AddresslessRuntime : public RuntimeWorkspace, public ::testing::WithParamInterface<json> {
 protected:
  // What the launcher's own page shows of the runtime: its `data-runtime` phase.
  std::string launcher_phase() {
    const std::string probe = "document.title = 'phase:' + document.body.dataset.runtime;";
    webkit_web_view_evaluate_javascript(window(agent_control_label)->web_view(), probe.c_str(),
                                        static_cast<gssize>(probe.size()), nullptr, nullptr, nullptr, nullptr, nullptr);
    spin_until([&] { return title(agent_control_label).starts_with("phase:"); });
    return title(agent_control_label);
  }
};

TEST_P(AddresslessRuntime, LeavesTheLauncherWithoutAFailureAndTheRuntimeRunning) {
  const auto record = root_ / "stand-in-record.jsonl";
  const auto script = root_ / "stand-in-script.json";
  std::ofstream(script) << json{{"record", record.string()}, {"launches", json::array({{{"url", GetParam()}}})}}.dump();
  // The runtime inherits the host's environment; the script lies outside the measured tree.
  fake::ScopedVariable script_variable("QUENLARK_STAND_IN_SCRIPT", script.string());

  App& app = make_supervising_app();
  ASSERT_TRUE(run_setup_hook(app));
  // The address is read right after the journal's delivery, which the stand-in records.
  ASSERT_TRUE(spin_until([&] { return read_file(record).value_or("").find(R"("stdin")") != std::string::npos; }))
      << read_file(record).value_or("(no record)");
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(window(agent_control_label)->web_view()); }));
  // Time for anything the host would still send the pages.
  (void)spin_until([] { return false; }, 500ms);

  EXPECT_EQ(recording_->runtime_events(), std::vector<std::string>{"starting"});
  EXPECT_EQ(launcher_phase(), "phase:starting");
  EXPECT_TRUE(shown(agent_control_label));
  EXPECT_FALSE(window(runtime_workspace_label));
  // The one runtime launched is still the supervisor's: an end would have brought `restarting`.
  EXPECT_TRUE(app.desktop().supervisor_running.load());
  EXPECT_TRUE(lock_runtime_state(app.desktop())->has_value());
  const auto entries = read_stand_in_record(record);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const json& entry) { return entry.contains("pid"); }), 1);
}

INSTANTIATE_TEST_SUITE_P(NoUrlOrLocalhost, AddresslessRuntime, ::testing::Values(json(nullptr), json("http://localhost:4000/")));

// Quitting by closing the launcher: the launcher page saves, the host stops the runtime with a
// `shutdown` line and the event loop ends with exit code 0.
TEST_F(RuntimeWorkspace, ClosingTheLauncherStopsTheRuntimeAndExitsWithZero) {
  const auto record = root_ / "stand-in-record.jsonl";
  const auto script = root_ / "stand-in-script.json";
  std::ofstream(script) << json{{"record", record.string()}, {"launches", json::array({json::object()})}}.dump();
  // The runtime inherits the host's environment; the script lies outside the measured tree.
  ::setenv("QUENLARK_STAND_IN_SCRIPT", script.c_str(), 1);

  App& app = make_supervising_app();
  enum class Stage { starting, closing, exiting } stage = Stage::starting;
  std::function<bool()> step = [&] {
    switch (stage) {
      case Stage::starting: {
        if (!workspace_page_shown()) return false;
        auto launcher = window(agent_control_label);
        if (webkit_web_view_is_loading(launcher->web_view())) return false;
        // The hidden launcher answers the save request once its own scripts have run.
        const std::string probe = "if (window.quenlarkSaveHandlers) document.title = 'listening';";
        webkit_web_view_evaluate_javascript(launcher->web_view(), probe.c_str(), static_cast<gssize>(probe.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        if (title(agent_control_label) == "listening") stage = Stage::closing;
        return false;
      }
      case Stage::closing:
        EXPECT_TRUE(window(agent_control_label)->close());
        stage = Stage::exiting;
        return true;
      case Stage::exiting:
        return true;
    }
    return true;
  };
  const int code = run_host(app, step);
  ::unsetenv("QUENLARK_STAND_IN_SCRIPT");

  EXPECT_EQ(code, 0);
  EXPECT_EQ(stage, Stage::exiting);
  EXPECT_NE(read_file(record).value_or("").find(R"("stdin":"shutdown")"), std::string::npos)
      << read_file(record).value_or("(no record)");
  EXPECT_TRUE(app.desktop().runtime_stopping);
}

// The program's own window-state keeping: the workspace's size, changed by the person, is what the
// next start finds under "main" after the person closes the workspace and the host exits.
TEST_F(RuntimeWorkspace, TheWorkspacesSizeIsKeptAfterAResizeAndAClose) {
  const auto file = folders_.roaming_data / platform::window_state_file_name;
  const platform::PhysicalSize resized{820, 590};
  int code = -1;
  {
    platform::WindowStateKeeper keeper({file, track_window_state, map_window_state_label});
    App& app = make_supervising_app(&keeper);
    enum class Stage { starting, resizing, closing, exiting } stage = Stage::starting;
    std::function<bool()> step = [&] {
      switch (stage) {
        case Stage::starting:
          if (workspace_page_shown() && launcher_listening()) stage = Stage::resizing;
          return false;
        case Stage::resizing:
          if (window(runtime_workspace_label)->outer_size().value_or(platform::PhysicalSize{}) == resized) {
            stage = Stage::closing;
          } else {
            EXPECT_TRUE(window(runtime_workspace_label)->set_size(resized));
          }
          return false;
        case Stage::closing:
          // The person's close: the pages are asked to save, then the host exits.
          EXPECT_TRUE(window(runtime_workspace_label)->close());
          stage = Stage::exiting;
          return true;
        case Stage::exiting:
          return true;
      }
      return true;
    };
    code = run_host(app, step);
    // What the program does once its event loop has ended.
    EXPECT_TRUE(keeper.save());
    EXPECT_EQ(stage, Stage::exiting);
  }
  EXPECT_EQ(code, 0);

  const auto stored = platform::read_window_state(file);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored.count("main"));
  EXPECT_EQ(stored.at("main").width, resized.width);
  EXPECT_EQ(stored.at("main").height, resized.height);
}

}  // namespace
}  // namespace quenlark::test
