#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "app/setup_hook.h"
#include "core/files.h"
#include "desktop_fixture.h"
#include "shared/window_labels.h"
#include "windows/window_operations.h"

namespace quenlark::test {
namespace {

// Drives the real event loop: `step` runs every 20 ms on the main thread until it returns true.
class CloseHandshake : public DesktopFixture {
 protected:
  int run_host(std::function<bool()> step, Timings timings = giving_up_at_once()) {
    App& app = make_app(processes_, timings);
    step_ = std::move(step);
    return run_stepping([&] { setup_ = run_setup_hook(app); }, step_);
  }

  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const { return system_->gtk_window(agent_control_label); }
  // Whether the launcher's own scripts have run, so its bridge listens for the host's requests,
  // on the page the failed supervisor left. The question goes to the page on every tick; its
  // answer shows in the title.
  bool launcher_ready() const {
    if (!launcher_settled()) return false;
    if (page_title() == "armed" || page_title() == "listening") return true;
    run_in_page("if (window.quenlarkSaveHandlers) document.title = 'listening';");
    return false;
  }
  std::string page_title() const {
    const char* title = webkit_web_view_get_title(launcher()->web_view());
    return title ? title : "";
  }
  void run_in_page(const std::string& script) const {
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  std::string event_log() const {
    return read_file(folders_.local_data / "diagnostics" / "events.jsonl").value_or("");
  }

  std::function<bool()> step_;
  std::optional<Status> setup_;
};

TEST_F(CloseHandshake, ClosingTheLauncherSavesThroughThePageThenExitsWithZero) {
  bool close_sent = false;
  const int code = run_host([&] {
    // The page's bridge must be listening before the close is asked for.
    if (!launcher_ready()) return false;
    if (!close_sent) {
      close_sent = true;
      EXPECT_TRUE(launcher()->close());
    }
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_) << (setup_ ? setup_->error() : "setup never ran");
  EXPECT_EQ(code, 0);
  EXPECT_NE(event_log().find(R"("stage":"close_flush","status":"completed")"), std::string::npos) << event_log();
}

// The page's own close command goes the title bar's way: the pages save first.
TEST_F(CloseHandshake, ClosingFromTheLauncherPageSavesThroughThePageThenExitsWithZero) {
  bool close_sent = false;
  const int code = run_host([&] {
    if (!launcher_ready()) return false;
    if (!close_sent) {
      close_sent = true;
      run_in_page("window.__QUENLARK_INTERNALS__.invoke('plugin:window|close', {});");
    }
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_);
  EXPECT_EQ(code, 0);
  const std::string log = event_log();
  const auto requested = log.find(R"("stage":"close_flush","status":"requested")");
  EXPECT_NE(requested, std::string::npos) << log;
  EXPECT_NE(log.find(R"("stage":"close_flush","status":"completed")", requested), std::string::npos) << log;
}

// A close asked the moment the launcher exists, before its page has loaded, let alone listened, as
// a person who closes the window at once does: the page hears the request as soon as it listens,
// saves, and the host exits at that first close.
TEST_F(CloseHandshake, ACloseAskedBeforeThePageListensIsAnsweredOnceItDoes) {
  // The pages' save waits a minute, not ten seconds, for a page that loads slowly on a busy
  // machine: what is shown here is that the page hears the close once it listens, not how soon it
  // loads.
  Timings patient = giving_up_at_once();
  patient.flush_deadline = std::chrono::minutes(1);
  bool close_sent = false;
  const int code = run_host([&] {
    if (!close_sent) {
      // While the page the failed supervisor loads afresh is still loading.
      if (!supervisor_gave_up()) return false;
      close_sent = true;
      EXPECT_FALSE(launcher_ready()) << "the page listened before the close; the test no longer reaches its case";
      EXPECT_TRUE(launcher()->close());
      return false;
    }
    // A close the page never answers would wait out the hang limit; its deadline ends the test.
    if (event_log().find(R"("status":"timed_out")") == std::string::npos) return false;
    system_->request_exit(7);
    return true;
  }, patient);
  ASSERT_TRUE(setup_ && *setup_);
  EXPECT_EQ(code, 0);
  EXPECT_NE(event_log().find(R"("stage":"close_flush","status":"completed")"), std::string::npos) << event_log();
}

TEST_F(CloseHandshake, AFailedSaveKeepsTheWindowOpenAndRecordsTheBlockedClose) {
  enum class Stage { arming, closing, waiting } stage = Stage::arming;
  int waited = 0;
  const int code = run_host([&] {
    switch (stage) {
      case Stage::arming:
        // A save handler of the page that fails, added once the launcher's scripts have run.
        if (!launcher_ready()) return false;
        run_in_page(
            "if (window.quenlarkSaveHandlers && !window.failingSave) {"
            "  window.failingSave = () => Promise.reject(new Error('disk full'));"
            "  window.quenlarkSaveHandlers.push(window.failingSave);"
            "  document.title = 'armed';"
            "}");
        if (page_title() == "armed") stage = Stage::closing;
        return false;
      case Stage::closing:
        EXPECT_TRUE(launcher()->close());
        stage = Stage::waiting;
        return false;
      case Stage::waiting:
        if (event_log().find(R"("status":"blocked")") == std::string::npos && ++waited < 500) return false;
        system_->request_exit(7);
        return true;
    }
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_);
  EXPECT_EQ(code, 7) << "the host must not exit by itself after a failed save";
  EXPECT_NE(event_log().find(R"("stage":"close_flush","status":"blocked")"), std::string::npos) << event_log();
  EXPECT_TRUE(launcher()) << "the window stays open";
}

// A workspace that was built but never shown cannot be closed; the pass granted for that close
// must not let the person's next close skip the save.
TEST_F(CloseHandshake, ANeverShownWorkspaceLeavesNoPassForThePersonsClose) {
  enum class Stage { waiting_for_page, closing_launcher, done } stage = Stage::waiting_for_page;
  const int code = run_host([&] {
    switch (stage) {
      case Stage::waiting_for_page: {
        if (!launcher_ready()) return false;
        platform::WindowOptions hidden;
        hidden.label = std::string(runtime_workspace_label);
        hidden.url = "about:blank";
        hidden.size = {640, 480};
        hidden.visible = false;
        EXPECT_TRUE(system_->create_window(hidden));
        close_workspace_window(*app_);
        EXPECT_FALSE(app_->desktop().close_allowed.load());
        stage = Stage::closing_launcher;
        return false;
      }
      case Stage::closing_launcher:
        EXPECT_TRUE(launcher()->close());
        stage = Stage::done;
        return false;
      case Stage::done:
        // The page answers the save request; the host then exits by itself.
        return true;
    }
    return true;
  });
  ASSERT_TRUE(setup_ && *setup_);
  EXPECT_NE(event_log().find(R"("stage":"close_flush","status":"requested")"), std::string::npos) << event_log();
  EXPECT_NE(event_log().find(R"("stage":"close_flush","status":"completed")"), std::string::npos) << event_log();
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quenlark::test
