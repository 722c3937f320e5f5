// The launcher shown back where the workspace was, under a window manager as on a person's
// desktop: the manager places a window by its own rules when it maps it, so a place asked of the
// hidden launcher must still hold once it is shown. Each case moves or resizes the workspace as
// a person would, ends it one way or another, and reads where the launcher lands from the display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/setup_hook.h"
#include "desktop_fixture.h"
#include "fake/containment_place.h"
#include "host_program.h"
#include "platform/posix/posix_process_shell.h"
#include "shared/window_labels.h"
#include "window_manager.h"

// Last, because Xlib defines names such as Status as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// Where a window stands with its frame, as the display has it.
struct Frame {
  int x = 0, y = 0, width = 0, height = 0;
};

std::ostream& operator<<(std::ostream& out, const Frame& frame) {
  return out << frame.width << "x" << frame.height << " at " << frame.x << "," << frame.y;
}

std::ostream& operator<<(std::ostream& out, const std::optional<Frame>& frame) {
  if (!frame) return out << "nowhere on the screen";
  return out << *frame;
}

bool within_a_few_pixels(const Frame& a, const Frame& b) {
  constexpr int few = 4;
  return std::abs(a.x - b.x) <= few && std::abs(a.y - b.y) <= few && std::abs(a.width - b.width) <= few &&
         std::abs(a.height - b.height) <= few;
}

GtkWidget* toplevel_of(platform::gtk::GtkWebWindow& window) {
  return gtk_widget_get_toplevel(GTK_WIDGET(window.web_view()));
}

std::optional<Frame> frame_on_display(platform::gtk::GtkWebWindow& window) {
  GdkWindow* surface = gtk_widget_get_window(toplevel_of(window));
  if (!surface || !gdk_window_is_viewable(surface)) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(surface, &frame);
  return Frame{frame.x, frame.y, frame.width, frame.height};
}

// A change a person makes to the workspace's place, through the window manager.
struct PlaceChange {
  const char* name;
  std::function<void(GtkWindow*)> change;
};

// How the workspace goes away while the launcher waits hidden.
enum class WorkspaceEnd { runtime_ended, second_web_process_failure };

struct LauncherReturn {
  PlaceChange place;
  WorkspaceEnd end;
  bool window_manager = true;

  std::string name() const { return std::string(place.name) + (window_manager ? "" : "WithoutAWindowManager"); }
  friend void PrintTo(const LauncherReturn& value, std::ostream* out) { *out << value.name(); }
};

class LauncherInWorkspacePlace : public WindowManagedDesktop, public ::testing::WithParamInterface<LauncherReturn> {
 protected:
  void TearDown() override {
    app_.reset();
    ::unsetenv("QUENLARK_STAND_IN_SCRIPT");
    WindowManagedDesktop::TearDown();
  }
  bool window_managed() const override { return GetParam().window_manager; }

  // The supervising host with the stand-in runtime, whose workspace page sends one heartbeat with
  // each load, so that the host reloads it once after its web process fails.
  App& start_host() {
    const auto script = root_ / "stand-in-script.json";
    const json heartbeat = {{"command", "renderer_heartbeat"},
                            {"arguments", {{"snapshot", {{"contract", "quenlark.renderer-recovery.v1"},
                                                         {"path", "/"}, {"session", json::array()}}}}}};
    std::ofstream(script) << json{{"record", record_path().string()},
                                  {"launches", json::array({json{{"page", json::array({heartbeat})}}})}}
                                 .dump();
    // The runtime inherits the host's environment; the script lies outside the measured tree.
    ::setenv("QUENLARK_STAND_IN_SCRIPT", script.c_str(), 1);
    folders_.executable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";
    App& app = make_app(shell_, {});
    EXPECT_TRUE(run_setup_hook(app));
    return app;
  }

  std::filesystem::path record_path() const { return root_ / "stand-in-record.jsonl"; }

  std::string record_text() const {
    std::string text;
    for (const json& entry : read_stand_in_record(record_path())) text += entry.dump() + "\n";
    return text;
  }

  // The page's heartbeats so far.
  int heartbeats() const {
    int count = 0;
    for (const json& entry : read_stand_in_record(record_path()))
      if (entry.contains("page") && PageReport::from(entry).name == "renderer_heartbeat") ++count;
    return count;
  }

