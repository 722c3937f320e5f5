/*
 * Tests the update install path against a local HTTPS test server: the release check, the paced
 * download and its progress events, the cancel, idle and whole-time limits, the save request
 * before install, and the start of the installer, plus table tests for error texts, download ticks
 * and installer formats and real detached starts. The UpdateInstall fixture builds its App lazily
 * on the first app() call, pointing the updater at the server's release endpoint, a recording
 * InstallerShell and either the system clock or a manual one. Because endpoints_ and public_key_
 * are read only when App is built, they must be set before the first app() call, while release_ is
 * read per request so offer() may come later. Installs run on another thread through
 * start_install, and save_when_asked answers the save request from a third; every served body
 * watches `released` so handler threads stop once the fixture goes.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <set>
#include <thread>

#include "core/bytes.h"
#include "core/files.h"
#include "fake/fake_desktop_services.h"
#include "fake/fake_window_system.h"
#include "fake/hang_limit.h"
#include "fake/manual_clock.h"
#include "fake/temporary_tree.h"
#include "shared/app.h"
#include "https_test_server.h"
#include "minisign_signer.h"
#include "platform/curl/curl_https_client.h"
#include "platform/posix/detached_start.h"
#include "update/build_updater.h"
#include "update/install_error.h"
#include "update/installer_start.h"
#include "update/save_before_update.h"
#include "update/update_download.h"
#include "update/update_install.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* launcher_page = "quenlark-app://localhost/index.html";
// Served by the fixture's handler; app() appends a current_version query with a placeholder to
// make the default endpoint.
constexpr const char* endpoint_path = "/desktop/preview/latest.json";

std::string fixture(const std::string& name) {
  // A missing fixture reads as an empty string rather than an error, so it surfaces as a failed
  // expectation later.
  return read_file(std::string(QUENLARK_UPDATE_FIXTURES) + "/" + name).value_or("");
}
// Signatures and public keys are handed to the updater as base64 of the whole minisign file text.
std::string base64_of(const std::string& text) { return base64_encode(as_bytes(text)); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Starts with "#!" so has_installer_format accepts it, and exits at once if it ever runs.
constexpr const char* installer_script = "#!/bin/sh\nexit 0\n";

// Refuses to run the runtime; records the installers it is asked to start and starts none.
class InstallerShell final : public platform::ProcessShell {
 public:
  // Any spawn fails, so no runtime process is ever launched by these tests.
  Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest&) override { return fail("no runtime here"); }
  Status start_detached(const platform::DetachedStart& request) override {
    // The request is recorded before `refuse` is checked, so a refused start still appears in
    // `started`.
    started.push_back(request);
    if (refuse) return fail("the test refused the start");
    return ok();
  }
  std::vector<platform::DetachedStart> started;
  bool refuse = false;
};

// Every progress payload the launcher has received, in order.
std::vector<json> received_progress(const fake::FakeWindow& window) {
  // Reads only what the window has already received; progress_events first flushes the main
  // thread's queue.
  std::vector<json> payloads;
  for (const auto& emitted : window.snapshot().events)
    if (emitted.event == update_progress_event) payloads.push_back(emitted.payload);
  return payloads;
}

json progress(std::uint64_t generation, const char* state, std::uint64_t downloaded, json total) {
  // Example: progress(1, "downloading", 0, nullptr) is the opening event, whose total is null
  // because no size is known yet.
  return json{{"downloaded", downloaded}, {"generation", generation}, {"state", state}, {"total", std::move(total)}};
}

class UpdateInstall : public ::testing::Test {
 protected:
  // With `time_in_hand` the host's clock moves only when the test moves it.
  explicit UpdateInstall(Timings timings = quick(), bool time_in_hand = false)
      : timings_(timings), time_in_hand_(time_in_hand) {
    // release_ is read at request time, so until offer() is called the endpoint serves an empty
    // object.
    server.on_get(endpoint_path, [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(release_.dump(), "application/json");
    });
  }
  // The body runs before any member is destroyed, and `released` is declared first so it outlives
  // the server whose handler threads poll it.
  ~UpdateInstall() override { released = true; }

  static Timings quick() {
    Timings timings;
    // The save wait runs to the hang limit, so a slow save answer never ends a test by itself.
    timings.flush_deadline = test::hang_limit;
    timings.exit_stop_poll = 5ms;
    return timings;
  }

  // Offers `version` with its package at `package_path`, signed by the fixture's key unless a
  // signature is given.
  void offer(std::string version, std::string package_path, std::string signature = base64_of(fixture("package.bin.minisig"))) {
    // One linux-x86_64 entry whose URL is the test server's own address for `package_path`.
    release_ = {{"version", std::move(version)},
                {"platforms", {{"linux-x86_64", {{"url", server.url(package_path)}, {"signature", std::move(signature)}}}}}};
  }

  // Offers an installer script signed by the test's own key, which the host then trusts.
  void offer_signed_script(const std::string& script) {
    // Takes effect only if app() has not been built yet, since the key is copied into the updater
    // settings there.
    public_key_ = signer.public_key_file_base64();
    // The whole script is sent in one piece with its length announced.
    serve_paced("/installer", script, 1, 0ms, true);
    offer("0.2.1", "/installer", signer.signature_file_base64(script));
  }

  // The fixture's package in `pieces` parts, each after `pause`; with `length` the size is
  // announced, else the body is chunked.
  void serve_paced(const std::string& path, std::string body, int pieces, std::chrono::milliseconds pause, bool length) {
    server.on_get(path, [=, this](const httplib::Request&, httplib::Response& response) {
      // Ceiling division, e.g. a 10-byte body in 3 pieces gives 4, so pieces of 4, 4 and 2 bytes.
      auto piece_size = (body.size() + pieces - 1) / pieces;
      auto provide = [=, this](std::size_t offset, httplib::DataSink& sink) {
        // At the end a chunked body must be closed with done(); a sized body ends once its
        // announced length is sent.
        if (offset >= body.size()) {
          if (!length) sink.done();
          return true;
        }
        // Waits in 5 ms steps so that setting `released` cuts the pause short when the test ends.
        for (auto waited = 0ms; waited < pause && !released; waited += 5ms) std::this_thread::sleep_for(5ms);
        // substr clamps the last piece to what remains of the body.
        const std::string piece = body.substr(offset, piece_size);
        return sink.write(piece.data(), piece.size());
      };
      if (length)
        response.set_content_provider(body.size(), "application/octet-stream",
                                      [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                        return provide(offset, sink);
                                      });
      else
        response.set_chunked_content_provider("application/octet-stream", provide);
    });
  }

  // Sends one piece, then nothing until the test ends.
  void serve_stalled(const std::string& path) {
    // A chunked body that sends "#!" and then holds the connection open without data until
    // released.
    server.on_get(path, [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("#!", 2);
        while (!released) std::this_thread::sleep_for(5ms);
        // Returning false aborts the response rather than finishing it.
        return false;
      });
    });
  }

  // Sends a piece every 50 ms for ever.
  void serve_endless(const std::string& path) {
    // No size is announced and no end is ever sent, so only the download's own limits can stop it.
    server.on_get(path, [this](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
        // Stops producing once the fixture is being destroyed.
        if (released) return false;
        std::this_thread::sleep_for(50ms);
        return sink.write("xxxxxxxx", 8);
      });
    });
  }

  App& app() {
    // Built once; a test that needs other endpoints or another key sets them before this first
    // call.
    if (!app_) {
      app_ = std::make_unique<App>(AppServices{
          .windows = windows,
          .processes = shell,
          .clock = time_in_hand_ ? static_cast<const Clock&>(manual_clock) : clock,
          .folders = {.local_data = tree / "local", .roaming_data = tree / "roaming" / "app"},
          .timings = timings_,
          .https_client = &https,
          .updater_settings_override = UpdaterSettings{
              .endpoints = endpoints_.empty()
                               ? std::vector<std::string>{server.url(std::string(endpoint_path) + "?current_version={{current_version}}")}
                               : endpoints_,
              .pubkey = public_key_,
              .windows_install_mode = "passive"}});
      (void)windows.create_window({.label = "agent-control", .url = launcher_page});
    }
    // The launcher window "agent-control" is created right after App, so launcher() is valid after
    // any app() call.
    return *app_;
  }
  // Dereferences without a check, so app() must have run first.
  fake::FakeWindow& launcher() { return *windows.fake_window("agent-control"); }
  // The progress events sent so far, once the main thread has delivered what is queued.
  std::vector<json> progress_events() {
    // The empty task posted to the main thread lets queued event deliveries complete before the
    // snapshot is taken.
    windows.run_on_main([] {});
    return received_progress(launcher());
  }

  // The install as a page starts it, answered from another thread.
  std::future<Result<std::optional<bool>>> start_install() {
    // Builds the App on the test thread so the worker below only ever finds it ready.
    app();
    // Uses the fixture's stop source; the future from std::async waits for the worker when
    // destroyed.
    return std::async(std::launch::async, [this] { return install_update(app(), launcher(), stop.get_token()); });
  }

  // Answers the save request once it reaches the launcher.
  std::jthread save_when_asked(bool succeeded) {
    app();  // the launcher exists before the thread looks at it
    // The returned jthread requests stop and joins at scope end, so a save request that never
    // arrives ends the loop there.
    return std::jthread([this, succeeded](std::stop_token until) {
      while (!until.stop_requested()) {
        // Answers the first flush request found with its request_id and `succeeded`, then returns,
        // so only one request is ever answered.
        for (const auto& emitted : launcher().snapshot().events)
          if (emitted.event == update_flush_requested_event) {
            (void)complete_update_flush(app(), launcher(), emitted.payload["request_id"].get<std::string>(), succeeded,
                                        false);
            return;
          }
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  // Each update breadcrumb as "stage/status", oldest first, e.g. "install/started".
  std::vector<std::string> update_steps() {
    std::vector<std::string> steps;
    for (const auto& event : *app().desktop().diagnostics_store.breadcrumbs.lock())
      if (event.kind == "update") steps.push_back(event.stage + "/" + event.status);
    return steps;
  }

  bool saw_event(std::string_view name) {
    // Scans every event the launcher holds, of any kind.
    for (const auto& emitted : launcher().snapshot().events)
      if (emitted.event == name) return true;
    return false;
  }

  std::atomic<bool> released{false};
  HttpsTestServer server;
  // Trusts the test server's own certificate authority besides the usual ones.
  platform::curl::CurlHttpsClient https{{.extra_authorities_pem = server.authority_pem()}};
  fake::TemporaryTree tree;
  fake::FakeWindowSystem windows;
  InstallerShell shell;
  // Real time, used unless the fixture was built with time_in_hand.
  SystemClock clock;
  // Moves only through advance(), so download limits are reached exactly when a test chooses.
  fake::ManualClock manual_clock;
  Timings timings_;
  bool time_in_hand_ = false;
  json release_ = json::object();
  MinisignSigner signer;
  // The fixture key that signed package.bin.minisig; offer_signed_script replaces it with the
  // signer's key.
  std::string public_key_ = base64_of(fixture("minisign.pub"));
  // Empty means the default endpoint on the test server.
  std::vector<std::string> endpoints_;
  std::stop_source stop;
  // Declared last so App is destroyed first, before the windows, shell, clocks and client it
  // refers to.
  std::unique_ptr<App> app_;
};

// A connection failure reads as unreachable even when the request also timed out; a time-out alone
// reads as too slow, and each kind's token is streamed to name a failing row.
TEST(InstallErrorTable, EveryFailureKindReadsAsOneSentence) {
  using Kind = UpdaterFailureKind;
  const std::pair<UpdaterFailure, const char*> rows[] = {
      {{.kind = Kind::no_endpoints}, "This build does not have an update channel."},
      {{.kind = Kind::transport_failure, .connection_failure = true}, "Quenlark could not reach the update service."},
      {{.kind = Kind::transport_failure, .connection_failure = true, .timed_out = true},
       "Quenlark could not reach the update service."},
      {{.kind = Kind::transport_failure, .timed_out = true}, "The update service took too long to respond."},
      {{.kind = Kind::transport_failure}, "Quenlark could not install the update."},
      {{.kind = Kind::download_failure}, "The update download was interrupted."},
      {{.kind = Kind::signature_rejected}, "Quenlark could not verify the downloaded update."},
      {{.kind = Kind::signature_undecodable}, "Quenlark could not verify the downloaded update."},
      {{.kind = Kind::invalid_package_format}, "Quenlark could not verify the downloaded update."},
      {{.kind = Kind::version_unreadable}, "Quenlark could not install the update."},
      {{.kind = Kind::release_document_unreadable}, "Quenlark could not install the update."},
      {{.kind = Kind::platform_entry_missing}, "Quenlark could not install the update."},
      {{.kind = Kind::insecure_endpoint}, "Quenlark could not install the update."},
      {{.kind = Kind::other}, "Quenlark could not install the update."},
  };
  for (const auto& [failure, text] : rows) EXPECT_EQ(install_error_text(failure), text) << failure_kind_token(failure.kind);
}

// Cancel is judged before the whole limit, and the whole limit before inactivity; both limits
// count as reached at equality.
TEST(DownloadTick, CancelThenWholeLimitThenInactivity) {
  Timings timings;
  timings.update_download_limit = 1000ms;
  timings.update_download_idle = 300ms;
  // One hour in, so every instant in the rows is far from zero.
  const MonotonicInstant start{std::chrono::hours(1)};
  struct Row {
    std::uint64_t cancelled;
    std::optional<MonotonicInstant> last;
    std::chrono::milliseconds since_start;
    DownloadTick tick;
  };
  // Traces: last at start+999ms, now start+1000ms meets the 1000 ms whole limit; last start+700ms,
  // now start+999ms is 299 ms idle and under both limits; last start+600ms, now start+900ms is 300
  // ms idle.
  const Row rows[] = {
      {0, start, 100ms, DownloadTick::go_on},
      {7, start, 100ms, DownloadTick::go_on},  // aimed at another download
      {3, start, 100ms, DownloadTick::cancelled},
      {3, start, 2000ms, DownloadTick::cancelled},
      {0, start + 999ms, 1000ms, DownloadTick::too_long},
      {0, start + 700ms, 999ms, DownloadTick::go_on},
      {0, start + 600ms, 900ms, DownloadTick::inactive},
      {0, std::nullopt, 100ms, DownloadTick::inactive},  // a poisoned lock
  };
  for (const Row& row : rows)
    EXPECT_EQ(judge_download_tick(3, row.cancelled, start, row.last, start + row.since_start, timings), row.tick)
        << row.cancelled << " " << row.since_start.count();
}

TEST(InstallerFormat, OnlyProgramsAndScriptsStart) {
  // A "#!" script line is accepted.
  EXPECT_TRUE(has_installer_format(bytes_of("#!/bin/sh\n")));
  // An ELF header is accepted.
  EXPECT_TRUE(has_installer_format(bytes_of("\x7f" "ELF\x02\x01")));
  EXPECT_FALSE(has_installer_format(bytes_of("PK\x03\x04")));
  // A lone "#" is too short to count as a script, and empty bytes are refused.
  EXPECT_FALSE(has_installer_format(bytes_of("#")));
  EXPECT_FALSE(has_installer_format({}));
}

// The transfer never waits for the pages: with the main thread busy throughout, the download
// still ends, and the pages then get every event in order.
TEST_F(UpdateInstall, PacedChunksGiveTheExactEventSequenceWithoutWaitingForThePages) {
  const std::string package = fixture("package.bin");
  // Three pieces 60 ms apart, with the length announced so every event carries a total.
  serve_paced("/package", package, 3, 60ms, true);
  offer("0.2.1", "/package");
  // Takes the download slot directly, as install_update would, and starts generation 1.
  auto claim = UpdateDownloadClaim::claim(app());
  ASSERT_TRUE(claim);
  // Builds the same updater client the install path uses, with the hang limit as its time-out.
  auto client = build_updater(updater_environment(app()), test::hang_limit);
  ASSERT_TRUE(client);
  auto offered = client->check();
  // The outer check is the request's success and the inner one that a newer release was offered.
  ASSERT_TRUE(offered && *offered);
  // The opening event is out before the request is even made.
  EXPECT_EQ(progress_events(), std::vector<json>{progress(1, "downloading", 0, nullptr)});
  std::promise<void> unblock;
  // Blocks the main thread for the whole download, so no event can reach the pages meanwhile.
  ASSERT_TRUE(windows.main_thread().post([blocked = unblock.get_future().share()] { blocked.wait(); }));
  auto bytes = watch_update_download(app(), *claim, *client, **offered);
  // Reads the window directly, since progress_events would wait on the blocked main thread.
  EXPECT_EQ(received_progress(launcher()).size(), 1u);
  // Released only after the download has already returned its bytes.
  unblock.set_value();
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package);

  const auto events = progress_events();
  const std::size_t size = package.size();
  // Same ceiling as serve_paced, e.g. a 10-byte package gives events at 4, 8 and 10 bytes.
  const std::size_t piece = (size + 2) / 3;
  // The opening event, one per piece with the announced total, then the switch to installing.
  EXPECT_EQ(events, (std::vector<json>{progress(1, "downloading", 0, nullptr), progress(1, "downloading", piece, size),
                                       progress(1, "downloading", 2 * piece, size), progress(1, "downloading", size, size),
                                       progress(1, "installing", 0, nullptr)}));
}

TEST_F(UpdateInstall, WithoutAnAnnouncedSizeEveryTotalIsNull) {
  // Two chunked pieces, so no total is ever known.
  serve_paced("/package", fixture("package.bin"), 2, 40ms, false);
  offer("0.2.1", "/package");
  auto claim = UpdateDownloadClaim::claim(app());
  auto client = build_updater(updater_environment(app()), test::hang_limit);
  auto offered = client->check();
  ASSERT_TRUE(offered && *offered);
  ASSERT_TRUE(watch_update_download(app(), *claim, *client, **offered));
  const auto events = progress_events();
  // At least the opening event, two pieces and the installing event.
  ASSERT_GE(events.size(), 4u);
  for (const json& event : events) EXPECT_TRUE(event["total"].is_null()) << event.dump();
  EXPECT_EQ(events.back(), progress(1, "installing", 0, nullptr));
}

TEST_F(UpdateInstall, ACancelEndsTheDownloadAtTheNextTick) {
  serve_stalled("/package");
  offer("0.2.1", "/package");
  auto installing = start_install();
  // start_install built the App on this thread, so the launcher already exists.
  ASSERT_TRUE(windows.fake_window("agent-control"));
  // Wait for the first chunk, then cancel, twice.
  ASSERT_TRUE(eventually([&] { return progress_events().size() >= 2; }));
  // Exactly the opening event and the one for the "#!" piece; the stalled body sends nothing more.
  ASSERT_EQ(progress_events().size(), 2u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  // A cancel while the download runs answers true, and a repeat does too; each is logged as
  // download/cancelled.
  EXPECT_EQ(cancel_update(app(), launcher()), Result<bool>(true));
  EXPECT_EQ(cancel_update(app(), launcher()), Result<bool>(true));
  const auto answer = installing.get();
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_EQ(answer.error(), "Update download cancelled.");
  // Ended by the cancel at a tick, where the stalled transfer would otherwise run to its idle limit.
  EXPECT_LT(took, timings_.update_download_idle);
  // No installing event follows a cancelled download.
  EXPECT_EQ(progress_events().size(), 2u);
  EXPECT_FALSE(app().desktop().update_download_active);
  // With no download running, a cancel answers false.
  EXPECT_EQ(cancel_update(app(), launcher()), Result<bool>(false));
  EXPECT_EQ(update_steps(), (std::vector<std::string>{"install/started", "download/cancelled", "download/cancelled",
                                                      "download/inactive"}));
}

// The download's limits on a clock in the test's hand: a busy machine that delays the pieces moves
// neither limit, and the test moves the clock past one limit only.
class UpdateInstallShortLimits : public UpdateInstall {
 protected:
  // An idle limit of 300 ms and a whole limit of 700 ms, both judged on the manual clock.
  static Timings limits() {
    Timings timings = quick();
    timings.update_download_idle = 300ms;
    timings.update_download_limit = 700ms;
    // The request's own time-out is real time, so it stays out of reach.
    timings.update_install_timeout_margin = test::hang_limit;
    return timings;
  }
  // time_in_hand makes app() give the host the manual clock.
  UpdateInstallShortLimits() : UpdateInstall(limits(), true) {}
};

TEST_F(UpdateInstallShortLimits, AStalledConnectionEndsAsInactive) {
  serve_stalled("/package");
  offer("0.2.1", "/package");
  auto installing = start_install();
  ASSERT_TRUE(eventually([&] { return progress_events().size() >= 2; }));
  // 299 ms of silence stays just under the 300 ms idle limit.
  manual_clock.advance(299ms);
  // Real waiting of a few progress intervals, enough ticks for a wrong early end to show.
  EXPECT_EQ(installing.wait_for(3 * timings_.update_progress_interval), std::future_status::timeout)
      << "ended before the idle limit";
  // The last millisecond brings the silence to exactly 300 ms, which counts as inactive.
  manual_clock.advance(1ms);
  ASSERT_EQ(installing.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_EQ(installing.get().error(), "The update download stopped because the connection became inactive.");
  EXPECT_FALSE(app().desktop().update_download_active);
}

TEST_F(UpdateInstallShortLimits, ASlowButSteadyDownloadEndsAtTheWholeLimit) {
  serve_endless("/package");
  offer("0.2.1", "/package");
  auto installing = start_install();
  // Every piece comes within the idle limit of the last, as the clock moves in steps below it.
  for (int step = 0; step < 6; ++step) {
    const std::size_t seen = progress_events().size();
    ASSERT_TRUE(eventually([&] { return progress_events().size() > seen; }));
    manual_clock.advance(100ms);
  }
  // After six steps the manual clock is 600 ms past the start, still under the 700 ms whole limit.
  EXPECT_EQ(installing.wait_for(3 * timings_.update_progress_interval), std::future_status::timeout)
      << "ended before the whole limit";
  ASSERT_TRUE(eventually([&] { return progress_events().size() > 7; }));
  // This step brings the clock to 700 ms, which meets the whole limit.
  manual_clock.advance(100ms);
  ASSERT_EQ(installing.wait_for(test::hang_limit), std::future_status::ready);
  EXPECT_EQ(installing.get().error(), "The update download exceeded its safe time limit.");
  EXPECT_GT(progress_events().size(), 3u);
}

TEST_F(UpdateInstall, APackageAnnouncedPastTheLimitIsRefusedBeforeItsBody) {
  server.on_get("/huge", [this](const httplib::Request&, httplib::Response& response) {
    // Announces 576 << 20 bytes but sends only "#!" and then stalls until released.
    response.set_content_provider(std::size_t{576} << 20, "application/octet-stream",
                                  [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("#!", 2);
                                    while (!released) std::this_thread::sleep_for(5ms);
                                    return false;
                                  });
  });
  offer("0.2.1", "/huge");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start_install().get().error(), "The update download was interrupted.");
  // Refused at the announcement, where a read of the stalled body would run to the idle limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, timings_.update_download_idle);
  // Refused after the opening event, with no progress for any received piece.
  EXPECT_EQ(progress_events(), std::vector<json>{progress(1, "downloading", 0, nullptr)});
}

TEST_F(UpdateInstall, ASecondInstallFindsTheDownloadRunning) {
  serve_paced("/package", fixture("package.bin"), 1, 0ms, true);
  offer("0.2.1", "/package");
  // The test holds the slot, so the install finds it taken.
  auto running = UpdateDownloadClaim::claim(app());
  ASSERT_TRUE(running);
  EXPECT_EQ(start_install().get().error(), "An update download is already running.");
  EXPECT_TRUE(app().desktop().update_download_active);
  // The refused install takes no generation of its own, and adds no progress event.
  EXPECT_EQ(app().desktop().update_generation, 1u);
  EXPECT_EQ(progress_events().size(), 1u);
}

TEST_F(UpdateInstall, NoNewerReleaseAnswersFalseWithoutProgress) {
  // Not newer than the running version, so nothing is downloaded.
  offer("0.2.0-preview.31", "/package");
  const auto answer = start_install().get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::optional<bool>(false));
  EXPECT_TRUE(progress_events().empty());
  EXPECT_EQ(update_steps(), std::vector<std::string>{"install/started"});
}

TEST_F(UpdateInstall, ACancelBeforeTheClaimDoesNotStopTheDownload) {
  serve_paced("/package", fixture("package.bin"), 2, 20ms, true);
  offer("0.2.1", "/package");
  // Records a cancel for generation 1, the one the coming claim will take, before any download
  // exists.
  app().desktop().cancelled_update_generation = 1;  // as a cancel aimed at no download yet
  // No download is running, so this cancel answers false and records nothing further.
  EXPECT_EQ(cancel_update(app(), launcher()), Result<bool>(false));
  // Answers the save request with a failure, so the install stops there.
  auto saver = save_when_asked(false);
  const auto answer = start_install().get();
  // The download went through; the install then stopped at the save.
  EXPECT_EQ(answer.error(), "Quenlark could not save your latest changes. Resolve the save error, then retry the update.");
  EXPECT_EQ(progress_events().back(), progress(1, "installing", 0, nullptr));
}

TEST_F(UpdateInstall, ATamperedPackageFailsAfterInstallingWithoutSaveOrStop) {
  std::string tampered = fixture("package.bin");
  // Flips one bit of the fourth byte, so the bytes no longer match their signature.
  tampered[3] ^= 0x01;
  serve_paced("/package", tampered, 2, 10ms, true);
  offer("0.2.1", "/package");
  EXPECT_EQ(start_install().get().error(), "Quenlark could not verify the downloaded update.");
  EXPECT_EQ(progress_events().back(), progress(1, "installing", 0, nullptr));
  // Verification fails before any save request, runtime stop or installer start.
  EXPECT_FALSE(saw_event(update_flush_requested_event));
  EXPECT_FALSE(app().desktop().runtime_stopping);
  EXPECT_FALSE(app().desktop().update_download_active);
  EXPECT_TRUE(shell.started.empty());
  EXPECT_EQ(update_steps(), std::vector<std::string>{"install/started"});
}

TEST_F(UpdateInstall, AStartedInstallerEndsTheHostWithoutAnAnswer) {
  offer_signed_script(installer_script);
  // Answers the save request with success, so the install goes on to start the installer.
  auto saver = save_when_asked(true);
  const auto answer = start_install().get();
  ASSERT_TRUE(answer) << answer.error();
  // The optional is empty: a started installer ends the host instead of answering.
  EXPECT_FALSE(*answer);
  EXPECT_EQ(windows.exit_code(), 0);
  ASSERT_EQ(shell.started.size(), 1u);
  // The written program holds exactly the downloaded bytes.
  EXPECT_EQ(read_file(shell.started[0].program), installer_script);
  EXPECT_TRUE(app().desktop().runtime_stopping);
  EXPECT_EQ(update_steps(), (std::vector<std::string>{"install/started", "download/completed", "project_flush/requested",
                                                      "project_flush/completed"}));
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartBringsTheRuntimeBack) {
  offer_signed_script(installer_script);
  // The shell records the start but refuses it.
  shell.refuse = true;
  auto saver = save_when_asked(true);
  EXPECT_EQ(start_install().get().error(), "Quenlark could not install the update.");
  ASSERT_EQ(shell.started.size(), 1u);
  // The installer that never ran is gone with its directory.
  EXPECT_FALSE(std::filesystem::exists(shell.started[0].program.parent_path()));
  EXPECT_FALSE(app().desktop().runtime_stopping);
  EXPECT_FALSE(app().desktop().update_download_active);
  EXPECT_EQ(update_steps(), (std::vector<std::string>{"install/started", "download/completed", "project_flush/requested",
                                                      "project_flush/completed", "install/failed"}));
  // The host keeps running: no exit code was set.
  EXPECT_FALSE(windows.exit_code());
}

// What the installer directory holds; an installer that never ran leaves nothing there.
std::vector<std::filesystem::path> installer_directories(const std::filesystem::path& parent) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  // With the error_code form a missing directory gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(parent, ignored)) found.push_back(entry.path());
  return found;
}

// Lets no file of this process grow past `bytes` while it lives, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Saves the current limits so the destructor can put them back.
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the test
    // process.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = saved_;
    tight.rlim_cur = bytes;
    // Only the soft limit is lowered, so the saved one can be restored.
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~FileSizeLimit() {
    // Restored in reverse order: the limit first, then the signal handler.
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(UpdateInstall, AnInstallerThatCannotBeWrittenLeavesNothingBehind) {
  // A signed script of over 256 KiB, well past the 64 KiB file limit set below.
  offer_signed_script(std::string(installer_script) + "# " + std::string(256 * 1024, 'x') + "\n");
  auto saver = save_when_asked(true);
  Result<std::optional<bool>> answer;
  {
    app();  // the folders and the diagnostics log exist before the limit
    // The limit covers only the install; it is lifted before any expectation runs.
    FileSizeLimit full_disk(64 * 1024);
    answer = start_install().get();
  }
  EXPECT_EQ(answer.error(), "Quenlark could not install the update.");
  EXPECT_TRUE(shell.started.empty());
  // No directory is left under local/updates, not even an empty one.
  EXPECT_EQ(installer_directories(tree / "local" / "updates"), std::vector<std::filesystem::path>{});
  EXPECT_FALSE(app().desktop().runtime_stopping);
  EXPECT_EQ(update_steps().back(), "install/failed");
}

TEST_F(UpdateInstall, ASignedPackageThatIsNoProgramIsRefusedAfterTheStop) {
  // The fixture package is correctly signed but is no program or script.
  serve_paced("/package", fixture("package.bin"), 1, 0ms, true);
  offer("0.2.1", "/package");
  auto saver = save_when_asked(true);
  // Refused at the format check, which comes after the runtime stop; the stop is then undone.
  EXPECT_EQ(start_install().get().error(), "Quenlark could not verify the downloaded update.");
  EXPECT_TRUE(shell.started.empty());
  EXPECT_FALSE(app().desktop().runtime_stopping);
  EXPECT_EQ(update_steps().back(), "install/failed");
}

class UpdateInstallShortCheck : public UpdateInstall {
 protected:
  static Timings short_check() {
    Timings timings = quick();
    // Only the check's deadline is shortened; update_check_timeout keeps its longer value.
    timings.update_check_deadline = 300ms;
    return timings;
  }
  UpdateInstallShortCheck() : UpdateInstall(short_check()) {}
};

TEST_F(UpdateInstallShortCheck, ACheckPastItsDeadlineIsTooSlow) {
  SilentServer silent;
  // The only endpoint points at this server instead of the fixture's.
  endpoints_ = {"https://127.0.0.1:" + std::to_string(silent.port()) + endpoint_path};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(start_install().get().error(), "The update service took too long to respond.");
  // The check's own deadline ended it, not the longer time-out of its request.
  EXPECT_LT(std::chrono::steady_clock::now() - started, timings_.update_check_timeout);
  EXPECT_FALSE(app().desktop().update_download_active);
  EXPECT_EQ(update_steps(), std::vector<std::string>{"install/started"});
}

TEST_F(UpdateInstall, AnUnusableInstallationIdCannotPrepareTheUpdater) {
  // A directory where the installation id is kept, so the id cannot be read or written.
  std::filesystem::create_directories(tree / "roaming" / "app" / "installation-id");
  EXPECT_EQ(start_install().get().error(), "Quenlark could not prepare its updater.");
  // Fails before any request reaches the test server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(InstallerStart, WritesAPrivateProgramAndStartsItDetached) {
  fake::TemporaryTree tree;
  const auto marker = tree / "marker";
  // The script writes its parent pid and session id to a temporary file and renames it, so the
  // marker appears whole.
  const std::string script = "#!/bin/sh\necho \"$PPID $(ps -o sid= -p $$)\" > '" + marker.string() + ".tmp'\nmv '" +
                             marker.string() + ".tmp' '" + marker.string() + "'\n";
  struct DetachedShell final : platform::ProcessShell {
    Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest&) override { return fail("no"); }
    Status start_detached(const platform::DetachedStart& request) override {
      seen = request;
      // Records the request and then really starts the program detached.
      return platform::start_detached_program(request);
    }
    platform::DetachedStart seen;
  } shell;
  ASSERT_TRUE(start_update_installer(shell, tree / "updates", bytes_of(script)));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  const auto written = read_file(marker);
  ASSERT_TRUE(written);
  // Adopted by the system, in a session of its own.
  std::istringstream words(*written);
  long parent = 0, session = 0;
  words >> parent >> session;
  // The installer's parent is not this test process.
  EXPECT_NE(parent, ::getpid());
  // It runs in a session other than this process's.
  EXPECT_NE(session, ::getsid(0));
  struct stat directory {};
  ASSERT_EQ(::stat(shell.seen.program.parent_path().c_str(), &directory), 0);
  // The installer's directory is readable only by its owner.
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_EQ(shell.seen.program.filename(), "quenlark-installer");
  EXPECT_TRUE(shell.seen.arguments.empty());
}

// Descriptors the host holds without close-on-exec (as libraries leave them) stay behind.
TEST(InstallerStart, TheInstallerHoldsOnlyItsStandardStreams) {
  fake::TemporaryTree tree;
  const auto stray_path = tree / "stray";
  // Opened without O_CLOEXEC; the check below reads at least 3 because 0 to 2 are the standard
  // streams.
  const int stray = ::open(stray_path.c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(stray, 3);
  const auto marker = tree / "pid";
  // Writes its pid the same way, then execs sleep so the process lives while its descriptors are
  // read.
  const std::string script = "#!/bin/sh\necho $$ > '" + marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" +
                             marker.string() + "'\nexec sleep 30\n";
  struct RealShell final : platform::ProcessShell {
    Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest&) override { return fail("no"); }
    Status start_detached(const platform::DetachedStart& request) override {
      return platform::start_detached_program(request);
    }
  } shell;
  ASSERT_TRUE(start_update_installer(shell, tree / "updates", bytes_of(script)));
  ::close(stray);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  const pid_t installer = std::stoi(read_file(marker).value_or("0"));
  ASSERT_GT(installer, 0);
  const auto proc = std::filesystem::path("/proc") / std::to_string(installer);
  // The loader of `sleep` briefly holds files of its own, so the stray is looked for by name.
  for (int i = 0; i < 400 && read_file(proc / "comm").value_or("") != "sleep\n"; ++i) std::this_thread::sleep_for(5ms);
  std::set<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    std::error_code gone;
    // A descriptor that closes during the walk yields an empty path instead of throwing.
    open.insert(std::filesystem::read_symlink(entry.path(), gone).string());
  }
  ::kill(installer, SIGKILL);
  EXPECT_FALSE(open.contains(stray_path.string()));
  // The standard streams point at /dev/null.
  EXPECT_TRUE(open.contains("/dev/null"));
}

TEST(InstallerStart, AProgramThatCannotRunIsAFailureOfTheStart) {
  fake::TemporaryTree tree;
  // The script line names an interpreter that cannot be found, so the program cannot run.
  const auto missing_interpreter = bytes_of("#!/nonexistent/interpreter\n");
  struct RealShell final : platform::ProcessShell {
    Result<platform::SpawnedProcess> spawn(const platform::SpawnRequest&) override { return fail("no"); }
    Status start_detached(const platform::DetachedStart& request) override {
      return platform::start_detached_program(request);
    }
  } shell;
  auto started = start_update_installer(shell, tree / "updates", missing_interpreter);
  ASSERT_FALSE(started);
  // The failed start surfaces as an updater failure of kind `other`.
  EXPECT_EQ(started.error().kind, UpdaterFailureKind::other);
  EXPECT_EQ(install_error_text(started.error()), "Quenlark could not install the update.");
}

}  // namespace
}  // namespace quenlark::test
