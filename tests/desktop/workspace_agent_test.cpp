// The program with the stand-in runtime: the runtime's workspace page selects agents. The
// bundled agent runs already, so it is current; a registry agent is refused with the registry's
// sentence.
#include <gtest/gtest.h>

#include "core/files.h"
#include "host_program.h"

namespace quenlark::test {
namespace {

json select(const char* agent_id) {
  return json{{"command", "select_agent"}, {"arguments", {{"agentId", agent_id}}}};
}

TEST(WorkspaceAgent, TheWorkspacePageFindsFabrinCurrentAndRegistryAgentsRefused) {
  HostProgram host(json::array({json{{"page", {select(" fabrin "), select("omnel"), select("Fabrin")}}}}));
  host.start();
  ASSERT_TRUE(host.wait_for_report("done", ""))
      << host.record_text() << read_file(host.diagnostics_log()).value_or("(no diagnostics)");
  std::vector<PageReport> answers;
  for (const PageReport& report : host.page_reports())
    if (report.kind == "command" && report.name == "select_agent") answers.push_back(report);
  ASSERT_EQ(answers.size(), 3u) << host.record_text();

  EXPECT_TRUE(answers[0].ok) << answers[0].error;
  EXPECT_EQ(answers[0].value, (json{{"status", "current"}, {"agent_id", "fabrin"}}));
  EXPECT_FALSE(answers[1].ok);
  EXPECT_EQ(answers[1].error, "omnel is available only through the Quenlark Agent Registry.");
  EXPECT_FALSE(answers[2].ok);
  EXPECT_EQ(answers[2].error, "That agent is not in Quenlark's catalog.");

  // Nothing was switched: one runtime, never asked to stop, and its page loaded once.
  int launches = 0;
  for (const json& entry : host.records()) {
    if (entry.contains("arguments")) ++launches;
    if (entry.contains("stdin")) {
      EXPECT_NE(entry["stdin"], "shutdown");
    }
  }
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(answers.front().load, answers.back().load);
}

}  // namespace
}  // namespace quenlark::test