  std::optional<pid_t> runtime_pid() const {
    for (const json& entry : read_stand_in_record(record_path()))
      if (entry.contains("pid")) return entry["pid"].get<pid_t>();
    return std::nullopt;
  }

  std::shared_ptr<platform::gtk::GtkWebWindow> window(std::string_view label) const { return system_->gtk_window(label); }

  platform::PosixProcessShell shell_{Timings{}.stdin_write_timeout, fake::containment_place()};
};

TEST_P(LauncherInWorkspacePlace, TheLauncherComesBackInThePlaceAndSizeOfTheWorkspace) {
  start_host();
  ASSERT_TRUE(spin_until([&] {
    auto workspace = window(runtime_workspace_label);
    auto launcher = window(agent_control_label);
    return workspace && launcher && heartbeats() == 1 && frame_on_display(*workspace) && !frame_on_display(*launcher);
  })) << record_text();
  auto workspace = window(runtime_workspace_label);
  auto launcher = window(agent_control_label);
  // The workspace took the launcher's place when it came.
  const Frame first_place = *frame_on_display(*workspace);

  GetParam().place.change(GTK_WINDOW(toplevel_of(*workspace)));
  std::optional<Frame> moved;
  // Settled: the window manager has carried the change out and reports no other.
  ASSERT_TRUE(spin_until([&] {
    const auto now = frame_on_display(*workspace);
    const bool settled = now && moved && within_a_few_pixels(*now, *moved) && !within_a_few_pixels(*now, first_place);
    moved = now;
    return settled;
  })) << "the workspace never took its new place; it is " << frame_on_display(*workspace);
  spin_until([] { return false; }, 300ms);
  const Frame workspace_place = *frame_on_display(*workspace);

  if (GetParam().end == WorkspaceEnd::runtime_ended) {
    const auto runtime = runtime_pid();
    ASSERT_TRUE(runtime) << record_text();
    ASSERT_TRUE(kill_runtime(*runtime));
  } else {
    webkit_web_view_terminate_web_process(workspace->web_view());
    ASSERT_TRUE(spin_until([&] { return heartbeats() == 2; })) << "the workspace was never reloaded";
    webkit_web_view_terminate_web_process(workspace->web_view());
  }
  workspace.reset();

  ASSERT_TRUE(spin_until([&] { return !window(runtime_workspace_label) && frame_on_display(*launcher); }))
      << "the launcher never came back";
  std::optional<Frame> shown;
  EXPECT_TRUE(spin_until([&] {
    shown = frame_on_display(*launcher);
    return shown && within_a_few_pixels(*shown, workspace_place);
  })) << "the workspace stood " << workspace_place << "; the launcher came back " << shown
           << " (both stood " << first_place << " before)";
}

const PlaceChange moved{"Moved", [](GtkWindow* window) { gtk_window_move(window, 420, 260); }};
const PlaceChange resized{"Resized", [](GtkWindow* window) { gtk_window_resize(window, 820, 560); }};
const PlaceChange moved_and_resized{"MovedAndResized", [](GtkWindow* window) {
                                      gtk_window_move(window, 60, 90);
                                      gtk_window_resize(window, 900, 600);
                                    }};

INSTANTIATE_TEST_SUITE_P(
    AfterTheRuntimeEnded, LauncherInWorkspacePlace,
    ::testing::Values(LauncherReturn{moved, WorkspaceEnd::runtime_ended},
                      LauncherReturn{resized, WorkspaceEnd::runtime_ended},
                      LauncherReturn{moved_and_resized, WorkspaceEnd::runtime_ended, false}),
    [](const auto& info) { return info.param.name(); });

INSTANTIATE_TEST_SUITE_P(
    AfterASecondWebProcessFailure, LauncherInWorkspacePlace,
    ::testing::Values(LauncherReturn{moved_and_resized, WorkspaceEnd::second_web_process_failure}),
    [](const auto& info) { return info.param.name(); });


// The same on the program itself: the person moves and resizes the workspace through the window
// manager, its runtime dies, and the launcher comes back in its place. Everything is read from
// the display, as the person sees it.
class ProgramLauncherInWorkspacePlace : public WindowManagedDesktop {
 protected:
  void TearDown() override {
    program_.reset();
    WindowManagedDesktop::TearDown();
  }

