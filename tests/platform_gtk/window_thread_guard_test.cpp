// GTK, GDK and WebKit are reached on the window thread alone: questions from other threads are
// carried there, and a call that would reach them from elsewhere ends the process before it does.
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

struct OffThreadCall {
  const char* name;
  std::function<void(GtkWindowSystem&)> call;
  const char* reported;

  friend void PrintTo(const OffThreadCall& call, std::ostream* out) { *out << call.name; }
};

class WindowThreadGuardCall : public WindowThreadGuard, public ::testing::WithParamInterface<OffThreadCall> {};

TEST_P(WindowThreadGuardCall, EndsTheProcessBeforeGtkIsReached) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread other([&] { GetParam().call(*system_); });
        other.join();
      },
      ::testing::ExitedWithCode(panic_exit_code), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    EachEntryPoint, WindowThreadGuardCall,
    ::testing::Values(
        OffThreadCall{"display_query",
                      [](GtkWindowSystem& system) { (void)platform::gtk::gdk_displays(system.main_thread()); },
                      "gdk_displays was called off the window thread"},
        OffThreadCall{"primary_display_query",
                      [](GtkWindowSystem& system) { (void)platform::gtk::gdk_primary_display(system.main_thread()); },
                      "gdk_primary_display was called off the window thread"},
        OffThreadCall{"window_creation",
                      [](GtkWindowSystem& system) {
                        platform::WindowOptions options;
                        options.label = "agent-control";
                        (void)system.create_window(options);
                      },
                      "GtkWindowSystem::create_window was called off the window thread"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenlark::test
