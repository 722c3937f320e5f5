// The program itself over a recovery file damaged in its middle: the runtime it starts is
// offered every action whose frame is intact, the one the damage hit taken again from the journal
// file that still holds it, with a gap where the damage was; the damaged file stays on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actions/action_journal.h"
#include "actions/journal_recovery.h"
#include "core/files.h"
#include "fake/manual_clock.h"
#include "host_program.h"

namespace quenlark::test {
namespace {

std::vector<std::string> ids_of(const std::vector<json>& actions) {
  std::vector<std::string> ids;
  for (const json& action : actions) ids.push_back(action.at("action_id").get<std::string>());
  return ids;
}

// The actions of every batch the runtime was sent, in order.
std::vector<json> offered_actions(const HostProgram& host) {
  std::vector<json> actions;
  for (const json& entry : host.records()) {
    if (!entry.contains("stdin")) continue;
    const json line = json::parse(entry["stdin"].get<std::string>(), nullptr, false);
    if (!line.is_object() || line.value("event", "") != "action_recovery_batch") continue;
    for (const json& action : line["batch"]["actions"]) actions.push_back(action);
  }
  return actions;
}

TEST(JournalDamageProgram, TheRuntimeIsOfferedEveryIntactActionOfADamagedRecoveryFile) {
  HostProgram host;
  const auto primary = host.home() / "data" / build_app_settings().identifier / "actions" / "native-recovery.bin";
  fake::ManualClock clock;
  {
    ActionJournal writer;
    ASSERT_TRUE(open_action_journal(writer, primary, clock));
    for (const char* stage : {"p1", "p2", "p3", "p4", "p5"})
      ASSERT_TRUE(record_action(writer, clock, "runtime.startup.phase", json{{"stage", stage}}).value());
  }
  ASSERT_TRUE(write_file_synced(primary, read_file(primary).value() + std::string(40, '\0')));
  std::vector<json> owed;
  std::filesystem::path recovery;
  {
    ActionJournal run;
    ASSERT_TRUE(open_action_journal(run, primary, clock));
    for (const char* stage : {"o1", "o2", "o3", "o4"})
      ASSERT_TRUE(record_action(run, clock, "runtime.startup.phase", json{{"stage", stage}}).value());
    owed = run.state.lock()->pending;
    recovery = run.state.lock()->path.value();
  }
  ASSERT_EQ(owed.size(), 10u);
  // One bit of the second frame's payload flips: the copy of the journal file's second action.
  std::string damaged = read_file(recovery).value();
  const std::size_t second = kFrameHeaderBytes + to_compact_json(owed[0]).size();
  damaged[second + kFrameHeaderBytes + 200] ^= 0x01;
  ASSERT_TRUE(write_file_synced(recovery, damaged));

  host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() >= owed.size() + 1; }))
      << host.record_text();
  const std::vector<json> offered = offered_actions(host);
  EXPECT_EQ(ids_of(std::vector<json>(offered.begin(), offered.begin() + 2)), ids_of({owed[0], owed[1]}));
  EXPECT_EQ(offered[2]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[2]["parent_action_ids"], json::array({owed[1]["action_id"]}));
  EXPECT_EQ(ids_of(std::vector<json>(offered.begin() + 3, offered.begin() + 11)),
            ids_of(std::vector<json>(owed.begin() + 2, owed.end())));
  EXPECT_EQ(read_file(damaged_recovery_path(recovery)).value_or("<missing>"), damaged);
}

}  // namespace
}  // namespace quenlark::test