  // The host's windows that the window manager shows, by their X ids; the toolkit's own small
  // helper windows left out.
  static std::vector<::Window> shown_windows_of(pid_t pid) {
    GdkDisplay* gdk_display = gdk_display_get_default();
    ::Display* display = gdk_x11_display_get_xdisplay(gdk_display);
    std::vector<::Window> found;
    // A window may go away while it is looked at; the trap keeps that from ending the test.
    gdk_x11_display_error_trap_push(gdk_display);
    const Atom clients_atom = XInternAtom(display, "_NET_CLIENT_LIST", False);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), clients_atom, 0, 1024, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success && data != nullptr) {
      const auto* clients = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long index = 0; index < count; ++index) {
        unsigned char* owner = nullptr;
        unsigned long items = 0;
        const bool ours = XGetWindowProperty(display, clients[index], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                                             &format, &items, &after, &owner) == Success &&
                          owner != nullptr && items == 1 &&
                          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(owner)) == pid;
        if (owner != nullptr) XFree(owner);
        XWindowAttributes attributes{};
        if (ours && XGetWindowAttributes(display, clients[index], &attributes) && attributes.map_state == IsViewable &&
            attributes.width >= 640)
          found.push_back(clients[index]);
      }
    }
    if (data != nullptr) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return found;
  }

  // The one window of the host on the screen, with its frame.
  std::optional<std::pair<::Window, Frame>> the_shown_window() const {
    const auto shown = shown_windows_of(host_pid_);
    if (shown.size() != 1) return std::nullopt;
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display, shown.front());
    GdkRectangle frame{};
    if (foreign) {
      gdk_window_get_frame_extents(foreign, &frame);
      g_object_unref(foreign);
    }
    const bool gone = gdk_x11_display_error_trap_pop(gdk_display) != 0 || !foreign;
    if (gone) return std::nullopt;
    return std::pair{shown.front(), Frame{frame.x, frame.y, frame.width, frame.height}};
  }

  std::optional<pid_t> runtime_pid() const {
    for (const json& entry : program_->records())
      if (entry.contains("pid")) return entry["pid"].get<pid_t>();
    return std::nullopt;
  }

  // The first launch comes up with its workspace; the relaunch after its death never does, so
  // the launcher stays.
  std::unique_ptr<HostProgram> program_ = std::make_unique<HostProgram>(json::array(
      {json{{"page", json::array({json{{"command", "renderer_heartbeat"}, {"arguments", json::object()}}})}},
       json{{"send_ready", false}}}));
  pid_t host_pid_ = 0;
};

TEST_F(ProgramLauncherInWorkspacePlace, AfterTheRuntimeDiesTheLauncherStandsWhereThePersonLeftTheWorkspace) {
  host_pid_ = program_->start();
  // Once the workspace's page has spoken, the workspace alone is on the screen.
  ASSERT_TRUE(program_->wait_for_report("command", "renderer_heartbeat")) << program_->record_text();
  ASSERT_TRUE(spin_until([&] { return the_shown_window().has_value(); }));
  const auto [workspace, first_place] = *the_shown_window();

  GdkDisplay* gdk_display = gdk_display_get_default();
  XMoveResizeWindow(gdk_x11_display_get_xdisplay(gdk_display), workspace, 380, 220, 860, 600);
  XFlush(gdk_x11_display_get_xdisplay(gdk_display));
  std::optional<Frame> last;
  ASSERT_TRUE(spin_until([&] {
    const auto now = the_shown_window();
    const bool settled = now && now->first == workspace && last && within_a_few_pixels(now->second, *last) &&
                         !within_a_few_pixels(now->second, first_place);
    if (now) last = now->second;
    return settled;
  })) << "the workspace never took its new place";
  spin_until([] { return false; }, 300ms);
  const Frame workspace_place = the_shown_window()->second;

  const auto runtime = runtime_pid();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(kill_runtime(*runtime));

  std::optional<std::pair<::Window, Frame>> launcher;
  EXPECT_TRUE(spin_until([&] {
    launcher = the_shown_window();
    return launcher && launcher->first != workspace && within_a_few_pixels(launcher->second, workspace_place);
  })) << "the workspace stood " << workspace_place << "; the launcher came back "
           << (launcher ? std::optional<Frame>(launcher->second) : std::nullopt);
}

}  // namespace
}  // namespace quenlark::test
