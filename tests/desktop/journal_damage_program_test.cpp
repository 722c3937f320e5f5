// The program itself over a damaged journal: the runtime it starts is offered every action whose
// frame is intact, with a gap where the damage was, also when the damaged recovery file is full
// and when the start that met a torn journal file found the disk full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "actions/action_journal.h"
#include "actions/journal_load.h"
#include "actions/journal_recovery.h"
#include "core/files.h"
#include "fake/manual_clock.h"
#include "fake/small_disk.h"
#include "display_link.h"
#include "host_program.h"

namespace quenlark::test {
namespace {

std::vector<std::string> ids_of(const std::vector<json>& actions) {
  std::vector<std::string> ids;
  for (const json& action : actions) ids.push_back(action.at("action_id").get<std::string>());
  return ids;
}

// Records the startup phases "p1" to "p<count>", each padded by `pad` bytes, into the journal at
// `primary`, as a run of the program would; `owed` is what the journal then holds.
void record_phases(const std::filesystem::path& primary, int count, std::size_t pad, std::vector<json>& owed) {
  fake::ManualClock clock;
  ActionJournal writer;
  ASSERT_TRUE(open_action_journal(writer, primary, clock));
  for (int index = 1; index <= count; ++index) {
    json body{{"stage", "p" + std::to_string(index)}};
    if (pad > 0) body["pad"] = std::string(pad, 'p');
    ASSERT_TRUE(record_action(writer, clock, "runtime.startup.phase", std::move(body)).value());
  }
  owed = writer.state.lock()->pending;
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
  }
  ASSERT_EQ(held.size(), kMaxJournalActions);
  // The file the start carried the copies over into is full, so the journal goes on behind it.
  ASSERT_EQ(recovery_files_beside(primary).size(), 1u);
  recovery = recovery_files_beside(primary).front();
  const std::size_t hit = 2000;
  std::string damaged = read_file(recovery).value();
  damaged[journal_file.size() / copies * hit + kFrameHeaderBytes + 30] ^= 0x01;
  ASSERT_TRUE(write_file_synced(recovery, damaged));

  host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() >= kMaxJournalActions; }))
      << offered_actions(host).size() << " offered";
  const std::vector<json> offered = offered_actions(host);
  // The damaged copy comes back from the journal file with the gap behind it; the old gap, which
  // one file can no longer hold with them, follows from the file behind it.
  std::vector<json> expected(held.begin(), held.end() - 1);
  EXPECT_EQ(offered[hit + 1]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[hit + 1]["body"]["reason"], "corrupt_native_recovery_preserved");
  std::vector<json> intact(offered.begin(), offered.begin() + static_cast<std::ptrdiff_t>(kMaxJournalActions));
  intact.erase(intact.begin() + static_cast<std::ptrdiff_t>(hit + 1));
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
  std::vector<json> owed;
  ASSERT_NO_FATAL_FAILURE(record_phases(primary, 5, 0, owed));
  const std::string sound = read_file(primary).value();
  ASSERT_TRUE(write_file_synced(primary, sound + sound.substr(0, 100)));
  (*disk)->fill();

  // The start cannot write the gap it owes, and a journal that cannot open ends the start; the
  // person is told it was the disk, not only sent to a Settings they cannot reach.
  const auto errors = host.home() / "errors.txt";
  const pid_t on_full_disk = host.start_with_errors_in(errors);
  const auto ended = host.wait_for_exit(on_full_disk);
  ASSERT_TRUE(ended) << "the start on the full disk went on";
  EXPECT_NE(*ended, 0);
  EXPECT_THAT(read_file(errors).value_or(""),
              ::testing::HasSubstr("Quenlark could not start: native Action recovery append failed: "
                                   "No space left on device (os error 28)\n"));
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

