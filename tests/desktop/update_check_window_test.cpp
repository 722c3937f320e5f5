/*
 * Drives the launcher's and the workspace's update commands against an HTTPS server run by the
 * test itself on 127.0.0.1. Each test builds an App whose curl client trusts that server's
 * authority, wires the page command handler and navigation policy into the window system, and runs
 * the setup hook. Scripts are then evaluated in a page, and their outcome comes back only through
 * the document title, which the test polls with spin_until. The server's record of requests lets
 * the tests check the headers that were sent, and one test holds a download half-sent to watch its
 * progress and cancel it.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <thread>

#include "app/setup_hook.h"
#include "core/bytes.h"
#include "core/files.h"
#include "desktop_fixture.h"
#include "fake/containment_place.h"
#include "platform/curl/curl_https_client.h"
#include "platform/posix/posix_process_shell.h"
#include "shared/window_labels.h"
#include "update/https_test_server.h"

namespace quenlark::test {
namespace {

using namespace std::chrono_literals;

// Used both for the served route and inside the endpoint URLs, so the client's request lands on
// the route the test serves.
constexpr const char* endpoint_path = "/desktop/preview/latest.json";

std::string base64_fixture(const std::string& name) {
  // A missing fixture gives an empty text rather than an error, so the check then fails on the key
  // or signature instead of throwing here.
  const auto text = read_file(std::string(QUENLARK_SOURCE_DIR) + "/tests/update/fixtures/" + name).value_or("");
  return base64_encode(as_bytes(text));
}

// The launcher's "Check for updates" button, answered by the real command bridge and the real
// update client, which goes to an HTTPS server of the test's own on 127.0.0.1.
class UpdateCheckPages : public DesktopFixture {
 protected:
  // Uses giving_up_at_once timings and the fixture's processes_, unlike the workspace test, which
  // needs real processes.
  App& make_update_app(std::vector<std::string> endpoints) {
    app_ = std::make_unique<App>(AppServices{
        .windows = *system_,
        .processes = processes_,
        .clock = clock_,
        .folders = folders_,
        .timings = giving_up_at_once(),
        .tray_system = &tray_,
        .url_opener = &opener_,
        .https_client = &https_,
        .updater_settings_override = UpdaterSettings{.endpoints = std::move(endpoints),
                                                     .pubkey = base64_fixture("minisign.pub"),
                                                     .windows_install_mode = "passive"}});
    // Both hooks capture *app_, so they must be set after app_ is built; calling this again
    // replaces the App and rewires them to the new one.
    system_->set_command_handler(page_command_handler(*app_, context_));
    system_->set_navigation_policy(page_navigation_policy(*app_, context_));
    return *app_;
  }

  // The window is looked up by label on every call, so the result is not cached across a page
  // reload.
  std::shared_ptr<platform::gtk::GtkWebWindow> launcher() const { return system_->gtk_window(agent_control_label); }

  void run_in_page(const std::string& script) {
    // Fire-and-forget evaluation with no callback: a result can only come back through what the
    // script writes to the title.
    webkit_web_view_evaluate_javascript(launcher()->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  std::string title() const {
    const char* title = webkit_web_view_get_title(launcher()->web_view());
    // WebKit gives null before any title is set, and that case becomes an empty string.
    return title ? title : "";
  }

  // Presses the button and gives the sentence the launcher shows once the check has answered.
  std::string press_check_for_updates() {
    App& app = *app_;
    EXPECT_TRUE(run_setup_hook(app));
    // A press before the failed supervisor has loaded the page afresh would be pressed again.
    EXPECT_TRUE(wait_until_launcher_settled());
    EXPECT_TRUE(spin_until([&] { return launcher()->is_visible().value_or(false); }));
    // The script may run many times, so it clicks only while the status is hidden and the button
    // enabled; later runs only report the status.
    const std::string report = R"JS(
      (() => {
        const status = document.getElementById('update-status');
        const button = document.getElementById('check-update');
        // Pressed until the page's scripts are there to take it; then only watched.
        if (status.hidden && !button.disabled) button.click();
        document.title = button.disabled || status.hidden ? 'waiting' : 'shown:' + status.textContent;
      })();)JS";
    EXPECT_TRUE(spin_until([&] {
      run_in_page(report);
      // Both title() calls read the page afresh; the interim "Checking for updates…" sentence is
      // not an answer, so polling continues past it.
      return title().rfind("shown:", 0) == 0 && title() != "shown:Checking for updates…";
    })) << title();
    // Drops the 6 characters of "shown:".
    return title().substr(6);
  }

  HttpsTestServer server_;
  // Runs the stand-in runtime for the workspace; the app is gone before it is.
  platform::PosixProcessShell shell_{Timings{}.stdin_write_timeout, fake::containment_place()};
  // server_ is declared above https_, so it exists when its authority PEM is read here; swapping
  // the two members would read from an unbuilt server.
  platform::curl::CurlHttpsClient https_{{.extra_authorities_pem = server_.authority_pem()}};
};

TEST_F(UpdateCheckPages, ShowsTheOfferedReleaseAndSendsBothHeaders) {
  const json release = {
      {"version", "0.2.1"},
      {"notes", "Faster starts."},
      {"platforms",
       {{"linux-x86_64", {{"url", server_.url("/package")}, {"signature", base64_fixture("package.bin.minisig")}}}}}};
  server_.serve(endpoint_path, 200, release.dump());
  // {{current_version}} stays in the URL as written; the test does not check how it is filled in.
  make_update_app({server_.url(std::string(endpoint_path) + "?current_version={{current_version}}")});
  EXPECT_EQ(press_check_for_updates(), "Quenlark 0.2.1 is available.");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The "none" fallback makes a missing installation-id file fail the comparison unless the header
  // is literally "none".
  EXPECT_EQ(requests[0].header("x-quenlark-install-id"),
            read_file(folders_.roaming_data / "installation-id").value_or("none"));
  EXPECT_FALSE(requests[0].header("x-quenlark-os-version").empty());
  EXPECT_TRUE(keep_screenshot(*launcher(), "desktop-update-available.png"));
}

TEST_F(UpdateCheckPages, SaysSoWhenTheServiceCannotBeReached) {
  // Every endpoint points at a refused port, so no endpoint answers and the launcher shows the
  // unreachable sentence.
  make_update_app({"https://127.0.0.1:" + std::to_string(refused_port()) + endpoint_path,
                   "https://127.0.0.1:" + std::to_string(refused_port()) + endpoint_path});
  EXPECT_EQ(press_check_for_updates(), "Quenlark could not reach the update service.");
}

// The workspace of the stand-in runtime is granted the command too and asks from its own page.
TEST_F(UpdateCheckPages, TheWorkspacePageGetsTheRecordToo) {
  // A 204 with no body is reported below as no_update with reason current_or_not_offered.
  server_.serve(endpoint_path, 204, "");
  // The built binary is set as the executable, and the real shell_ with default timings is used,
  // so a runtime actually starts and opens the workspace window.
  folders_.executable = std::filesystem::path(QUENLARK_BINARY_DIR) / "quenlark-desktop";
  app_ = std::make_unique<App>(AppServices{
      .windows = *system_,
      .processes = shell_,
      .clock = clock_,
      .folders = folders_,
      .timings = {},
      .tray_system = &tray_,
      .url_opener = &opener_,
      .https_client = &https_,
      .updater_settings_override = UpdaterSettings{.endpoints = {server_.url(endpoint_path)},
                                                   .pubkey = base64_fixture("minisign.pub"),
                                                   .windows_install_mode = "passive"}});
  system_->set_command_handler(page_command_handler(*app_, context_));
  system_->set_navigation_policy(page_navigation_policy(*app_, context_));
  ASSERT_TRUE(run_setup_hook(*app_));

  const auto workspace_title = [&] {
    // The workspace window may not exist yet, so it is looked up each time and a missing window
    // reads as an empty title.
    auto workspace = system_->gtk_window(runtime_workspace_label);
    const char* text = workspace ? webkit_web_view_get_title(workspace->web_view()) : nullptr;
    return std::string(text ? text : "");
  };
  ASSERT_TRUE(spin_until([&] { return workspace_title() == "Quenlark stand-in workspace"; }));
  // The invoke result or its rejection goes into the title with a distinct prefix, so the poll
  // below stops on either outcome.
  const std::string script = R"JS(
    window.__QUENLARK_INTERNALS__.invoke('check_for_update', {}).then(
      (record) => { document.title = 'answered:' + record.status + ':' + record.reason; },
      (error) => { document.title = 'refused:' + error; });)JS";
  auto workspace = system_->gtk_window(runtime_workspace_label);
  webkit_web_view_evaluate_javascript(workspace->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(spin_until([&] {
    const std::string title = workspace_title();
    return title.rfind("answered:", 0) == 0 || title.rfind("refused:", 0) == 0;
  })) << workspace_title();
  EXPECT_EQ(workspace_title(), "answered:no_update:current_or_not_offered");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].count("x-quenlark-install-id"), 1u);
  EXPECT_EQ(server_.requests()[0].count("x-quenlark-os-version"), 1u);
}

// "Install update" from the launcher shows the download's progress and "Cancel" ends it.
TEST_F(UpdateCheckPages, TheLauncherShowsTheDownloadAndCancelsIt) {
  // 20 bytes, so the first half written below is 10 bytes, which is 50% of the announced size.
  const std::string package = "#!/bin/sh\nexit 0\n###";  // 20 bytes
  // Half the announced package at once, then nothing until the test has ended.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The deleter sets the flag when the test's scope ends, even after a failed assertion, so the
  // server's blocked provider returns and the server can shut down.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> end_of_test(ended.get(),
                                                                                      [](std::atomic<bool>* flag) { *flag = true; });
  server_.on_get("/package", [&package, ended](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(package.size(), "application/octet-stream",
                                  [&package, ended](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    // The first call writes 10 of 20 bytes. Any later call waits
                                    // until the test ends or hang_limit passes, then returns
                                    // false, so the rest never arrives.
                                    if (offset == 0) return sink.write(package.data(), package.size() / 2);
                                    const auto given_up = std::chrono::steady_clock::now() + hang_limit;
                                    while (!*ended && std::chrono::steady_clock::now() < given_up)
                                      std::this_thread::sleep_for(5ms);
                                    return false;
                                  });
  });
  const json release = {
      {"version", "0.2.1"},
      {"platforms", {{"linux-x86_64", {{"url", server_.url("/package")}, {"signature", base64_fixture("package.bin.minisig")}}}}}};
  server_.serve(endpoint_path, 200, release.dump());
  make_update_app({server_.url(std::string(endpoint_path) + "?current_version={{current_version}}")});
  ASSERT_EQ(press_check_for_updates(), "Quenlark 0.2.1 is available.");

  // Clicks Install while it is visible. Once the status shows a download percentage with Cancel
  // visible, it remembers that text and clicks Cancel; the title then carries both the remembered
  // progress and the current status.
  const std::string press = R"JS(
    (() => {
      const status = document.getElementById('update-status');
      const install = document.getElementById('install-update');
      const cancel = document.getElementById('cancel-update');
      if (!install.hidden) install.click();
      else if (status.textContent.startsWith('Downloading the update… ') && !cancel.hidden) {
        window.__seenProgress = status.textContent;
        cancel.click();
      }
      document.title = 'status:' + (window.__seenProgress || '') + '|' + status.textContent;
    })();)JS";
  EXPECT_TRUE(spin_until([&] {
    run_in_page(press);
    return title().find("|Update download cancelled.") != std::string::npos;
  })) << title();
  // The 50% comes from the 10 of 20 bytes sent before the stall.
  EXPECT_EQ(title(), "status:Downloading the update… 50%|Update download cancelled.");
  // After the cancel, the app no longer counts a download as active.
  EXPECT_FALSE(app_->desktop().update_download_active);
}

}  // namespace
}  // namespace quenlark::test
