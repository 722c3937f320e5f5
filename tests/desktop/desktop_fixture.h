#pragma once

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/page_commands.h"
#include "app/page_downloads.h"
#include "app/startup.h"
#include "context/app_context.h"
#include "context/app_context_thread.h"
#include "fake/fake_desktop_services.h"
#include "fake/manual_clock.h"
#include "host/bundled_content.h"
#include "platform/gtk/gtk_window_system.h"
#include "platform_gtk/gtk_test_support.h"
#include "shared/app.h"
#include "shared/bundled_origin.h"
#include "shared/kept_runtime_event.h"
#include "shared/window_labels.h"

namespace quenlark::test {

// The host's own pieces on the real window system, with its folders in a fresh temporary tree.
class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("quenlark-desktop-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    folders_ = {root_ / "local", root_ / "roaming", root_ / "runtime", root_ / "bin" / "quenlark-desktop"};
    context_ = std::make_shared<AppContext>(build_app_context_on_thread(embedded_ui_assets()));
    platform::gtk::GtkWindowSystemOptions options;
    options.bundled_scheme = std::string(bundled_scheme);
    options.bundled_content = [this, serve = bundled_content_handler(context_)](const platform::BundledRequest& request) {
      if (before_serving_) before_serving_(request);
      return serve(request);
    };
    options.isolation_frame_url = isolation_frame_url(*context_);
    options.page_style = std::string(isolation_frame_style);
    options.freeze_prototype = context_->settings.app.security.freeze_prototype;
    options.download_folder = root_ / "downloads";
    options.download_ended = [this](const platform::PageDownloadEnd& end) {
      if (app_) on_page_download_ended(*app_, end);
    };
    auto system = platform::gtk::GtkWindowSystem::create(std::move(options));
    ASSERT_TRUE(system) << system.error();
    system_ = std::move(*system);
  }

  void TearDown() override {
    app_.reset();
    system_.reset();
    std::filesystem::remove_all(root_);
  }

  App& make_app(platform::WindowStateKeeper* keeper = nullptr) {
    return make_app(processes_, giving_up_at_once(), keeper);
  }

  // For a supervisor on the fixture's shell, which starts nothing: it gives up at once rather than
  // after the seconds a person's would wait between attempts (see supervisor_gave_up).
  static Timings giving_up_at_once() {
    Timings timings;
    timings.relaunch_pause_unit = std::chrono::milliseconds(10);
    timings.exhaustion_report_pause = std::chrono::milliseconds(10);
    return timings;
  }

  // An application whose runtimes start through `processes`, with `timings`.
  App& make_app(platform::ProcessShell& processes, Timings timings, platform::WindowStateKeeper* keeper = nullptr) {
    app_ = std::make_unique<App>(AppServices{.windows = *system_,
                                             .processes = processes,
                                             .clock = clock_,
                                             .folders = folders_,
                                             .timings = timings,
                                             .tray_system = &tray_,
                                             .url_opener = &opener_,
                                             .window_state = keeper,
                                             .media_session = media_session_});
    system_->set_command_handler(page_command_handler(*app_, context_));
    system_->set_navigation_policy(page_navigation_policy(*app_, context_));
    return *app_;
  }

  // The supervisor the setup hook starts gets no runtime from the fixture's shell: after its last
  // attempt it loads the launcher's page afresh, shows it, and then tells the pages `fatal`.
  // Whatever a test sets up on the launcher belongs after all that, or the fresh page and the late
  // `fatal` undo it; a test driven by its own steps asks this, or launcher_settled.
  bool supervisor_gave_up() const {
    const auto last = app_ ? kept_runtime_event(app_->desktop()) : std::nullopt;
    return last && last->value("event", "") == "fatal";
  }
  // The supervisor has given up and the launcher's fresh page has loaded.
  bool launcher_settled() const {
    const auto launcher = system_->gtk_window(agent_control_label);
    return supervisor_gave_up() && launcher && !webkit_web_view_is_loading(launcher->web_view());
  }
  bool wait_until_launcher_settled() { return spin_until([&] { return launcher_settled(); }); }

  // Runs the real event loop: `ready` once it is ready, then `step` every 20 ms on the main thread
  // until it returns true; a host that never ends is stopped with exit code 99 rather than hang
  // the test. Neither timer outlives the loop, or it would fire in a later test of this process.
  int run_stepping(const std::function<void()>& ready, std::function<bool()>& step) {
    guint tick = 0;
    guint limit = 0;
    const int code = system_->run([&](platform::RunEvent event) {
      if (event != platform::RunEvent::ready) return;
      ready();
      tick = g_timeout_add(20, [](gpointer step) -> gboolean {
        return (*static_cast<std::function<bool()>*>(step))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      }, &step);
      limit = g_timeout_add_seconds(hang_limit_seconds, [](gpointer system) -> gboolean {
        static_cast<platform::WindowSystem*>(system)->request_exit(99);
        return G_SOURCE_REMOVE;
      }, system_.get());
    });
    for (const guint id : {tick, limit})
      if (GSource* left = id ? g_main_context_find_source_by_id(nullptr, id) : nullptr) g_source_destroy(left);
    return code;
  }

  std::filesystem::path root_;
  platform::Folders folders_;
  std::shared_ptr<const AppContext> context_;
  std::unique_ptr<platform::gtk::GtkWindowSystem> system_;
  fake::NoProcessShell processes_;
  fake::ManualClock clock_;
  fake::FakeTraySystem tray_;
  fake::RecordingUrlOpener opener_;
  platform::MediaSession* media_session_ = nullptr;
  // Hears of each request for bundled content before it is served, on the thread that serves it;
  // set before the first window opens.
  std::function<void(const platform::BundledRequest&)> before_serving_;
  std::unique_ptr<App> app_;
};

}  // namespace quenlark::test