// A copy of one owed action with one bit flipped in the only frame of its recovery file: the
// file was written whole, so that is damage. The action is still intact in the journal file, so
// it comes back once, with a gap, and the next start offers neither again.
TEST(JournalDamageProgram, ARecoveryFileWhoseOnlyFrameIsDamagedOffersTheCopyOnceWithAGap) {
  HostProgram host;
  const auto primary = journal_file_of(host);
  fake::ManualClock clock;
  json owed;
  {
    ActionJournal writer;
    ASSERT_TRUE(open_action_journal(writer, primary, clock));
    ASSERT_TRUE(record_action(writer, clock, "runtime.process.entered", json{{"stage", "process_entry"}}).value());
    owed = writer.state.lock()->pending.at(0);
  }
  const std::string frame = read_file(primary).value();
  ASSERT_TRUE(write_file_synced(primary, frame + std::string(40, '\0')));
  std::string damaged = frame;
  damaged[kFrameHeaderBytes + 40] ^= 0x08;
  const auto recovery = new_recovery_path(primary).value();
  ASSERT_TRUE(write_file_synced(recovery, damaged));

  const pid_t first = host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() >= 2; })) << host.record_text();
  const std::vector<json> offered = offered_actions(host);
  EXPECT_EQ(offered[0]["action_id"], owed["action_id"]);
  EXPECT_EQ(offered[1]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[1]["body"]["reason"], "corrupt_native_recovery_preserved");
  ::kill(first, SIGTERM);
  ASSERT_TRUE(host.wait_for_exit(first, 120s));
  const std::size_t before = offered_actions(host).size();

  host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() > before; })) << host.record_text();
  // The next start offers the copy at most once more (unless the first start's delivery was
  // acknowledged), and never a second gap for the same damage.
  const std::vector<json> all = offered_actions(host);
  const std::vector<json> next(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  EXPECT_LE(std::count_if(next.begin(), next.end(), [&](const json& action) { return action["action_id"] == owed["action_id"]; }), 1);
  std::set<std::string> gaps;
  for (const json& action : all)
    if (action["type"] == "runtime.collection.gap" && action["body"]["reason"] == "corrupt_native_recovery_preserved")
      gaps.insert(action["action_id"].get<std::string>());
  EXPECT_EQ(gaps.size(), 1u);
}

// A recovery file that a commit emptied, then one owed action appended, one bit of it flipped:
// the action is lost, and a gap says so.
TEST(JournalDamageProgram, AnEmptiedRecoveryFileWhoseOnlyOwedFrameIsDamagedOffersAGap) {
  HostProgram host;
  const auto primary = journal_file_of(host);
  fake::ManualClock clock;
  {
    ActionJournal writer;
    ASSERT_TRUE(open_action_journal(writer, primary, clock));
    ASSERT_TRUE(record_action(writer, clock, "runtime.startup.phase", json{{"stage", "p1"}}).value());
  }
  ASSERT_TRUE(write_file_synced(primary, read_file(primary).value() + std::string(40, '\0')));
  std::filesystem::path recovery;
  {
    ActionJournal run;
    ASSERT_TRUE(open_action_journal(run, primary, clock));
    const std::vector<ActionBatch> batches = next_action_batches(run).value();
    for (const ActionBatch& batch : batches) ASSERT_TRUE(commit_action_batch(run, batch.batch_id).has_value());
    ASSERT_TRUE(record_action(run, clock, "runtime.process.entered", json{{"stage", "process_entry"}}).value());
    recovery = run.state.lock()->path.value();
  }
  std::string damaged = read_file(recovery).value();
  damaged[kFrameHeaderBytes + 40] ^= 0x08;
  ASSERT_TRUE(write_file_synced(recovery, damaged));

  host.start();
  ASSERT_TRUE(host.wait_until([&] { return !offered_actions(host).empty(); })) << host.record_text();
  const std::vector<json> offered = offered_actions(host);
  EXPECT_EQ(offered[0]["type"], "runtime.collection.gap");
  EXPECT_EQ(offered[0]["body"]["reason"], "corrupt_native_recovery_preserved");
}

