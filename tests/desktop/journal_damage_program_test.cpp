// The program itself over a damaged journal: the runtime it starts is offered every action whose
// frame is intact, with a gap where the damage was, also when the damaged recovery file is full
// and when the start that met a torn journal file found the disk full.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "actions/action_journal.h"
#include "actions/journal_recovery.h"
#include "core/files.h"
#include "fake/manual_clock.h"
#include "fake/small_disk.h"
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

std::filesystem::path journal_file_of(const HostProgram& host) {
  return host.home() / "data" / build_app_settings().identifier / "actions" / "native-recovery.bin";
}

std::vector<std::filesystem::path> recovery_files_beside(const std::filesystem::path& primary) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(primary.parent_path()))
    if (is_recovery_file_name(entry.path().filename().string())) found.push_back(entry.path());
  return found;
}

// A long run whose runtime acknowledged nothing filled the recovery file to the journal's limit:
// the 4,095 actions a start carried over from the torn journal file and its gap. One bit of a copy
// flips. Put back, the copy would pass the limit, so it stays in the journal file; every frame
// that is intact is offered, with a gap where the damaged one was.
TEST(JournalDamageProgram, AFullRecoveryFileWithADamagedCopyOffersEveryIntactAction) {
  HostProgram host;
  const auto primary = journal_file_of(host);
  std::filesystem::create_directories(primary.parent_path());
  constexpr std::size_t copies = kMaxJournalActions - 1;
  std::string journal_file;
  for (std::size_t index = 1; index <= copies; ++index) {
    const json envelope{{"action_id", "act-" + std::to_string(1'000'000 + index)},
                        {"body", {{"stage", "p" + std::to_string(10'000 + index)}}},
                        {"contract", "quenlark.action.v1"},
                        {"type", "runtime.startup.phase"}};
    journal_file += encode_action_frame(to_compact_json(envelope)).value();
  }
  ASSERT_TRUE(write_file_synced(primary, journal_file + journal_file.substr(0, 60)));
  fake::ManualClock clock;
  std::vector<json> held;
  std::filesystem::path recovery;
  {
    ActionJournal run;
    ASSERT_TRUE(open_action_journal(run, primary, clock));
    held = run.state.lock()->pending;
    recovery = run.state.lock()->path.value();
  }
  ASSERT_EQ(held.size(), kMaxJournalActions);
  const std::size_t hit = 2000;
  std::string damaged = read_file(recovery).value();
  damaged[journal_file.size() / copies * hit + kFrameHeaderBytes + 30] ^= 0x01;
  ASSERT_TRUE(write_file_synced(recovery, damaged));

  host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() >= kMaxJournalActions; }))
      << offered_actions(host).size() << " offered";
  const std::vector<json> offered = offered_actions(host);
  std::vector<json> expected = held;
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(hit));
  EXPECT_EQ(offered[hit]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[hit]["body"]["reason"], "corrupt_native_recovery_preserved");
  std::vector<json> intact(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(kMaxJournalActions));
  intact.erase(intact.begin() + static_cast<std::ptrdiff_t>(hit));
  EXPECT_EQ(ids_of(intact), ids_of(expected));
  EXPECT_EQ(read_file(damaged_recovery_path(recovery)).value_or("<missing>"), damaged);
}

// The disk is full when a start meets a journal file whose last append was torn: it cannot write
// the recovery file that would carry the journal file's actions over, so it must write nothing a
// later start could take for it. Once there is room again, the next start offers them all.
TEST(JournalDamageProgram, AfterAStartOnAFullDiskEveryActionOfTheTornJournalFileIsOffered) {
  HostProgram host;
  const auto primary = journal_file_of(host);
  auto disk = fake::SmallDisk::mount_over(primary.parent_path(), 1024 * 1024);
  if (!disk) GTEST_SKIP() << "a full disk cannot be made here: " << disk.error();
  fake::ManualClock clock;
  std::vector<json> owed;
  {
    ActionJournal writer;
    ASSERT_TRUE(open_action_journal(writer, primary, clock));
    for (const char* stage : {"p1", "p2", "p3", "p4", "p5"})
      ASSERT_TRUE(record_action(writer, clock, "runtime.startup.phase", json{{"stage", stage}}).value());
    owed = writer.state.lock()->pending;
  }
  const std::string sound = read_file(primary).value();
  ASSERT_TRUE(write_file_synced(primary, sound + sound.substr(0, 100)));
  (*disk)->fill();

  // The start cannot write the gap it owes, and a journal that cannot open ends the start.
  const pid_t on_full_disk = host.start();
  const auto ended = host.wait_for_exit(on_full_disk);
  ASSERT_TRUE(ended) << "the start on the full disk went on";
  EXPECT_NE(*ended, 0);
  EXPECT_TRUE(offered_actions(host).empty());
  EXPECT_TRUE(recovery_files_beside(primary).empty());

  (*disk)->make_room();
  host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() >= owed.size() + 1; }))
      << host.record_text();
  const std::vector<json> offered = offered_actions(host);
  EXPECT_EQ(ids_of(std::vector<json>(offered.begin(), offered.begin() + 5)), ids_of(owed));
  EXPECT_EQ(offered[5]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[5]["parent_action_ids"], json::array({owed[4]["action_id"]}));
}

}  // namespace
}  // namespace quenlark::test
