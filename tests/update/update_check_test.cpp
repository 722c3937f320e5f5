/*
 * Runs update checks end to end against a local HTTPS test server. Each check builds an UpdateHost
 * whose updater settings point at server endpoints and runs check_for_update from a launcher
 * window. It then compares the returned JSON record and the check events with what each case
 * expects. The server serves the fixture package and records every request, so tests can verify
 * the install-id and OS-version headers. Other tests call build_updater directly to download the
 * package, or map every UpdaterFailureKind to the status the page sees.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/bytes.h"
#include "core/files.h"
#include "https_test_server.h"
#include "platform/curl/curl_https_client.h"
#include "platform/system_version.h"
#include "update/build_updater.h"
#include "update/installation_id.h"
#include "update/os_version_text.h"
#include "update/release_document.h"
#include "update/update_check.h"
#include "fake/hang_limit.h"
#include "update_host.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* endpoint_path = "/desktop/preview/latest.json";
// The placeholder is filled with the running version. The first test sees the query as
// "current_version=0.2.0-preview.31".
constexpr const char* endpoint_query = "?current_version={{current_version}}";

std::string fixture(const std::string& name) {
  return read_file(std::string(QUENLARK_UPDATE_FIXTURES) + "/" + name).value_or("");
}
std::string base64_of(const std::string& text) { return base64_encode(as_bytes(text)); }

// Builds an endpoint on any local port, used with refused_port() or a silent server's port instead
// of the test server's own URL.
std::string endpoint_on(int port) {
  return "https://127.0.0.1:" + std::to_string(port) + endpoint_path + endpoint_query;
}

// A check's time-out that only a hang reaches, so that a busy machine never turns an answer into
// an unavailable service.
Timings patient_timeouts() {
  Timings timings;
  timings.update_check_timeout = test::hang_limit;
  return timings;
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() {
    server.serve("/package", 200, fixture("package.bin"), "application/octet-stream");
    // The flipped copy has the package's length but one changed bit. The release still carries the
    // signature of the unchanged package, so downloading it must fail verification.
    server.serve("/package-flipped", 200, flipped(fixture("package.bin")), "application/octet-stream");
  }

  static std::string flipped(std::string text) {
    text[3] ^= 0x01;
    return text;
  }

  // A release document for this platform, its package on the test server.
  json release(std::string version, std::string package_path = "/package") const {
    // Only a "linux-x86_64" entry is given, so the expected outcomes hold on that platform. The
    // signature is the prehashed fixture signature of package.bin.
    return {{"version", std::move(version)},
            {"notes", "Faster starts."},
            {"platforms",
             {{"linux-x86_64", {{"url", server.url(package_path)}, {"signature", base64_of(fixture("package.bin.minisig"))}}}}}};
  }

  UpdaterSettings settings(std::vector<std::string> endpoints) const {
    // The key is the fixture public key, the one that verifies the package.bin signatures.
    return {.endpoints = std::move(endpoints), .pubkey = base64_of(fixture("minisign.pub")), .windows_install_mode = "passive"};
  }

  std::string endpoint() const { return server.url(std::string(endpoint_path) + endpoint_query); }

  // Runs the page command from the launcher of a host sent to `endpoints`.
  ordered_json check(std::vector<std::string> endpoints, Timings timings = patient_timeouts()) {
    // Each call builds a fresh host, so check_events reports only this check. The server's request
    // log is not reset between calls.
    host = std::make_unique<UpdateHost>(https, settings(std::move(endpoints)), timings);
    auto launcher = host->open_window("agent-control", launcher_page);
    auto answer = check_for_update(host->app, *launcher);
    // A failed command fails the test here. The empty ordered_json that is then returned also
    // fails the caller's comparison.
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or(ordered_json());
  }

  static ordered_json record(const char* status, ordered_json release, const char* reason, ordered_json message) {
    // ordered_json keeps keys in insertion order, so comparing dump() strings also checks the
    // field order of the record.
    ordered_json expected = ordered_json::object();
    expected["contract"] = "quenlark.desktop-update-check.v1";
    expected["status"] = status;
    expected["release"] = std::move(release);
    expected["reason"] = reason;
    expected["message"] = std::move(message);
    return expected;
  }

  HttpsTestServer server;
  platform::curl::CurlHttpsClient https{{.extra_authorities_pem = server.authority_pem()}};
  std::unique_ptr<UpdateHost> host;
};

// Maps failures to statuses without a server. A transport failure with connection_failure set is
// offline even when it also timed out. A time-out alone, or any other transport failure, is
// temporarily_unavailable.
TEST(UpdateCheckMapping, EveryFailureKindHasOneStatus) {
  using Kind = UpdaterFailureKind;
  using Status = UpdateCheckStatus;
  const std::pair<UpdaterFailure, Status> cases[] = {
      {{.kind = Kind::no_endpoints}, Status::channel_unavailable},
      {{.kind = Kind::version_unreadable}, Status::invalid_release},
      {{.kind = Kind::release_document_unreadable}, Status::invalid_release},
      {{.kind = Kind::unsupported_architecture}, Status::invalid_release},
      {{.kind = Kind::unsupported_operating_system}, Status::invalid_release},
      {{.kind = Kind::url_unreadable}, Status::invalid_release},
      {{.kind = Kind::platform_entry_missing}, Status::invalid_release},
      {{.kind = Kind::fallback_platform_entries_missing}, Status::invalid_release},
      {{.kind = Kind::insecure_endpoint}, Status::invalid_release},
      {{.kind = Kind::transport_failure, .connection_failure = true}, Status::offline},
      {{.kind = Kind::transport_failure, .connection_failure = true, .timed_out = true}, Status::offline},
      {{.kind = Kind::transport_failure, .timed_out = true}, Status::temporarily_unavailable},
      {{.kind = Kind::transport_failure}, Status::temporarily_unavailable},
      {{.kind = Kind::download_failure}, Status::offline},
      {{.kind = Kind::signature_rejected}, Status::temporarily_unavailable},
      {{.kind = Kind::signature_undecodable}, Status::temporarily_unavailable},
      {{.kind = Kind::invalid_package_format}, Status::temporarily_unavailable},
      {{.kind = Kind::other}, Status::temporarily_unavailable},
  };
  for (const auto& [failure, status] : cases) {
    EXPECT_EQ(update_check_status_for(failure), status) << failure_kind_token(failure.kind);
    // Wrapping the same failure in an UpdaterBuildError must give the same status. A
    // default-constructed build error gives temporarily_unavailable.
    const UpdaterBuildError build{.kind = UpdaterBuildError::Kind::updater_failure, .failure = failure};
    EXPECT_EQ(update_check_result_for(build).status, status) << failure_kind_token(failure.kind);
  }
  EXPECT_EQ(update_check_result_for(UpdaterBuildError{}).status, Status::temporarily_unavailable);
}

TEST_F(UpdateCheck, OffersANewerReleaseAndSendsBothHeadersOnEveryRequest) {
  server.serve(endpoint_path, 200, release("0.2.1").dump());
  const ordered_json answer = check({endpoint()});
  EXPECT_EQ(answer.dump(), record("available", {{"version", "0.2.1"}, {"notes", "Faster starts."}}, "newer_version", nullptr).dump());
  EXPECT_EQ(host->check_events(), (std::vector<std::string>{"started", "available"}));

  // The download of the same release goes out with the same headers.
  auto client = build_updater(updater_environment(host->app), test::hang_limit);
  ASSERT_TRUE(client);
  // This client repeats the check, so the server sees two release-document requests before the
  // package download.
  auto offered = client->check();
  ASSERT_TRUE(offered && *offered);
  std::vector<std::optional<std::uint64_t>> announced;
  bool finished = false;
  // The progress callback's second argument is the announced total. Its first announcement must
  // equal the package's size, and the second callback must mark the end.
  auto package = client->download(**offered, {[&](std::size_t, std::optional<std::uint64_t> size) { announced.push_back(size); },
                                              [&] { finished = true; }});
  ASSERT_TRUE(package) << package.error().detail;
  EXPECT_EQ(std::string(package->begin(), package->end()), fixture("package.bin"));
  ASSERT_FALSE(announced.empty());
  EXPECT_EQ(announced.front(), fixture("package.bin").size());
  EXPECT_TRUE(finished);

  // The id stored in the roaming folder is the one every request carried, so the page's check and
  // this client share it.
  const std::string id = read_file(host->roaming() / "installation-id").value_or("");
  ASSERT_TRUE(is_valid_installation_id(id));
  const auto requests = server.requests();
  // Three requests in order: the page's check, this client's check and the package download.
  ASSERT_EQ(requests.size(), 3u);
  for (const SeenRequest& request : requests) {
    EXPECT_EQ(request.count("x-quenlark-install-id"), 1u) << request.path;
    EXPECT_EQ(request.header("x-quenlark-install-id"), id) << request.path;
    EXPECT_EQ(request.header("x-quenlark-os-version"), os_version_text(platform::system_version_text())) << request.path;
  }
  // The first request sent the running version in its query and asked for JSON. The download asked
  // for raw bytes.
  EXPECT_EQ(requests[0].query, "current_version=0.2.0-preview.31");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[2].path, "/package");
  EXPECT_EQ(requests[2].header("accept"), "application/octet-stream");
}

TEST_F(UpdateCheck, AnswersEachOutcomeOfTheServiceWithItsStatus) {
  json no_platform = release("0.2.1");
  // Moving the only entry under the windows key leaves a document with no entry for this platform.
  no_platform["platforms"] = {{"windows-x86_64", no_platform["platforms"]["linux-x86_64"]}};
  json http_package = release("0.2.1");
  http_package["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:1/package";
  json without_notes = release("0.2.1");
  without_notes.erase("notes");
  json notes_at_limit = release("0.2.1");
  // Notes of exactly max_release_notes_bytes are passed through. One byte more turns the notes
  // into null, while the release is still offered.
  notes_at_limit["notes"] = std::string(max_release_notes_bytes, 'n');
  json notes_over_limit = release("0.2.1");
  notes_over_limit["notes"] = std::string(max_release_notes_bytes + 1, 'n');

  const ordered_json verify_message = "The update service returned a release Quenlark could not verify.";
  const ordered_json unavailable_message = "The update service is temporarily unavailable.";
  struct Case {
    const char* name;
    int status;
    std::string body;
    ordered_json expected;
    // Sent in chunks, without an announced length.
    bool chunked = false;
  };
  // One byte past max_release_document_bytes. It is sent both with a length and chunked, so the
  // limit must hold whether or not the size is announced.
  const std::string past_the_bound(max_release_document_bytes + 1, ' ');
  const Case cases[] = {
      {"the running version", 200, release("0.2.0-preview.31").dump(),
       record("no_update", nullptr, "current_or_not_offered", nullptr)},
      {"an older version", 200, release("0.2.0-preview.30").dump(),
       record("no_update", nullptr, "current_or_not_offered", nullptr)},
      {"no release", 204, "", record("no_update", nullptr, "current_or_not_offered", nullptr)},
      {"no notes", 200, without_notes.dump(),
       record("available", {{"version", "0.2.1"}, {"notes", nullptr}}, "newer_version", nullptr)},
      {"notes at the limit", 200, notes_at_limit.dump(),
       record("available", {{"version", "0.2.1"}, {"notes", std::string(max_release_notes_bytes, 'n')}}, "newer_version",
              nullptr)},
      {"notes over the limit", 200, notes_over_limit.dump(),
       record("available", {{"version", "0.2.1"}, {"notes", nullptr}}, "newer_version", nullptr)},
      {"no entry for this platform", 200, no_platform.dump(),
       record("invalid_release", nullptr, "release_contract_invalid", verify_message)},
      {"an http package", 200, http_package.dump(),
       record("invalid_release", nullptr, "release_contract_invalid", verify_message)},
      {"not a version", 200, release("latest").dump(),
       record("invalid_release", nullptr, "release_contract_invalid", verify_message)},
      {"not JSON", 200, "<html>", record("invalid_release", nullptr, "release_contract_invalid", verify_message)},
      {"a server error", 500, "{}",
       record("temporarily_unavailable", nullptr, "update_service_unavailable", unavailable_message)},
      // The status is judged before the size: a server error's page is no release document.
      {"a server error with a body past the bound", 503, past_the_bound,
       record("temporarily_unavailable", nullptr, "update_service_unavailable", unavailable_message)},
      {"a server error with a chunked body past the bound", 500, past_the_bound,
       record("temporarily_unavailable", nullptr, "update_service_unavailable", unavailable_message), true},
      {"a release document past the bound", 200, past_the_bound,
       record("invalid_release", nullptr, "release_contract_invalid", verify_message)},
      {"a chunked release document past the bound", 200, past_the_bound,
       record("invalid_release", nullptr, "release_contract_invalid", verify_message), true},
  };
  // Each case is served under its own path, so no earlier answer can be reused.
  int index = 0;
  for (const Case& item : cases) {
    const std::string path = "/case-" + std::to_string(index++) + ".json";
    if (item.chunked) server.serve_chunked(path, item.status, item.body);
    else server.serve(path, item.status, item.body);
    EXPECT_EQ(check({server.url(path + endpoint_query)}).dump(), item.expected.dump()) << item.name;
    EXPECT_EQ(host->check_events(),
              (std::vector<std::string>{"started", item.expected["status"].get<std::string>()})) << item.name;
  }
}

TEST_F(UpdateCheck, IsOfflineWhenBothEndpointsRefuseTheConnection) {
  // Both endpoints refuse, so the updater tries the fallback before reporting offline.
  const ordered_json answer = check({endpoint_on(refused_port()), endpoint_on(refused_port())});
  EXPECT_EQ(answer.dump(), record("offline", nullptr, "network_unavailable",
                                  "Quenlark could not reach the update service.").dump());
  EXPECT_EQ(host->check_events(), (std::vector<std::string>{"started", "offline"}));
}

TEST_F(UpdateCheck, IsOfflineWhenNeitherNameResolves) {
  // Names under "invalid" never resolve; the patient time-out leaves a slow resolver room to say so.
  const ordered_json answer = check({"https://updates.quenlark.invalid/desktop/preview/latest.json",
                                     "https://updates-mirror.quenlark.invalid/desktop/preview/latest.json"});
  EXPECT_EQ(answer["status"], "offline");
}

TEST_F(UpdateCheck, AsksTheFallbackWhenThePrimaryIsRefused) {
  server.serve(endpoint_path, 200, release("0.2.1").dump());
  // The refused primary never reaches the server, so the single logged request is the fallback's,
  // and it still carries both headers.
  EXPECT_EQ(check({endpoint_on(refused_port()), endpoint()})["status"], "available");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].count("x-quenlark-install-id"), 1u);
  EXPECT_EQ(requests[0].count("x-quenlark-os-version"), 1u);
}

TEST_F(UpdateCheck, IsTemporarilyUnavailableWhenTheServiceStaysSilent) {
  SilentServer silent;
  Timings timings;
  // A short time-out so that two silent endpoints finish well within the default check time-out.
  timings.update_check_timeout = 400ms;
  const auto started = std::chrono::steady_clock::now();
  // Both endpoints are the same silent server, so the check waits out the time-out twice: at least
  // 800 ms, yet less than the default.
  const ordered_json answer = check({endpoint_on(silent.port()), endpoint_on(silent.port())}, timings);
  EXPECT_EQ(answer.dump(), record("temporarily_unavailable", nullptr, "update_service_unavailable",
                                  "The update service is temporarily unavailable.").dump());
  // Its own short time-out ended both waits, not the longer one a check has by default.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * timings.update_check_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, Timings{}.update_check_timeout);
}

TEST_F(UpdateCheck, RefusesAnythingButHttps) {
  // An http endpoint is refused before any request; a redirect to http is not followed.
  const std::string http_endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + endpoint_path + endpoint_query;
  // The http endpoint logs no request at all. The redirect case logs only /to-http, so its http
  // target was not fetched.
  EXPECT_EQ(check({http_endpoint})["status"], "invalid_release");
  server.on_get("/to-http", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + endpoint_path);
  });
  EXPECT_EQ(check({server.url("/to-http")})["status"], "invalid_release");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/to-http");
}

TEST_F(UpdateCheck, FollowsAnHttpsRedirectWithBothHeaders) {
  server.serve(endpoint_path, 200, release("0.2.1").dump());
  server.on_get("/moved", [&](const httplib::Request&, httplib::Response& response) {
    // The redirect points at the same HTTPS server, so the log holds both the redirect and its
    // target, each with both headers.
    response.set_redirect(server.url(endpoint_path));
  });
  EXPECT_EQ(check({server.url("/moved")})["status"], "available");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const SeenRequest& request : requests) {
    EXPECT_EQ(request.count("x-quenlark-install-id"), 1u) << request.path;
    EXPECT_EQ(request.count("x-quenlark-os-version"), 1u) << request.path;
  }
}

TEST_F(UpdateCheck, ACertificateOfAnUnknownAuthorityIsNotTrusted) {
  server.serve(endpoint_path, 200, release("0.2.1").dump());
  // A client without the test server's authority trusts only the system's authorities. The
  // connection fails, and the check reports the service temporarily unavailable.
  platform::curl::CurlHttpsClient system_trust_only;
  host = std::make_unique<UpdateHost>(system_trust_only, settings({endpoint()}), patient_timeouts());
  auto launcher = host->open_window("agent-control", launcher_page);
  EXPECT_EQ(check_for_update(host->app, *launcher).value()["status"], "temporarily_unavailable");
}

TEST_F(UpdateCheck, WithoutEndpointsTheChannelIsUnavailable) {
  EXPECT_EQ(check({}).dump(), record("channel_unavailable", nullptr, "updater_not_configured",
                                     "Update checks are not configured for this build.").dump());
}

TEST_F(UpdateCheck, AnUnusableInstallationIdMakesTheServiceUnavailable) {
  server.serve(endpoint_path, 200, release("0.2.1").dump());
  host = std::make_unique<UpdateHost>(https, settings({endpoint()}), patient_timeouts());
  // A directory where the installation id file belongs leaves no usable id. The check must stop
  // before sending any request and leave the directory in place.
  std::filesystem::create_directories(host->roaming() / "installation-id");
  auto launcher = host->open_window("agent-control", launcher_page);
  EXPECT_EQ(check_for_update(host->app, *launcher).value()["status"], "temporarily_unavailable");
  EXPECT_EQ(host->check_events(), (std::vector<std::string>{"started", "temporarily_unavailable"}));
  EXPECT_TRUE(std::filesystem::is_directory(host->roaming() / "installation-id"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCheck, ARefusedCallerGetsTheRefusalAndNothingHappens) {
  host = std::make_unique<UpdateHost>(https, settings({endpoint()}), patient_timeouts());
  // A "confirmation" window may not run the command, so no check event is recorded and no id file
  // is created.
  auto confirmation = host->open_window("confirmation", launcher_page);
  auto answer = check_for_update(host->app, *confirmation);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "This command is unavailable from this security principal.");
  EXPECT_TRUE(host->check_events().empty());
  EXPECT_FALSE(std::filesystem::exists(host->roaming() / "installation-id"));
}

TEST_F(UpdateCheck, TwoBuildsAtOnceSettleOneId) {
  host = std::make_unique<UpdateHost>(https, settings({endpoint()}), patient_timeouts());
  std::string ids[2];
  std::thread builders[2];
  // Two threads build updaters on the same host at once, and both must end up with one valid id.
  // Creating the id has to settle on a single value when builders race.
  for (int index = 0; index < 2; ++index)
    builders[index] = std::thread([&, index] {
      auto client = build_updater(updater_environment(host->app), std::nullopt);
      // The first header the client sends is the install id.
      if (client) ids[index] = client->headers().front().second;
    });
  for (auto& builder : builders) builder.join();
  EXPECT_TRUE(is_valid_installation_id(ids[0]));
  EXPECT_EQ(ids[0], ids[1]);
}

TEST_F(UpdateCheck, ADownloadWhoseBytesChangedIsRefused) {
  // The release points at the flipped package. The check succeeds, but verifying the downloaded
  // bytes must fail with signature_rejected.
  server.serve(endpoint_path, 200, release("0.2.1", "/package-flipped").dump());
  host = std::make_unique<UpdateHost>(https, settings({endpoint()}), patient_timeouts());
  auto client = build_updater(updater_environment(host->app), test::hang_limit);
  ASSERT_TRUE(client);
  auto offered = client->check();
  ASSERT_TRUE(offered && *offered);
  auto refused = client->download(**offered, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdaterFailureKind::signature_rejected);

  // A copy of the offered release whose URL the server does not serve fails as a download_failure,
  // not as a signature failure.
  OfferedRelease missing = **offered;
  missing.package.url = server.url("/no-such-package");
  auto not_found = client->download(missing, {});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind, UpdaterFailureKind::download_failure);
}

}  // namespace
}  // namespace quenlark::test
