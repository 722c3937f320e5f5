// The update test build of the program installs from the test's own update service: the
// workspace page starts the install, sees the progress, saves when asked, and the signed
// installer outlives the host.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <fstream>

#include "core/files.h"
#include "host_program.h"
#include "update/https_test_server.h"
#include "update/minisign_signer.h"
#include QUENLARK_TEST_UPDATE_SERVICE

namespace quenlark::test {
namespace {

constexpr const char* progress_event = "quenlark-update-progress";
constexpr const char* flush_event = "quenlark://update-flush-requested";

// A page that listens to the progress and the save request, answers the save request as saved,
// reports that answer, and then asks for the install.
json installing_page() {
  const std::string save_on_request = R"js(
    const bridge = window.__QUENLARK_INTERNALS__;
    const report = (entry) => window.fetch('/page-report', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(entry) });
    return Promise.resolve(bridge.listen('quenlark://update-flush-requested', (request) => {
      // What the page reported so far (the progress it saw, this very request) lands before the
      // runtime that records it is stopped.
      window.__standInReportsSent()
        .then(() => bridge.invoke('complete_update_flush', { requestId: request.request_id, flushSucceeded: true, flushTimedOut: false }))
        .then((value) => report({ kind: 'command', name: 'complete_update_flush', ok: true, value }),
              (error) => report({ kind: 'command', name: 'complete_update_flush', ok: false, error: String(error) }));
    })).then(() => null);
  )js";
  return json::array({json{{"listen", progress_event}}, json{{"listen", flush_event}},
                      json{{"script", save_on_request}}, json{{"command", "cancel_update"}},
                      json{{"command", "install_update"}}});
}

class ProgramUpdateInstall : public ::testing::Test {
 protected:
  ProgramUpdateInstall()
      : server({std::string(test_update_service::authority_pem), std::string(test_update_service::server_certificate_pem),
                std::string(test_update_service::server_key_pem)},
               test_update_service::port) {}

  // Starts the update test build; the first runtime's page installs, with `first` added to that
  // launch, and later runtimes only load.
  pid_t start(json first = json::object()) {
    first["page"] = installing_page();
    host_ = std::make_unique<HostProgram>(json::array({std::move(first), json::object()}));
    host_->use_program(QUENLARK_UPDATE_TEST_PROGRAM);
    return host_->start();
  }

  // Offers 0.2.1 with `installer` as its package, signed by the build's key unless `signed_as`
  // names other bytes.
  void offer(const std::string& installer, const std::optional<std::string>& signed_as = std::nullopt) {
    const std::string signature = signer.signature_file_base64(signed_as.value_or(installer));
    server.serve("/installer", 200, installer, "application/octet-stream");
    server.serve("/desktop/preview/latest.json", 200,
                 json{{"version", "0.2.1"},
                      {"platforms", {{"linux-x86_64", {{"url", server.url("/installer")}, {"signature", signature}}}}}}
                     .dump());
  }

  std::vector<json> progress() const {
    std::vector<json> payloads;
    for (const PageReport& report : host_->page_reports())
      if (report.kind == "event" && report.name == progress_event) payloads.push_back(report.value);
    return payloads;
  }

  bool asked_to_save() const {
    for (const PageReport& report : host_->page_reports())
      if (report.kind == "event" && report.name == flush_event) return true;
    return false;
  }

  // How often a runtime was asked to stop on its standard input, over all launches.
  int shutdown_lines() const {
    int count = 0;
    for (const json& entry : host_->records()) count += entry.value("stdin", "") == "shutdown" ? 1 : 0;
    return count;
  }

  int launches() const {
    int count = 0;
    for (const json& entry : host_->records()) count += entry.contains("pid") ? 1 : 0;
    return count;
  }

  // The update steps the host recorded in its diagnostics log, as "stage/status".
  std::vector<std::string> update_steps() const {
    std::vector<std::string> steps;
    std::ifstream log(host_->diagnostics_log());
    for (std::string line; std::getline(log, line);) {
      const json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("kind", "") == "update")
        steps.push_back(event.value("stage", "") + "/" + event.value("status", ""));
    }
    return steps;
  }

  HttpsTestServer server;
  MinisignSigner signer{std::string(test_update_service::signing_key)};
  std::unique_ptr<HostProgram> host_;
  fake::TemporaryTree tree;
};