// A torn journal file of 200 actions on a disk with 64 KiB free: the start writes the gap alone
// and runs; once there is room, each of the 200 is offered once, in order, ahead of the gap.
TEST(JournalDamageProgram, ANearlyFullDiskStartRunsAndOffersEachActionOnceThereIsRoom) {
  HostProgram host;
  const auto primary = journal_file_of(host);
  auto disk = fake::SmallDisk::mount_over(primary.parent_path(), 1024 * 1024);
  if (!disk) GTEST_SKIP() << "a full disk cannot be made here: " << disk.error();
  std::vector<json> owed;
  ASSERT_NO_FATAL_FAILURE(record_phases(primary, 200, 900, owed));
  const std::string sound = read_file(primary).value();
  ASSERT_GT(sound.size(), 190'000u);
  ASSERT_TRUE(write_file_synced(primary, sound + sound.substr(0, 100)));
  (*disk)->leave_free(64 * 1024);

  const pid_t tight = host.start();
  ASSERT_TRUE(host.wait_until([&] { return !host.records().empty(); })) << "the runtime was never launched";
  EXPECT_FALSE(host.wait_for_exit(tight, 50ms)) << "the start on the nearly full disk ended";
  EXPECT_TRUE(offered_actions(host).empty());

  (*disk)->make_room();
  ::kill(tight, SIGTERM);
  ASSERT_TRUE(host.wait_for_exit(tight, 120s));
  host.start();
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() > owed.size(); })) << host.record_text();
  const std::vector<json> offered = offered_actions(host);
  EXPECT_EQ(ids_of(std::vector<json>(offered.begin(), offered.begin() + 200)), ids_of(owed));
  EXPECT_EQ(offered[200]["type"], "runtime.collection.gap");
  for (const json& action : owed)
    EXPECT_EQ(std::count_if(offered.begin(), offered.end(), [&](const json& each) { return each["action_id"] == action["action_id"]; }), 1);
}

// Actions "act-<first>" on, as a run of the program would leave them in a recovery file, each body
// padded by `pad` bytes.
std::string phase_frames(std::size_t first, std::size_t count, std::size_t pad = 0) {
  std::string bytes;
  for (std::size_t index = first; index < first + count; ++index) {
    const json envelope{{"action_id", "act-" + std::to_string(index)},
                        {"body", {{"pad", std::string(pad, 'p')}, {"stage", "p" + std::to_string(index)}}},
                        {"contract", "quenlark.action.v1"},
                        {"type", "runtime.startup.phase"}};
    bytes += encode_action_frame(to_compact_json(envelope)).value();
  }
  return bytes;
}

