// GTK, GDK and WebKit are reached on the window thread alone: questions from other threads are
// carried there, and a call that would reach them from elsewhere ends the process before it does.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/panic.h"
#include "gtk_test_support.h"
#include "platform/gtk/gdk_displays.h"

namespace quenlark::test {
namespace {

using platform::gtk::GtkWindowSystem;

class WindowThreadGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = window_system_serving({});
    ASSERT_TRUE(system_) << "no display; run under xvfb-run -a";
  }

  // Runs `work` on a thread of its own while this thread turns the window system's loop.
  void off_the_window_thread(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread other([&] {
      work();
      done = true;
    });
    EXPECT_TRUE(spin_until([&] { return done.load(); }));
    other.join();
  }

  std::unique_ptr<GtkWindowSystem> system_;
};

TEST_F(WindowThreadGuard, DisplaysAskedFromAnotherThreadAreReadOnTheWindowThread) {
  const auto displays = system_->displays();
  const auto primary = system_->primary_display();
  ASSERT_FALSE(displays.empty());

  std::vector<platform::Display> displays_elsewhere;
  std::optional<platform::Display> primary_elsewhere;
  off_the_window_thread([&] {
    displays_elsewhere = system_->displays();
    primary_elsewhere = system_->primary_display();
  });
  EXPECT_EQ(displays_elsewhere, displays);
  EXPECT_EQ(primary_elsewhere, primary);
}

using WindowSystemHandle = std::unique_ptr<GtkWindowSystem>;

// A window of the system, built on the window thread; no page, so no web process starts.
std::shared_ptr<platform::gtk::GtkWebWindow> page_less_window(GtkWindowSystem& system) {
  platform::WindowOptions options;
  options.label = "agent-control";
  auto created = system.create_window(options);
  return created ? system.gtk_window(options.label) : nullptr;
}

// One entry point that reaches GTK, GDK or WebKit: what the window thread readies, then the call
// that another thread makes with it.
struct OffThreadCall {
  const char* name;
  std::function<std::function<void()>(WindowSystemHandle&)> ready;
  const char* reported;

  friend void PrintTo(const OffThreadCall& call, std::ostream* out) { *out << call.name; }
};

class WindowThreadGuardCall : public WindowThreadGuard, public ::testing::WithParamInterface<OffThreadCall> {};

TEST_P(WindowThreadGuardCall, EndsTheProcessBeforeGtkIsReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread other(GetParam().ready(system_));
        other.join();
      },
      ::testing::ExitedWithCode(panic_exit_code), GetParam().reported);
}

// Every call here returns on its own when its guard is missing, so a missing guard fails its
// case rather than hanging it.
INSTANTIATE_TEST_SUITE_P(
    EachEntryPoint, WindowThreadGuardCall,
    ::testing::Values(
        OffThreadCall{"display_query",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        return [&] { (void)platform::gtk::gdk_displays(system->main_thread()); };
                      },
                      "gdk_displays was called off the window thread"},
        OffThreadCall{"primary_display_query",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        return [&] { (void)platform::gtk::gdk_primary_display(system->main_thread()); };
                      },
                      "gdk_primary_display was called off the window thread"},
        OffThreadCall{"one_display_read",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
                        return [&, monitor] { (void)platform::gtk::display_of(system->main_thread(), monitor); };
                      },
                      "display_of was called off the window thread"},
        OffThreadCall{"window_creation",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        return [&] { (void)page_less_window(*system); };
                      },
                      "GtkWindowSystem::create_window was called off the window thread"},
        OffThreadCall{"event_loop",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        return [&] {
                          (void)system->run([&](platform::RunEvent event) {
                            if (event == platform::RunEvent::ready) system->request_exit(0);
                          });
                        };
                      },
                      "GtkWindowSystem::run was called off the window thread"},
        OffThreadCall{"window_system_teardown",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        return [&] { system.reset(); };
                      },
                      "GtkWindowSystem::~GtkWindowSystem was called off the window thread"},
        OffThreadCall{"web_window_construction",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        return [&] {
                          platform::WindowOptions options;
                          options.label = "agent-control";
                          // Kept: its teardown would be a second call off the window thread.
                          new platform::gtk::GtkWebWindow(*system, nullptr, options);
                        };
                      },
                      "GtkWebWindow::GtkWebWindow was called off the window thread"},
        OffThreadCall{"web_window_teardown",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        platform::WindowOptions options;
                        options.label = "agent-control";
                        // Built apart from the system, so that the other thread drops its last holder.
                        auto window = std::make_shared<platform::gtk::GtkWebWindow>(*system, nullptr, options);
                        return [window]() mutable { window.reset(); };
                      },
                      "GtkWebWindow::~GtkWebWindow was called off the window thread"},
        OffThreadCall{"snapshot",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        auto window = page_less_window(*system);
                        return [window] { window->save_snapshot("never.png", [](Status) {}); };
                      },
                      "GtkWebWindow::save_snapshot was called off the window thread"},
        OffThreadCall{"held_load_start",
                      [](WindowSystemHandle& system) -> std::function<void()> {
                        auto window = page_less_window(*system);
                        return [window] { window->start_held_load(); };
                      },
                      "GtkWebWindow::start_held_load was called off the window thread"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlark::test
