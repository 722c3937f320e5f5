// The program itself answers the update check from the workspace page, with the update service
// this build was made with.
#include <gtest/gtest.h>

#include <sstream>

#include "core/files.h"
#include "host_program.h"
#include "update/installation_id.h"

namespace quenlark::test {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(ProgramUpdateCheck, TheWorkspacePageGetsARecordFromTheBuiltInService) {
  HostProgram host(json::array({json{{"page", {{{"command", "check_for_update"}}}}}}));
  host.start();
  const auto answer = host.wait_for_report("command", "check_for_update");
  ASSERT_TRUE(answer) << host.record_text();
  ASSERT_TRUE(answer->ok) << answer->error;
  // The default hosts lie under "example", a name that never resolves: no endpoint is reached.
  ordered_json expected = ordered_json::object();
  expected["contract"] = "quenlark.desktop-update-check.v1";
  expected["status"] = "offline";
  expected["release"] = nullptr;
  expected["reason"] = "network_unavailable";
  expected["message"] = "Quenlark could not reach the update service.";
  EXPECT_EQ(answer->value, json::parse(expected.dump()));

  // The installation id was made in the roaming directory, and both events were recorded.
  const auto id = read_file(host.home() / "config" / build_app_settings().identifier / "installation-id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_valid_installation_id(*id));
  std::vector<std::string> statuses;
  for (const std::string& line : split_lines(read_file(host.diagnostics_log()).value_or(""))) {
    const json event = json::parse(line, nullptr, false);
    if (event.value("kind", "") == "update" && event.value("stage", "") == "check")
      statuses.push_back(event.value("status", ""));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"started", "offline"}));
}

}  // namespace
}  // namespace quenlark::test