// A start was killed after it wrote the salvage of a damaged recovery file B and before it set B
// aside. The salvage's name orders ahead of B's, and with the file A before them it fills a
// start's bound (3,000 actions of a kilobyte each), so B stands behind that bound. The program sets B aside, names it in its event
// log, and the runtime, which acknowledges everything, is offered each action once over two
// starts, with one gap where B's damage was.
TEST(JournalDamageProgram, ADamagedFileLeftBesideItsSalvageIsSetAsideNamedAndOfferedOnce) {
  HostProgram host;
  const auto primary = journal_file_of(host);
  const auto directory = primary.parent_path();
  std::filesystem::create_directories(directory);
  const auto a = recovery_path_at(directory, RecoveryPlace{1, 0}, {});
  ASSERT_TRUE(write_file_synced(a, phase_frames(1'000'000, 3000, 1000)));
  const auto b = recovery_path_at(directory, RecoveryPlace{2, 0}, "ffffffff");
  ASSERT_LT(salvage_recovery_path(b).filename(), b.filename());
  std::string damaged = phase_frames(2'000'000, 3000, 1000);
  const std::size_t hit = 1500;
  damaged[hit * (damaged.size() / 3000) + kFrameHeaderBytes + 20] ^= 0x04;
  ASSERT_TRUE(write_file_synced(b, damaged));
  ASSERT_TRUE(write_file_synced(recovery_path_at(directory, RecoveryPlace{3, 0}, {}), phase_frames(3'000'000, 3000, 1000)));
  {
    // The salvage, as the journal's own start writes it, beside B under the same name.
    const auto scratch = host.home() / "scratch" / "actions";
    std::filesystem::create_directories(scratch);
    ASSERT_TRUE(write_file_synced(scratch / b.filename(), damaged));
    fake::ManualClock clock;
    ActionJournal salvaging;
    ASSERT_TRUE(open_action_journal(salvaging, scratch / "native-recovery.bin", clock));
    const auto salvage = read_file(salvage_recovery_path(scratch / b.filename()));
    ASSERT_TRUE(salvage);
    ASSERT_TRUE(write_file_synced(salvage_recovery_path(b), *salvage));
  }
  const std::string c_last = "act-" + std::to_string(3'000'000 + 2999);
  const auto offered_c_last = [&] {
    const std::vector<json> offered = offered_actions(host);
    return std::any_of(offered.begin(), offered.end(), [&](const json& action) { return action["action_id"] == c_last; });
  };

  const pid_t first = host.start();
  // Acknowledged: the commit removes A and the salvage.
  ASSERT_TRUE(host.wait_until([&] { return !std::filesystem::exists(a) && !std::filesystem::exists(salvage_recovery_path(b)); }))
      << offered_actions(host).size() << " offered";
  ::kill(first, SIGTERM);
  ASSERT_TRUE(host.wait_for_exit(first, 120s));
  host.start();
  ASSERT_TRUE(host.wait_until(offered_c_last)) << offered_actions(host).size() << " offered";

  std::map<std::string, int> times;
  int gaps = 0;
  for (const json& action : offered_actions(host)) {
    if (action["type"] == "runtime.collection.gap") ++gaps;
    ++times[action["action_id"].get<std::string>()];
  }
  EXPECT_EQ(gaps, 1);
  for (const std::size_t base : {1'000'000, 2'000'000, 3'000'000}) {
    for (std::size_t index = base; index < base + 3000; ++index) {
      const std::string id = "act-" + std::to_string(index);
      ASSERT_EQ(times[id], index == 2'000'000 + hit ? 0 : 1) << id;
    }
  }
  std::string named = damaged_recovery_path(b).filename().string();
  std::replace(named.begin(), named.end(), '-', '_');
  std::replace(named.begin(), named.end(), '.', '_');
  EXPECT_THAT(read_file(host.diagnostics_log()).value_or(""),
              ::testing::HasSubstr(R"("kind":"actions","stage":"recovery_file","status":"set_aside","details":{"file":")" +
                                   named + "\"}"));
}

bool is_ready_of_attempt(const json& action, int attempt) {
  return action["body"].value("stage", "") == "runtime_ready" && action["body"].value("attempt", 0) == attempt;
}

