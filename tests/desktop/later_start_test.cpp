// The program itself, started again while its host quits slowly or while a start that has
// claimed the instance fails: a later start is never told its launch was taken by a host that
// cannot act on it, and never gives up on a host that is only slow to end.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_program.h"
#include "instance_watch.h"

namespace quenlark::test {
namespace {

using Clock = std::chrono::steady_clock;

// The runtime ignores its shutdown line, so the quit lasts the whole stop before the exit, about
// 7 s, longer than a start waits for a host that does not answer. Starts made every 150 ms from
// the quit's start until 2 s after the host has ended: none gives up. Each one the quitting host
// took has its link on that host's page; the others wait for it to end, and then one becomes the
// next host with its link and the rest hand theirs to it.
//
// At most 40 wait at once: a busy machine stretches the quit many times over, and a start every
// 150 ms all that time would make it busier still. Those waiting try again through every step of
// the quit.
TEST(LaterStart, NoStartMadeDuringASlowQuitGivesUpAndEachItsLinkIsTaken) {
  constexpr std::size_t most_waiting = 40;
  HostProgram host(slow_quit_launches(std::chrono::milliseconds(500)));
  const pid_t first = host.start();
  ASSERT_TRUE(host.wait_for_report("listen", "quenlark://close-requested")) << host.record_text();

  std::map<pid_t, std::string> starts;
  std::map<pid_t, int> ended;
  std::vector<std::string> owed;  // exited 0 while the quitting host still held the instance
  const auto quit_started = Clock::now();
  std::optional<Clock::time_point> first_ended;
  auto next_start = quit_started;
  const auto hang = quit_started + 120s;
  while (Clock::now() < hang && (!first_ended || Clock::now() < *first_ended + 2s)) {
    if (Clock::now() >= next_start && starts.size() - ended.size() < most_waiting) {
      const std::string link = "quenlark://open/" + std::to_string(starts.size());
      starts[host.start({link})] = link;
      next_start = Clock::now() + 150ms;
    }
    const bool first_holds = holds_instance(first);
    for (const auto& [pid, link] : starts)
      if (!ended.contains(pid))
        if (const auto status = exit_status_unreaped(pid)) {
          ended[pid] = *status;
          if (*status == 0 && first_holds) owed.push_back(link);
        }
    if (!first_ended && exit_status_unreaped(first)) first_ended = Clock::now();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(first_ended) << "the first host never ended\n" << host.record_text();
  EXPECT_EQ(exit_status_unreaped(first), 0);
  EXPECT_GT(*first_ended - quit_started, 6s) << "the quit did not last long enough to show anything";

  // The starts still waiting go to the next host; one start is that host and does not end.
  std::vector<pid_t> still_running;
  host.wait_until([&] {
    still_running.clear();
    for (const auto& [pid, link] : starts)
      if (!ended.contains(pid)) {
        if (const auto status = exit_status_unreaped(pid)) ended[pid] = *status;
        else still_running.push_back(pid);
      }
    return still_running.size() <= 1;
  }, 60s);
  ASSERT_EQ(still_running.size(), 1u) << "no start became the next host, or more than one waits";
  EXPECT_TRUE(holds_instance(still_running[0]));
  for (const auto& [pid, status] : ended)
    EXPECT_EQ(status, 0) << starts[pid] << " gave up (" << status << ")";

  // The next host shows the latest of the links it took on its page.
  const auto current = host.wait_for_report("command", "plugin:deep-link|get_current");
  ASSERT_TRUE(current) << host.record_text();
  ASSERT_TRUE(current->value.is_array() && current->value.size() == 1) << current->value.dump();
  bool from_a_start = false;
  for (const auto& [pid, link] : starts) from_a_start |= current->value[0] == link;
  EXPECT_TRUE(from_a_start) << current->value.dump();
  expect_each_reaches_a_page(host, owed, 30s);
}

// Where the held start enters the building of its context: it has claimed the instance, and has
// not yet opened its display.
constexpr const char* after_the_claim = "_ZN8quenlark27build_app_context_on_thread";
// An empty name names no display, so no X server can answer it, whichever ones run; nor does a
// Wayland compositor, since the home's runtime folder holds none.
constexpr const char* no_display = "DISPLAY=";

// A start that claims the instance and then cannot open its display ends with an error. The
// starts it answered meanwhile are not told their launches were taken: each either becomes the
// host itself once the failed one has gone, with its link on its page, or fails the same way.
TEST(LaterStart, NoStartAnsweredByAStartThatThenFailsLosesItsLink) {
  struct Case {
    const char* name;
    std::vector<std::string> later_variables;
    int later_starts;
  };
  const Case cases[] = {
      {"the later starts have no display either", {no_display}, 3},
      {"the later start has a display", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostProgram host(json::array({{{"page", {{{"command", "plugin:deep-link|get_current"}}}}}}));
    auto held = std::async(std::launch::async, [&] { return host.start_held_at(after_the_claim, 3s, {no_display}); });
    const auto socket = host.home() / "run" / (build_app_settings().identifier + ".socket");
    ASSERT_TRUE(host.wait_until([&] { return std::filesystem::exists(socket); })) << "the held start claimed nothing";
    std::map<pid_t, std::string> later;
    for (int n = 0; n < c.later_starts; ++n) {
      const std::string link = "quenlark://open/" + std::to_string(n);
      later[host.start({link}, c.later_variables)] = link;
    }
    const auto failed = held.get();
    ASSERT_TRUE(failed) << failed.error();
    const auto failed_status = host.wait_for_exit(*failed);
    ASSERT_TRUE(failed_status);
    EXPECT_NE(*failed_status, 0) << "the start without a display did not fail";

    for (const auto& [pid, link] : later) {
      if (!c.later_variables.empty()) {
        const auto status = host.wait_for_exit(pid);
        ASSERT_TRUE(status) << link << " still waits";
        EXPECT_NE(*status, 0) << link << " was told it was taken, and no host could take it";
        continue;
      }
      ASSERT_TRUE(host.wait_until([&] { return holds_instance(pid) || exit_status_unreaped(pid); }));
      EXPECT_FALSE(exit_status_unreaped(pid)) << link << " ended with " << exit_status_unreaped(pid).value_or(-1)
                                     << " instead of becoming the host";
      const auto current = host.wait_for_report("command", "plugin:deep-link|get_current");
      ASSERT_TRUE(current) << host.record_text();
      EXPECT_EQ(current->value, json::array({link}));
    }
  }
}

}  // namespace
}  // namespace quenlark::test