TEST_F(ProgramUpdateInstall, TheSignedInstallerRunsAfterTheSaveAndOutlivesTheHost) {
  const auto started = tree / "installer-started";
  const auto go_on = tree / "installer-go-on";
  const auto finished = tree / "installer-finished";
  // The installer finishes once the test has seen it run on its own, and not before.
  offer("#!/bin/sh\necho $$ > '" + started.string() + ".part'\nmv '" + started.string() + ".part' '" + started.string() +
        "'\nwaited=0\nwhile [ ! -e '" + go_on.string() + "' ] && [ $waited -lt " +
        std::to_string(hang_limit.count() / 50) + " ]; do sleep 0.05; waited=$((waited + 1)); done\ntouch '" +
        finished.string() + "'\n");
  const pid_t pid = start({{"honour_shutdown", false}});
  const auto code = host_->wait_for_exit(pid);
  ASSERT_EQ(code, std::optional<int>(0)) << host_->record_text();

  // The page was asked to save and its answer let the install go on.
  EXPECT_TRUE(asked_to_save());
  // The page's cancel before the install found no download.
  EXPECT_EQ(update_steps(), (std::vector<std::string>{"download/inactive", "install/started", "download/completed",
                                                      "project_flush/requested", "project_flush/completed"}));
  const auto events = progress();
  ASSERT_GE(events.size(), 3u) << host_->record_text();
  EXPECT_EQ(events.front(), (json{{"downloaded", 0}, {"generation", 1}, {"state", "downloading"}, {"total", nullptr}}));
  EXPECT_EQ(events.back(), (json{{"downloaded", 0}, {"generation", 1}, {"state", "installing"}, {"total", nullptr}}));
  // The runtime was asked to stop before the installer started.
  EXPECT_EQ(shutdown_lines(), 1);

  // The host is gone and the installer still runs; then it finishes its work.
  ASSERT_TRUE(host_->wait_until([&] { return std::filesystem::exists(started); }));
  const pid_t installer = std::stoi(read_file(started).value_or("0"));
  EXPECT_FALSE(std::filesystem::exists(finished));
  EXPECT_EQ(::kill(installer, 0), 0);
  std::ofstream(go_on) << "";
  EXPECT_TRUE(host_->wait_until([&] { return std::filesystem::exists(finished); }));
}

TEST_F(ProgramUpdateInstall, ATamperedPackageIsRefusedWithoutSaveOrStop) {
  const std::string installer = "#!/bin/sh\nexit 0\n";
  offer(installer + "# tampered\n", installer);
  start();
  const auto answer = host_->wait_for_report("command", "install_update");
  ASSERT_TRUE(answer) << host_->record_text();
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->error, "Quenlark could not verify the downloaded update.");
  // Before the install, there was no download to cancel.
  const auto cancelled = host_->wait_for_report("command", "cancel_update");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->ok) << cancelled->error;
  EXPECT_EQ(cancelled->value, false);
  const auto events = progress();
  ASSERT_FALSE(events.empty()) << host_->record_text();
  EXPECT_EQ(events.back()["state"], "installing");
  EXPECT_FALSE(asked_to_save());
  EXPECT_EQ(shutdown_lines(), 0);
  EXPECT_EQ(launches(), 1);
}

TEST_F(ProgramUpdateInstall, AnInstallerThatCannotStartBringsTheRuntimeBack) {
  offer("#!/nonexistent/interpreter\n");
  start();
  // The runtime was stopped for the installer and then launched again; the page that asked
  // went with the first runtime, so the host's own record tells the rest.
  ASSERT_TRUE(host_->wait_until([&] { return launches() >= 2; })) << host_->record_text();
  EXPECT_EQ(shutdown_lines(), 1);
  EXPECT_TRUE(host_->wait_until([&] { return !update_steps().empty() && update_steps().back() == "install/failed"; }));
  EXPECT_EQ(update_steps(), (std::vector<std::string>{"download/inactive", "install/started", "download/completed",
                                                      "project_flush/requested", "project_flush/completed",
                                                      "install/failed"}));
  EXPECT_TRUE(host_->wait_for_report("done", "", hang_limit, [](const PageReport& report) { return report.launch == 1; }))
      << host_->record_text();
}

}  // namespace
}  // namespace quenlark::test
