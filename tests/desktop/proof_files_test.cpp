// The proof files that test harnesses ask for, from the real program and from the launcher page
// through the real bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <set>

#include "app/setup_hook.h"
#include "core/files.h"
#include "core/timings.h"
#include "desktop_fixture.h"
#include "diagnostics/acceptance_proof.h"
#include "diagnostics/installed_app_ready.h"
#include "diagnostics/startup_proof.h"
#include "fake/scoped_environment.h"
#include "shared/window_labels.h"
#include "host_program.h"

// Last, because Xlib defines names such as Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A top-level window of the display.
struct ScreenWindow {
  bool mapped = false;
  int width = 0;
  int height = 0;
};

// The top-level windows that process `pid` put on this test's display, read from the X server.
std::vector<ScreenWindow> windows_of_process(pid_t pid) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  Display* display = gdk_x11_display_get_xdisplay(gdk_display);
  std::vector<ScreenWindow> found;
  // A window may go away while it is looked at; the trap keeps that from ending the test.
  gdk_x11_display_error_trap_push(gdk_display);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  ::Window root = DefaultRootWindow(display), parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned index = 0; index < count; ++index) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool has_pid = XGetWindowProperty(display, children[index], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                              &format, &items, &after, &data) == Success &&
                           data != nullptr && items == 1;
      const bool ours = has_pid && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data != nullptr) XFree(data);
      XWindowAttributes attributes{};
      if (ours && XGetWindowAttributes(display, children[index], &attributes))
        found.push_back({attributes.map_state == IsViewable, attributes.width, attributes.height});
    }
    if (children != nullptr) XFree(children);
  }
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return found;
}

// Windows of at least the launcher's minimum size: the launcher and the workspace, not the
// toolkit's own small helper windows.
std::size_t full_windows(const std::vector<ScreenWindow>& windows) {
  return static_cast<std::size_t>(std::count_if(windows.begin(), windows.end(),
                                                [](const ScreenWindow& window) { return window.width >= 640; }));
}
std::size_t shown_windows(const std::vector<ScreenWindow>& windows) {
  return static_cast<std::size_t>(
      std::count_if(windows.begin(), windows.end(), [](const ScreenWindow& window) { return window.mapped; }));
}

std::string describe(const std::vector<ScreenWindow>& windows) {
  std::string text;
  for (const ScreenWindow& window : windows)
    text += std::to_string(window.width) + "x" + std::to_string(window.height) + (window.mapped ? " shown; " : " hidden; ");
  return text;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A process that ended but that nobody has collected yet is gone as well.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto state = stat.rfind(')');
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] == 'Z';
}

// The program itself with the stand-in runtime, in a home of its own, with the proof variables
// the test gives. Its proofs are kept in that home, which goes only once the program has ended:
// the fixture's own folder goes first, while the program may still be writing a proof.
class ProgramProofs : public DesktopFixture {
 protected:
  ProgramProofs() = default;
  explicit ProgramProofs(json launches) : program_(std::move(launches)) {}

  std::optional<pid_t> runtime_pid() const {
    for (const json& entry : program_.records())
      if (entry.contains("pid")) return entry["pid"].get<pid_t>();
    return std::nullopt;
  }

  HostProgram program_;
};

TEST_F(ProgramProofs, TheStartupProofHoldsBothMilestonesOfTheRunningHost) {
  const auto proof_path = program_.home() / "startup-proof.json";
  const pid_t pid = program_.start({}, {std::string(startup_proof_variable) + "=" + proof_path.string()});
  ASSERT_TRUE(spin_until([&] { return read_file(proof_path).value_or("").find("passed") != std::string::npos; }))
      << read_file(proof_path).value_or("(no proof)") << program_.record_text()
      << " exit " << program_.wait_for_exit(pid, 10ms).value_or(-1);

  const std::string text = read_file(proof_path).value();
  EXPECT_EQ(text.back(), '}');
  auto proof = parse_startup_proof(text);
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->contract, "quenlark.visual-startup.v1");
  EXPECT_EQ(proof->platform, "linux");
  EXPECT_EQ(proof->host_pid, static_cast<std::uint32_t>(pid));
  ASSERT_EQ(proof->milestones.size(), 2u);
  EXPECT_LE(proof->milestones[0].elapsed_ms, proof->milestones[1].elapsed_ms);
  std::set<std::string> ids{proof->milestones[0].id, proof->milestones[1].id};
  EXPECT_EQ(ids, (std::set<std::string>{"auth_screen_interactive", "runtime_ready"}));
  // Without the smoke variables the workspace comes up as usual.
  EXPECT_TRUE(spin_until([&] { return shown_windows(windows_of_process(pid)) == 1; }));
}

// The program's main function does work of its own before it hands over to the host's start;
// held there as a slow machine would hold it, the proof's times include that work.
TEST_F(ProgramProofs, TheStartupProofCountsFromTheStartOfTheMainFunction) {
  constexpr auto hold = 5000ms;
  const auto proof_path = program_.home() / "startup-proof.json";
  const auto pid = program_.start_held_before_run(hold, {std::string(startup_proof_variable) + "=" + proof_path.string()});
  if (!pid) GTEST_SKIP() << pid.error();
  ASSERT_TRUE(spin_until([&] { return read_file(proof_path).value_or("").find("passed") != std::string::npos; }))
      << read_file(proof_path).value_or("(no proof)") << program_.record_text();

  auto proof = parse_startup_proof(read_file(proof_path).value());
  ASSERT_TRUE(proof) << proof.error();
  ASSERT_EQ(proof->milestones.size(), 2u);
  for (const StartupMilestone& milestone : proof->milestones) {
    EXPECT_GE(milestone.elapsed_ms, static_cast<std::uint64_t>(hold.count())) << milestone.id;
  }
}