// Two full recovery files fill what a start offers, and a third of 100 actions waits unread beside
// a torn journal file whose frames the first holds. The runtime acknowledges what it is offered
// and later ends by itself: once the delivery is committed the journal holds the waiting file
// alone, so the supervisor's actions for its next launch are recorded, and the next start offers
// them after the waiting file's.
TEST(JournalDamageProgram, ARunBesideAWaitingFileIsRecordedOnceItsDeliveryIsAcknowledged) {
  HostProgram host(json::array({json{{"exit_after_ms", 10'000}, {"exit_code", 3}}, json::object()}));
  const auto primary = journal_file_of(host);
  const auto directory = primary.parent_path();
  std::filesystem::create_directories(directory);
  const std::string a = phase_frames(1'000'000, kMaxJournalActions);
  ASSERT_TRUE(write_file_synced(recovery_path_at(directory, RecoveryPlace{1, 0}, {}), a));
  const auto b = recovery_path_at(directory, RecoveryPlace{2, 0}, {});
  ASSERT_TRUE(write_file_synced(b, phase_frames(2'000'000, kMaxJournalActions)));
  ASSERT_TRUE(write_file_synced(recovery_path_at(directory, RecoveryPlace{3, 0}, {}), phase_frames(3'000'000, 100)));
  ASSERT_TRUE(write_file_synced(primary, a + std::string(40, '\0')));
  const auto launches = [&] {
    const std::vector<json> records = host.records();
    return std::count_if(records.begin(), records.end(), [](const json& entry) { return entry.contains("pid"); });
  };
  const auto held_on_disk = [&](int attempt) {
    for (const auto& path : recovery_files_beside(primary)) {
      const auto loaded = load_journal_file(path);
      if (loaded && std::any_of(loaded->envelopes.begin(), loaded->envelopes.end(),
                                [&](const json& action) { return is_ready_of_attempt(action, attempt); }))
        return true;
    }
    return false;
  };

  const pid_t first = host.start();
  ASSERT_TRUE(host.wait_until([&] { return !std::filesystem::exists(b); })) << offered_actions(host).size() << " offered";
  ASSERT_EQ(launches(), 1) << "the runtime ended before its delivery was acknowledged";
  ASSERT_TRUE(host.wait_until([&] { return held_on_disk(2); })) << "the run recorded nothing once the journal had room";
  ::kill(first, SIGTERM);
  ASSERT_TRUE(host.wait_for_exit(first, 120s));
  const std::size_t before = offered_actions(host).size();
  ASSERT_EQ(before, 2 * kMaxJournalActions);

  host.start();
  const auto offered_later = [&] {
    const std::vector<json> all = offered_actions(host);
    return std::vector<json>(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end());
  };
  ASSERT_TRUE(host.wait_until([&] {
    const std::vector<json> later = offered_later();
    return std::any_of(later.begin(), later.end(), [](const json& action) { return is_ready_of_attempt(action, 2); });
  })) << offered_later().size() << " offered at the next start";
  const std::vector<json> later = offered_later();
  ASSERT_GE(later.size(), 101u);
  for (std::size_t index = 0; index < 100; ++index)
    ASSERT_EQ(later[index]["action_id"], "act-" + std::to_string(3'000'000 + index)) << index;
}

// Twenty full recovery files, as a host that let a journal no runtime acknowledged pile up left
// them: the program opens, its first window shows, the runtime (which acknowledges nothing) is
// offered the two oldest files, and the run adds nothing to the folder, as the journal is past
// its limit.
TEST(JournalDamageProgram, TwentyFullRecoveryFilesOpenAndTheRunAddsNoFile) {
  HostProgram host(json::array({json{{"batches", "ignore"}}}));
  const auto primary = journal_file_of(host);
  std::filesystem::create_directories(primary.parent_path());
  std::vector<std::string> oldest;
  for (std::size_t file = 0; file < 20; ++file) {
    std::string bytes;
    for (std::size_t index = 1; index <= kMaxJournalActions; ++index) {
      const std::string id = "act-" + std::to_string(1'000'000 * (file + 1) + index);
      const json envelope{{"action_id", id},
                          {"body", {{"stage", "p" + std::to_string(index)}}},
                          {"contract", "quenlark.action.v1"},
                          {"type", "runtime.startup.phase"}};
      bytes += encode_action_frame(to_compact_json(envelope)).value();
      if (file < 2) oldest.push_back(id);
    }
    ASSERT_TRUE(write_file_synced(new_recovery_path(primary).value(), bytes));
  }
  const auto folder = [&] {
    std::vector<std::pair<std::string, std::uintmax_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(primary.parent_path()))
      files.emplace_back(entry.path().filename().string(), entry.file_size());
    std::sort(files.begin(), files.end());
    return files;
  };
  const auto before = folder();

  DisplayLink display;
  ASSERT_TRUE(display) << "no display";
  const pid_t started = host.start();
  EXPECT_TRUE(host.wait_until([&] { return !display.shown_windows_of(started).empty(); })) << "no window showed";
  ASSERT_TRUE(host.wait_until([&] { return offered_actions(host).size() >= oldest.size(); })) << host.record_text();
  EXPECT_EQ(ids_of(offered_actions(host)), oldest);
  EXPECT_EQ(folder(), before);
  ::kill(started, SIGTERM);
  ASSERT_TRUE(host.wait_for_exit(started, 120s));
  EXPECT_EQ(folder(), before);
}

}  // namespace
}  // namespace quenlark::test
