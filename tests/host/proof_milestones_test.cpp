/*
 * Exercises the commands and the page-load hook that write startup and acceptance proof files.
 * Three windows are open: the launcher as agent-control, a runtime workspace served from a local
 * address, and the confirmation page. A proof is written only when its environment variable names
 * a path. The tests point that variable into a temporary tree with a scoped setter, then read the
 * file back or check that it is absent. Startup milestones come from the launcher alone, while
 * acceptance milestones also depend on the runtime origin and on the order in which milestones
 * arrive.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/command_dispatcher.h"
#include "core/files.h"
#include "diagnostics/acceptance_proof.h"
#include "diagnostics/startup_proof.h"
#include "fake/fake_host.h"
#include "fake/scoped_environment.h"
#include "fake/temporary_tree.h"
#include "host/proof_milestones.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;

// The launcher URL in its starting state; the page-load test below shows a finished load of this
// URL records a startup milestone.
constexpr const char* kLauncher = "quenlark-app://localhost/index.html?desktop=starting&shell=0.2.0-preview.31&ipc=3";

class ProofMilestonesTest : public ::testing::Test {
 protected:
  ProofMilestonesTest() {
    // Every window call goes through dispatch_command, so milestone checks run exactly as for a
    // real page.
    host.windows.set_command_handler([this](platform::CommandCall call, platform::CommandReply reply) {
      dispatch_command(host.app, std::move(call), reply);
    });
    host.open_window("agent-control", kLauncher);
    host.open_window("runtime-workspace", "http://127.0.0.1:4000/");
    host.open_window("confirmation", "quenlark-app://localhost/index.html?confirmation=1");
  }

  Result<ordered_json> call(std::string command, json arguments, std::string label = "agent-control") {
    return host.windows.call_command({.command = std::move(command),
                                      .arguments = std::move(arguments),
                                      .window_label = label,
                                      .webview_label = label});
  }
  // An absent file reads as an empty string, so a find on it simply fails.
  std::string startup_proof() const { return read_file(tree / "startup.json").value_or(""); }

  fake::TemporaryTree tree;
  fake::FakeHost host;
};

TEST_F(ProofMilestonesTest, OnlyTheLauncherReportsOnlyItsInteractiveScreen) {
  fake::ScopedVariable variable(startup_proof_variable, (tree / "startup.json").string());
  const std::string other_milestone = "This startup milestone is unavailable from this window.";
  // runtime_ready is refused even from the launcher, which accepts auth_screen_interactive as its
  // startup milestone.
  EXPECT_EQ(call("record_startup_milestone", {{"milestone", "runtime_ready"}}).error(), other_milestone);
  EXPECT_EQ(call("record_startup_milestone", {{"milestone", "runtime_ready"}}, "runtime-workspace").error(),
            other_milestone);
  *host.app.desktop().trusted_runtime_origin.lock() = "http://127.0.0.1:4000/";
  // With the runtime origin set, the workspace asking for the launcher's milestone gets the
  // principal error instead.
  EXPECT_EQ(call("record_startup_milestone", {{"milestone", "auth_screen_interactive"}}, "runtime-workspace").error(),
            "This command is unavailable from this security principal.");
  // None of the refused calls wrote the proof.
  EXPECT_FALSE(std::filesystem::exists(tree / "startup.json"));

  // The 420 ms advanced on the fake clock shows up as elapsed_ms in the proof, so the elapsed time
  // comes from the host clock.
  host.clock.advance(420ms);
  auto answer = call("record_startup_milestone", {{"milestone", "auth_screen_interactive"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, ordered_json(true));
  EXPECT_NE(startup_proof().find("\"elapsed_ms\": 420"), std::string::npos) << startup_proof();
}

TEST_F(ProofMilestonesTest, UnsetVariablesAnswerFalse) {
  fake::ScopedVariable startup(startup_proof_variable, std::nullopt);
  fake::ScopedVariable acceptance(acceptance_proof_variable, std::nullopt);
  // With both variables unset, the commands succeed with false and create nothing in the tree.
  EXPECT_EQ(call("record_startup_milestone", {{"milestone", "auth_screen_interactive"}}).value(), ordered_json(false));
  EXPECT_EQ(call("record_acceptance_milestone", {{"milestone", "first_3d_result"}}).value(), ordered_json(false));
  EXPECT_TRUE(std::filesystem::is_empty(tree.root()));
}

TEST_F(ProofMilestonesTest, AcceptanceMilestonesPassTheCallerCheckAndTheProofsAnswerUnchanged) {
  fake::ScopedVariable variable(acceptance_proof_variable, (tree / "acceptance.json").string());
  // The workspace passes the caller check for acceptance milestones but fails because no runtime
  // origin is set in this test.
  EXPECT_EQ(call("record_acceptance_milestone", {{"milestone", "desktop_ready"}}, "runtime-workspace").error(),
            "The trusted runtime origin is unavailable.");
  EXPECT_EQ(call("record_acceptance_milestone", {{"milestone", "desktop_ready"}}, "confirmation").error(),
            "This command is unavailable from this security principal.");
  EXPECT_EQ(call("record_acceptance_milestone", json::object()).error(),
            "invalid args `milestone` for command `record_acceptance_milestone`: command record_acceptance_milestone "
            "missing required key milestone");
  EXPECT_EQ(call("record_acceptance_milestone", {{"milestone", "desktop_ready"}}).value(), ordered_json(true));
  // Milestones have a fixed order. project_created before provider_signed_out is refused, and that
  // refusal does not block provider_signed_out from being recorded next.
  EXPECT_EQ(call("record_acceptance_milestone", {{"milestone", "project_created"}}).error(),
            R"(acceptance milestone "project_created" arrived before "provider_signed_out")");
  EXPECT_EQ(call("record_acceptance_milestone", {{"milestone", "provider_signed_out"}}).value(), ordered_json(true));
}

TEST_F(ProofMilestonesTest, TheLauncherFinishedLoadingInItsStartingStateCountsAsInteractive) {
  fake::ScopedVariable variable(startup_proof_variable, (tree / "startup.json").string());
  // Only a finished load counts. The started stage, other desktop values, a URL without the key or
  // with it in another case, and an unparsable URL record nothing, while the row with a repeated
  // desktop key records.
  const struct {
    const char* url;
    platform::PageLoadStage stage;
    bool records;
  } cases[] = {
      {kLauncher, platform::PageLoadStage::started, false},
      {"quenlark-app://localhost/index.html?desktop=switching&agent=fabrin", platform::PageLoadStage::finished, false},
      {"quenlark-app://localhost/index.html?desktop=recovery", platform::PageLoadStage::finished, false},
      {"quenlark-app://localhost/index.html", platform::PageLoadStage::finished, false},
      {"quenlark-app://localhost/index.html?Desktop=starting", platform::PageLoadStage::finished, false},
      {"not a url", platform::PageLoadStage::finished, false},
      {"quenlark-app://localhost/index.html?desktop=switching&desktop=st%61rting", platform::PageLoadStage::finished,
       true},
      {kLauncher, platform::PageLoadStage::finished, true},
  };
  for (const auto& row : cases) {
    // The file is removed first so each row is judged by its own call alone.
    std::filesystem::remove(tree / "startup.json");
    on_agent_control_page_load(host.app, row.url, row.stage);
    EXPECT_EQ(std::filesystem::exists(tree / "startup.json"), row.records) << row.url;
  }
}

TEST_F(ProofMilestonesTest, AFailedProofAtPageLoadIsToldOnStandardError) {
  fake::ScopedVariable variable(startup_proof_variable, "relative.json");
  ::testing::internal::CaptureStderr();
  // A relative proof path makes the write fail, and the hook reports that on standard error rather
  // than returning it.
  on_agent_control_page_load(host.app, kLauncher, platform::PageLoadStage::finished);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Quenlark startup proof failed: the startup proof path must be absolute\n");
}

}  // namespace
}  // namespace quenlark