// A smoke run against a runtime that answers the shutdown line, and against one that never does.
class ProgramSmokeRun : public ProgramProofs, public ::testing::WithParamInterface<bool> {
 protected:
  ProgramSmokeRun() : ProgramProofs(json::array({json{{"honour_shutdown", GetParam()}}})) {}
};

TEST_P(ProgramSmokeRun, ReportsReadinessHidesTheLauncherAndEndsOnTheStopFile) {
  const auto ready_path = program_.home() / "ready.json";
  const auto stop_path = program_.home() / "stop";
  const pid_t pid = program_.start({}, {std::string(install_smoke_ready_variable) + "=" + ready_path.string(),
                                        std::string(install_smoke_stop_variable) + "=" + stop_path.string()});
  ASSERT_TRUE(spin_until([&] { return std::filesystem::exists(ready_path); }));

  struct stat status {};
  ASSERT_EQ(::stat(ready_path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::string record = read_file(ready_path).value();
  const json parsed = json::parse(record);
  const std::string url = parsed.value("url", "");
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << record;
  EXPECT_EQ(record, installed_app_ready_text(static_cast<std::uint32_t>(pid), url));

  // The launcher is hidden and no workspace takes its place; the runtime keeps running.
  ASSERT_TRUE(spin_until([&] { return shown_windows(windows_of_process(pid)) == 0; }));
  std::this_thread::sleep_for(500ms);
  const auto windows = windows_of_process(pid);
  EXPECT_EQ(shown_windows(windows), 0u);
  EXPECT_LE(full_windows(windows), 1u) << "no workspace was built beside the launcher: " << describe(windows);
  const auto runtime = runtime_pid();
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(process_gone(*runtime));

  std::ofstream(stop_path) << "";
  const auto stop_created = SteadyClock::now();
  ASSERT_TRUE(spin_until([&] { return process_gone(*runtime); })) << "the runtime never ended";
  const auto runtime_ended = SteadyClock::now();
  const auto code = program_.wait_for_exit(pid);
  const auto host_ended = SteadyClock::now();
  EXPECT_EQ(code, 0);
  // It sent the shutdown line and gave the runtime its exit delay, and no more: a runtime that
  // never answers ends with the host all the same, not after the watchdog of a close that waits for
  // the runtime. The runtime's end is timed, not the host's: everything the host does after it
  // stretches with a busy machine.
  EXPECT_GE(host_ended - stop_created, Timings{}.smoke_exit_delay);
  EXPECT_NE(program_.record_text().find(R"("stdin":"shutdown")"), std::string::npos) << program_.record_text();
  EXPECT_LT(runtime_ended - stop_created, Timings{}.stop_watchdog)
      << std::chrono::duration_cast<std::chrono::milliseconds>(runtime_ended - stop_created).count() << " ms";
}

INSTANTIATE_TEST_SUITE_P(AnsweringOrNot, ProgramSmokeRun, ::testing::Values(true, false), [](const auto& info) {
  return std::string(info.param ? "AnsweringRuntime" : "SilentRuntime");
});

class LauncherProofs : public DesktopFixture {
 protected:
  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const { return system_->gtk_window(agent_control_label); }
  std::string title() const {
    const char* text = webkit_web_view_get_title(launcher()->web_view());
    return text ? text : "";
  }
  void run_in_page(const std::string& script) {
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

TEST_F(LauncherProofs, TheLauncherPageRecordsAcceptanceMilestonesInOrderThroughTheBridge) {
  const auto proof_path = root_ / "acceptance.json";
  fake::ScopedVariable variable(acceptance_proof_variable, proof_path.string());
  App& app = make_app();
  ASSERT_TRUE(run_setup_hook(app));
  ASSERT_TRUE(wait_until_launcher_settled());

  // Each call waits for the one before; the answers, errors included, come back in the title.
  run_in_page(R"JS(
    (async () => {
      const bridge = window.__QUENLARK_INTERNALS__;
      const answer = (command, milestone) => bridge.invoke(command, { milestone }).then(
        (value) => value, (error) => 'error: ' + error);
      const answers = [await answer('record_startup_milestone', 'runtime_ready'),
                       await answer('record_acceptance_milestone', 'project_created')];
      for (const milestone of ['desktop_ready', 'provider_signed_out', 'chatgpt_signed_in',
                               'intent_onboarding_completed', 'project_created', 'first_3d_result',
                               'desktop_ready']) {
        answers.push(await answer('record_acceptance_milestone', milestone));
      }
      document.title = 'answers:' + JSON.stringify(answers);
    })();
  )JS");
  ASSERT_TRUE(spin_until([&] { return title().rfind("answers:", 0) == 0; })) << title();
  const json answers = json::parse(title().substr(8));
  EXPECT_EQ(answers, json::parse(R"([
    "error: This startup milestone is unavailable from this window.",
    "error: acceptance milestone \"project_created\" arrived before \"desktop_ready\"",
    true, true, true, true, true, true, true])"));

  auto proof = parse_acceptance_proof(read_file(proof_path).value_or(""));
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_EQ(proof->status, "passed");
  EXPECT_EQ(proof->product_version, "0.2.0-preview.31");
  ASSERT_EQ(proof->milestones.size(), acceptance_milestone_order.size());
  for (std::size_t index = 0; index < proof->milestones.size(); ++index) {
    EXPECT_EQ(proof->milestones[index].id, acceptance_milestone_order[index]);
    if (index > 0) {
      EXPECT_LE(proof->milestones[index - 1].recorded_unix_ms, proof->milestones[index].recorded_unix_ms);
    }
  }
}

}  // namespace
}  // namespace quenlark::test
