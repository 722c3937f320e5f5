/*
 * Exercises renderer recovery: registering a window's web view, heartbeats that carry a page
 * snapshot, and the watchdog's search for silent pages. It also covers recover_renderer, which
 * reloads a page once and, on a second failure, closes the workspace and sends the launcher to its
 * recovery URL. The fixture registers the launcher on construction and drives time through the
 * fake clock. It runs window-side work through run_on_main. Registrations live in a guarded
 * registry keyed by window label; each carries a generation, the last heartbeat time, a stored
 * snapshot and flags for a pending restore, an attempted reload and exhaustion.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_host.h"
#include "fake/hang_limit.h"
#include "fake/thread_usage.h"
#include "shared/window_labels.h"
#include "windows/renderer_heartbeat.h"
#include "windows/renderer_recovery.h"
#include "windows/renderer_watchdog.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

// The launcher's start URL; after a fallback the launcher is expected to have been navigated to
// recovery_url instead.
const std::string launcher_url = "quenlark-app://localhost/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3";
const std::string recovery_url = "quenlark-app://localhost/index.html?desktop=recovery";
const std::string workspace_url = "http://127.0.0.1:4000/";
const std::string workspace = std::string(runtime_workspace_label);
const std::string launcher = std::string(agent_control_label);

// Builds a valid snapshot from the recovery contract, a path and one session entry choosing a
// settings section, so snapshots differing in path or section compare unequal.
RendererRecoverySnapshot snapshot_at(std::string path, std::string section = "general") {
  return {std::string(renderer_snapshot_contract), std::move(path), {{"quenlark.settings.section", std::move(section)}}};
}

// A 10 ms watchdog interval lets the watchdog tests see a pass within tens of milliseconds of real
// time.
Timings quick_watchdog() {
  Timings timings;
  timings.renderer_watchdog_interval = 10ms;
  return timings;
}

// The snapshot a heartbeat hands back; a refused heartbeat fails the test.
std::optional<RendererRecoverySnapshot> restore_of(const Result<std::optional<RendererRecoverySnapshot>>& answer) {
  if (!answer) {
    ADD_FAILURE() << answer.error();
    return std::nullopt;
  }
  return *answer;
}

// Throws while the registry lock is held. The poisoned-registry test then expects heartbeats,
// registration and watchdog scans to fail on it; the int is caught and dropped here.
void poison(Guarded<RendererRegistry>& registry) {
  try {
    auto held = registry.lock();
    throw 0;
  } catch (int) {
  }
}

class RendererRecoveryTest : public ::testing::Test {
 protected:
  // The launcher URL, trusted origin and presented flag are set before the launcher registers, so
  // a fallback has a place to navigate to and state to clear.
  explicit RendererRecoveryTest(Timings timings = {}) : host(timings) {
    *lock_launcher_url_state(host.app.desktop()) = launcher_url;
    *lock_trusted_origin_state(host.app.desktop()) = workspace_url;
    host.app.desktop().workspace_presented = true;
    launcher_window = watched(launcher, launcher_url);
  }

  // A window whose user is looking at it, registered as the host registers its windows.
  std::shared_ptr<fake::FakeWindow> watched(const std::string& label, const std::string& url) {
    // Reuses an already open window, so a second call registers the same window again; tests rely
    // on this to get a new generation.
    auto window = host.windows.fake_window(label);
    if (!window) window = host.open_window(label, url);
    // Visibility and focus matter here: a stall of a window the user cannot see is deferred rather
    // than reloaded.
    window->edit([](auto& state) {
      state.visible = true;
      state.focused = true;
    });
    Status registered = ok();
    host.windows.run_on_main([&] { registered = register_renderer_recovery(host.app, *window); });
    EXPECT_TRUE(registered) << registered.error();
    // Runs whatever registration left posted to the main thread before the caller inspects the
    // registry.
    settle();
    return window;
  }

  // Lets the work already posted to the main thread run.
  void settle() {
    host.windows.run_on_main([] {});
    host.windows.run_on_main([] {});
  }

  // A heartbeat of the page the label's window shows now.
  Result<std::optional<RendererRecoverySnapshot>> beat(const std::string& label,
                                                       RendererRecoverySnapshot snapshot = snapshot_at("/")) {
    const auto window = host.windows.fake_window(label);
    // A missing window beats as page load 0. Otherwise the window's current page load number marks
    // the beat as coming from the page shown now.
    return beat_from_page(label, window ? window->page_load() : 0, std::move(snapshot));
  }
  Result<std::optional<RendererRecoverySnapshot>> beat_from_page(const std::string& label, std::uint64_t page,
                                                                 RendererRecoverySnapshot snapshot) {
    // Heartbeats are handed straight to the desktop state at the fake clock's time, without going
    // through the command or its authorization.
    return accept_renderer_heartbeat(host.app.desktop(), label, page, std::move(snapshot), host.clock.monotonic_now());
  }

  RendererRegistration registration(const std::string& label) {
    auto registry = host.app.desktop().renderer_recovery.lock();
    // at throws for a label with no registration, so checks where the registration may be gone use
    // registered() instead.
    return registry->registrations.at(label);
  }

  bool registered(const std::string& label) {
    return host.app.desktop().renderer_recovery.lock()->registrations.contains(label);
  }

  void recover(const std::string& label, bool process_failed, std::optional<std::uint64_t> generation = {}) {
    // Without an explicit generation the request carries the current one and so acts. Tests pass
    // an older generation to show stale requests are ignored.
    const RecoveryRequest request{label, generation.value_or(registration(label).generation), process_failed};
    host.windows.run_on_main([&] { recover_renderer(host.app, request); });
  }

  // What one look of the watchdog reports for the label now, as the watchdog sends it on.
  std::vector<RecoveryRequest> watchdog_look(const std::string& label) {
    std::vector<RecoveryRequest> found;
    // With a 12 s stall period, a registration is reported once the clock is at least 12 s past
    // its last heartbeat, as OnlyPagesThatSpokeOnceCanStall pins down.
    for (StalledRenderer& stalled :
         collect_stalled_renderers(host.app.desktop().renderer_recovery, host.clock.monotonic_now(), 12s))
      if (stalled.label == label) found.push_back(stall_recovery_request(std::move(stalled)));
    return found;
  }
  // A stall found by one look of the watchdog, recovered on the window thread.
  void report_stall(const std::string& label) {
    const auto found = watchdog_look(label);
    // Exactly one stall is expected; zero means the scan found no silence of 12 s or more for this
    // label.
    ASSERT_EQ(found.size(), 1u) << "the watchdog saw no silence of " << label;
    host.windows.run_on_main([&] { recover_renderer(host.app, found[0]); });
  }

  // "stage/status" of every renderer event recorded so far.
  std::vector<std::string> recovery_events() {
    std::vector<std::string> events;
    // Only breadcrumbs of kind renderer are recovery events; other diagnostics are skipped.
    for (const auto& event : *host.app.desktop().diagnostics_store.breadcrumbs.lock())
      if (event.kind == "renderer") events.push_back(event.stage + "/" + event.status);
    return events;
  }

  // A fallback closes and unregisters the workspace, navigates the launcher to its recovery URL
  // and shows it, clears the trusted origin and marks the workspace as no longer presented.
  void expect_fallen_back() {
    EXPECT_FALSE(host.windows.fake_window(workspace)) << "the workspace is closed";
    EXPECT_FALSE(registered(workspace));
    const auto shown = launcher_window->snapshot();
    ASSERT_FALSE(shown.navigations.empty());
    EXPECT_EQ(shown.navigations.back(), recovery_url);
    EXPECT_TRUE(shown.visible);
    EXPECT_FALSE(lock_trusted_origin_state(host.app.desktop())->has_value());
    EXPECT_FALSE(host.app.desktop().workspace_presented);
  }

  fake::FakeHost host;
  std::shared_ptr<fake::FakeWindow> launcher_window;
};

TEST_F(RendererRecoveryTest, RegistrationHooksTheWebViewUnderANewGeneration) {
  auto window = watched(workspace, workspace_url);
  const auto first = registration(workspace);
  // Registration installs exactly one process-failure watcher on the web view and starts with no
  // heartbeat, no snapshot and no flag set.
  EXPECT_EQ(window->snapshot().process_failure_watchers, 1);
  EXPECT_FALSE(first.heartbeat_seen || first.restore_pending || first.exhausted || first.reload_attempted);
  EXPECT_FALSE(first.snapshot);

  ASSERT_TRUE(beat(workspace, snapshot_at("/chat")));
  // A process failure after a heartbeat triggers the first reload and sets reload_attempted.
  recover(workspace, true);
  ASSERT_TRUE(registration(workspace).reload_attempted);

  // Registered again: a higher generation, every flag cleared, the snapshot forgotten.
  watched(workspace, workspace_url);
  const auto again = registration(workspace);
  EXPECT_GT(again.generation, first.generation);
  EXPECT_FALSE(again.heartbeat_seen || again.restore_pending || again.exhausted || again.reload_attempted);
  EXPECT_FALSE(again.snapshot);
}

TEST_F(RendererRecoveryTest, GenerationsSaturateInsteadOfWrapping) {
  // One below the maximum: the next registration takes UINT64_MAX, and the one after stays there
  // instead of wrapping to zero.
  host.app.desktop().renderer_recovery.lock()->renderer_generation = UINT64_MAX - 1;
  watched(workspace, workspace_url);
  EXPECT_EQ(registration(workspace).generation, UINT64_MAX);
  watched(workspace, workspace_url);
  EXPECT_EQ(registration(workspace).generation, UINT64_MAX);
}

TEST_F(RendererRecoveryTest, AWebViewThatCannotBeHookedGoesUnwatched) {
  auto window = host.open_window(workspace, workspace_url);
  // The fake makes installing the process-failure hook fail, so the page cannot be watched.
  window->edit([](auto& state) { state.failures["on_process_failed"] = "no web view"; });
  Status result = ok();
  host.windows.run_on_main([&] { result = register_renderer_recovery(host.app, *window); });
  // Registration still reports success. The hook's failure goes only to a diagnostics breadcrumb,
  // and the window is left unregistered.
  EXPECT_TRUE(result) << "the hook's own failure is not the caller's";
  settle();
  EXPECT_FALSE(registered(workspace));
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"recovery_hook/unavailable"});
  const auto recorded = host.app.desktop().diagnostics_store.breadcrumbs.lock()->back();
  EXPECT_EQ(recorded.details, (json{{"reason", "webkitgtk_hook_install_failed"}}));
  EXPECT_EQ(beat(workspace).error(), "The renderer is not registered for recovery.");
}

TEST_F(RendererRecoveryTest, TheRestoreCycleHandsTheSnapshotBackOnce) {
  auto window = watched(workspace, workspace_url);
  ASSERT_EQ(restore_of(beat(workspace, snapshot_at("/chat", "before"))), std::nullopt);
  // Remembers the page load that went silent; after the restart the window shows a newer page
  // load.
  const std::uint64_t silent_page = window->page_load();

  // A silent page may hang in its content process: that process is ended and the page loaded
  // anew in a new one.
  host.clock.advance(12s);
  // A stall of a window in sight restarts the content process, as content_restarts shows, and
  // records one reloading event.
  recover(workspace, false);
  EXPECT_EQ(window->snapshot().content_restarts, 1);
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});

  // The silent page's overdue heartbeat is not the reloaded page's: it takes nothing back and
  // stores nothing.
  EXPECT_EQ(restore_of(beat_from_page(workspace, silent_page, snapshot_at("/late", "late"))), std::nullopt);
  // restore_pending is still set: the late beat from the old page load neither consumed the
  // restore nor replaced the stored snapshot.
  EXPECT_TRUE(registration(workspace).restore_pending);

  // A broken heartbeat of the reloaded page leaves the restore for the next good one.
  auto broken = snapshot_at("/chat");
  broken.contract = "other";
  EXPECT_EQ(beat(workspace, broken).error(), "The renderer recovery snapshot is invalid.");
  EXPECT_TRUE(registration(workspace).restore_pending);

  // The first valid beat of the reloaded page receives the snapshot stored before the stall rather
  // than its own, and the stored snapshot stays the old one.
  EXPECT_EQ(restore_of(beat(workspace, snapshot_at("/", "fresh"))), snapshot_at("/chat", "before"));
  EXPECT_EQ(registration(workspace).snapshot, snapshot_at("/chat", "before"));

  // With the restore consumed, beats return nothing again and each stores its own snapshot.
  EXPECT_EQ(restore_of(beat(workspace, snapshot_at("/next"))), std::nullopt);
  EXPECT_EQ(registration(workspace).snapshot, snapshot_at("/next"));
}

TEST_F(RendererRecoveryTest, AReloadWithNothingStoredRestoresNull) {
  watched(workspace, workspace_url);
  // A reload requested before any heartbeat stored a snapshot: the next beat gets null and still
  // clears restore_pending.
  recover(workspace, true);
  EXPECT_EQ(restore_of(beat(workspace, snapshot_at("/"))), std::nullopt);
  EXPECT_FALSE(registration(workspace).restore_pending);
  EXPECT_EQ(registration(workspace).snapshot, std::nullopt);
}

// The second stall is a silence of its own, after the page spoke again: it is not the first one
// reported again, and gives the page up.
TEST_F(RendererRecoveryTest, ASecondFailureGivesThePageUpAndShowsTheLauncherInRecovery) {
  const struct {
    const char* first_failure;
    bool process_failed;
  } cases[] = {{"an ended process", true}, {"a stall", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_failure);
    // The workspace shown afresh, as before the last case gave it up.
    host.app.desktop().diagnostics_store.breadcrumbs.lock()->clear();
    *lock_trusted_origin_state(host.app.desktop()) = workspace_url;
    host.app.desktop().workspace_presented = true;
    launcher_window->edit([](auto& state) { state.navigations.clear(); });
    watched(workspace, workspace_url);
    ASSERT_TRUE(beat(workspace));
    if (c.process_failed) {
      recover(workspace, true);
    } else {
      host.clock.advance(12s);
      // The watchdog must see 12 s of silence since the last beat; ASSERT_NO_FATAL_FAILURE stops
      // the case if report_stall found none.
      ASSERT_NO_FATAL_FAILURE(report_stall(workspace));
    }
    ASSERT_TRUE(registration(workspace).reload_attempted);
    // The reloaded page speaks and then falls silent for another 12 s. This second silence
    // exhausts the budget whether the first failure was a process end or a stall.
    ASSERT_TRUE(beat(workspace));
    host.clock.advance(12s);
    ASSERT_NO_FATAL_FAILURE(report_stall(workspace));

    EXPECT_EQ(recovery_events(), (std::vector<std::string>{"process_recovery/reloading", "process_recovery/terminal"}));
    expect_fallen_back();
    EXPECT_TRUE(registered(launcher)) << "the launcher's own registration is left alone";
  }
}

TEST_F(RendererRecoveryTest, TwoProcessFailuresBackToBackSpendTheWholeBudget) {
  watched(workspace, workspace_url);
  // Two process failures with no heartbeat between them: the first reloads, the second is terminal
  // and falls back.
  host.windows.fail_process(workspace);
  host.windows.fail_process(workspace);
  settle();
  EXPECT_EQ(recovery_events(), (std::vector<std::string>{"process_recovery/reloading", "process_recovery/terminal"}));
  expect_fallen_back();
}

TEST_F(RendererRecoveryTest, AnExhaustedLauncherRefusesItsHeartbeats) {
  ASSERT_TRUE(beat(launcher));
  host.windows.fail_process(launcher);
  settle();
  host.windows.fail_process(launcher);
  settle();
  // Exhausting the launcher's own budget also sends it to its recovery URL.
  EXPECT_EQ(launcher_window->snapshot().navigations.back(), recovery_url);
  // After exhaustion a heartbeat is refused and leaves last_seen unchanged, so the watchdog never
  // reports the launcher again, even an hour later.
  const auto before = registration(launcher).last_seen;
  host.clock.advance(3s);
  EXPECT_EQ(beat(launcher).error(), "The renderer recovery budget is exhausted.");
  EXPECT_EQ(registration(launcher).last_seen, before);
  EXPECT_TRUE(collect_stalled_renderers(host.app.desktop().renderer_recovery, host.clock.monotonic_now() + 1h, 12s)
                  .empty());
}

TEST_F(RendererRecoveryTest, AStallIsLeftAloneWhileTheUserCannotSeeTheWindow) {
  // Each case sets how the window appears to the user, and acts says whether a stall reload is
  // expected. A failures entry makes that query fail in the fake: unknown visibility or focus
  // defers the stall, but an unknown minimized state does not.
  struct Sight {
    const char* name;
    bool visible, minimized, focused;
    std::map<std::string, std::string> failures;
    bool acts;
  };
  const std::vector<Sight> cases{
      {"hidden", false, false, true, {}, false},
      {"minimized", true, true, true, {}, false},
      {"unfocused", true, false, false, {}, false},
      {"visibility unknown", true, false, true, {{"is_visible", "x"}}, false},
      {"focus unknown", true, false, true, {{"is_focused", "x"}}, false},
      {"minimized state unknown", true, false, true, {{"is_minimized", "x"}}, true},
      {"in sight", true, false, true, {}, true},
  };
  for (const auto& sight : cases) {
    auto window = watched(workspace, workspace_url);
    window->edit([&](auto& state) {
      state.visible = sight.visible;
      state.minimized = sight.minimized;
      state.focused = sight.focused;
      state.failures = sight.failures;
      // Resets reloads so each case counts only its own. watched() has just registered the window
      // again, giving a fresh generation with reload_attempted cleared.
      state.reloads = 0;
    });
    ASSERT_TRUE(beat(workspace));
    host.clock.advance(12s);
    recover(workspace, false);
    EXPECT_EQ(window->snapshot().reloads, sight.acts ? 1 : 0) << sight.name;
    EXPECT_EQ(registration(workspace).reload_attempted, sight.acts) << sight.name;
    if (!sight.acts) {
      // Instead of acting, the deferral moves last_seen to the current time.
      EXPECT_EQ(registration(workspace).last_seen, host.clock.monotonic_now()) << sight.name;
      // Looked at again one stall period later, not at every pass.
      EXPECT_TRUE(collect_stalled_renderers(host.app.desktop().renderer_recovery,
                                            host.clock.monotonic_now() + 11s, 12s).empty()) << sight.name;
      // A process failure counts whether or not the user sees the window.
      recover(workspace, true);
      EXPECT_EQ(window->snapshot().reloads, 1) << sight.name;
    }
  }
}

TEST_F(RendererRecoveryTest, ARequestOfAnOlderGenerationDoesNothing) {
  watched(workspace, workspace_url);
  const auto old_generation = registration(workspace).generation;
  ASSERT_TRUE(beat(workspace, snapshot_at("/kept")));
  // Registering again raises the generation, so old_generation now names a registration that no
  // longer exists.
  watched(workspace, workspace_url);
  ASSERT_TRUE(beat(workspace, snapshot_at("/kept")));
  const auto before = registration(workspace);

  recover(workspace, true, old_generation);
  host.clock.advance(20s);
  // Both a process failure and a stall past 12 s carry the stale generation and must leave the
  // current registration untouched: no reload, no event, same last_seen.
  recover(workspace, false, old_generation);

  const auto after = registration(workspace);
  EXPECT_EQ(host.windows.fake_window(workspace)->snapshot().reloads, 0);
  EXPECT_TRUE(recovery_events().empty());
  EXPECT_FALSE(after.reload_attempted || after.restore_pending || after.exhausted);
  EXPECT_EQ(after.last_seen, before.last_seen);
}

TEST_F(RendererRecoveryTest, ARequestForAWindowThatIsGoneForgetsItsRegistration) {
  auto window = watched(workspace, workspace_url);
  const auto generation = registration(workspace).generation;
  // Destroying the window does not remove its registration. The next request for that label finds
  // no window and drops the registration without recording an event.
  ASSERT_TRUE(window->destroy());
  recover(workspace, true, generation);
  EXPECT_FALSE(registered(workspace));
  EXPECT_TRUE(recovery_events().empty());
}

TEST_F(RendererRecoveryTest, AReloadThatCannotBeIssuedGivesUpAtOnce) {
  auto window = watched(workspace, workspace_url);
  window->edit([](auto& state) { state.failures["reload"] = "gone"; });
  // The fake makes reload fail, so a reloading event is followed by a failed one, and the
  // workspace falls back on this first failure.
  recover(workspace, true);
  EXPECT_EQ(recovery_events(), (std::vector<std::string>{"process_recovery/reloading", "process_recovery/failed"}));
  expect_fallen_back();
}

TEST_F(RendererRecoveryTest, APoisonedRegistryGivesUpOnActingRequestsOnly) {
  auto window = watched(workspace, workspace_url);
  const auto generation = registration(workspace).generation;
  // With the registry poisoned, heartbeats, registration and the watchdog scan all fail or find
  // nothing. Only recover_renderer still acts below.
  poison(host.app.desktop().renderer_recovery);

  EXPECT_EQ(beat(workspace).error(), "The renderer recovery state is unavailable.");
  Status registered_again = ok();
  host.windows.run_on_main([&] { registered_again = register_renderer_recovery(host.app, *window); });
  EXPECT_EQ(registered_again.error(), "The renderer recovery state is unavailable.");
  EXPECT_TRUE(collect_stalled_renderers(host.app.desktop().renderer_recovery, host.clock.monotonic_now() + 1h, 12s)
                  .empty());

  window->edit([](auto& state) { state.focused = false; });
  // The stall of an unfocused window would be deferred; with the registry poisoned it is dropped
  // without an event.
  recover(workspace, false, generation);
  EXPECT_TRUE(recovery_events().empty()) << "a deferred stall is dropped";

  // A process failure still acts: it goes straight to terminal and the fallback, with no reloading
  // step.
  recover(workspace, true, generation);
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/terminal"});
  EXPECT_FALSE(host.windows.fake_window(workspace));
  EXPECT_EQ(launcher_window->snapshot().navigations.back(), recovery_url);
}

TEST_F(RendererRecoveryTest, WithoutALauncherUrlTheFallbackOnlyClosesTheWorkspace) {
  watched(workspace, workspace_url);
  lock_launcher_url_state(host.app.desktop())->reset();
  recover(workspace, true);
  // The second failure exhausts the budget. The workspace closes, but with no launcher URL stored
  // the launcher is not navigated.
  recover(workspace, true);
  EXPECT_FALSE(host.windows.fake_window(workspace));
  EXPECT_TRUE(launcher_window->snapshot().navigations.empty());
}

TEST_F(RendererRecoveryTest, OnlyPagesThatSpokeOnceCanStall) {
  watched(workspace, workspace_url);
  const auto start = host.clock.monotonic_now();
  // Scans are relative to registration time, with the 12 s stall period.
  auto stalled_at = [&](std::chrono::milliseconds later) {
    return collect_stalled_renderers(host.app.desktop().renderer_recovery, start + later, 12s);
  };
  EXPECT_TRUE(stalled_at(1h).empty()) << "no heartbeat yet";
  ASSERT_TRUE(beat(workspace));
  ASSERT_TRUE(beat(launcher));
  // 1 ms short of 12 s is not a stall and exactly 12 s is, so silence counts once it reaches the
  // period.
  EXPECT_TRUE(stalled_at(12s - 1ms).empty());
  const std::vector<StalledRenderer> both{
      {launcher, registration(launcher).generation, registration(launcher).last_seen},
      {workspace, registration(workspace).generation, registration(workspace).last_seen}};
  // Each entry carries the label, generation and last_seen the scan found.
  EXPECT_EQ(stalled_at(12s), both);
  // Nothing is changed by looking: the same silence shows again at the next pass.
  EXPECT_EQ(stalled_at(16s), both);
}

// The watchdog looks again every interval, also before the window thread has acted on its last
// look: one silence reported twice is reloaded once, and the second report gives nothing up.
TEST_F(RendererRecoveryTest, OneSilenceReportedTwiceIsReloadedOnce) {
  auto window = watched(workspace, workspace_url);
  ASSERT_TRUE(beat(workspace, snapshot_at("/chat")));
  host.clock.advance(12s);
  // Two looks taken before the window thread acts on either yield the same stall with the same
  // generation.
  const auto first_look = watchdog_look(workspace);
  const auto second_look = watchdog_look(workspace);
  ASSERT_EQ(first_look.size(), 1u);
  ASSERT_EQ(second_look.size(), 1u);
  for (const RecoveryRequest& request : {first_look[0], second_look[0]})
    host.windows.run_on_main([&] { recover_renderer(host.app, request); });
  settle();

  // The second request carries the same silence as the first. After the first reload it neither
  // reloads again nor counts as a second failure.
  EXPECT_EQ(window->snapshot().reloads, 1);
  EXPECT_TRUE(host.windows.fake_window(workspace)) << "the workspace was given up";
  EXPECT_FALSE(registration(workspace).exhausted);
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});
  // The snapshot stored before the stall is still handed to the reloaded page's first beat.
  EXPECT_EQ(restore_of(beat(workspace, snapshot_at("/"))), snapshot_at("/chat"));
}

class RendererWatchdogTest : public RendererRecoveryTest {
 protected:
  RendererWatchdogTest() : RendererRecoveryTest(quick_watchdog()) {}

  // Waits for the watchdog's posts to have done `count` reloads.
  bool reloads_reach(const std::shared_ptr<fake::FakeWindow>& window, int count) {
    // test::eventually polls the condition, because the watchdog runs on its own thread and its
    // reloads arrive asynchronously.
    return test::eventually([&] { return window->snapshot().reloads >= count; });
  }

  // Waits until the watchdog's thread is gone, as it goes once it has seen the runtime stopping.
  static bool watchdog_ended() {
    // Looks for a thread of this process by name, cut to the 15 characters a Linux thread name
    // holds.
    return test::eventually([] { return !test::thread_named(::getpid(), "renderer recove", 0ms); });
  }
};

TEST_F(RendererWatchdogTest, ReloadsAStalledPageAndEndsForGoodOnceTheRuntimeIsStopping) {
  auto window = watched(workspace, workspace_url);
  // The watchdog thread starts after the window is registered and scans every 10 ms against the
  // fake clock.
  spawn_renderer_recovery_watchdog(host.app);
  ASSERT_TRUE(beat(workspace, snapshot_at("/chat")));

  // At 11 s of silence, even after several real intervals, no reload has happened; one more second
  // reaches the 12 s stall period.
  host.clock.advance(11s);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(window->snapshot().reloads, 0);
  host.clock.advance(1s);
  ASSERT_TRUE(reloads_reach(window, 1));
  EXPECT_EQ(restore_of(beat(workspace, snapshot_at("/"))), snapshot_at("/chat"));

  // While the runtime is being stopped, the pages' silence is not held against them.
  // Its look that began before the flag could still find the page silent; the silence comes after.
  host.app.desktop().runtime_stopping = true;
  ASSERT_TRUE(watchdog_ended());
  host.clock.advance(30s);
  settle();
  EXPECT_TRUE(registered(workspace));
  EXPECT_FALSE(registration(workspace).exhausted);

  // A supervisor start clears the flag, but the watch has ended: the silent page stays.
  host.app.desktop().runtime_stopping = false;
  host.clock.advance(30s);
  std::this_thread::sleep_for(60ms);
  settle();
  EXPECT_TRUE(host.windows.fake_window(workspace));
  EXPECT_FALSE(registration(workspace).exhausted);
  EXPECT_EQ(recovery_events(), std::vector<std::string>{"process_recovery/reloading"});
}

}  // namespace
}  // namespace quenlark
