// A start that repairs the journal (carries a faulty journal file's sound frames over, salvages a
// damaged recovery file and sets it aside, renames a sound journal file, or the file that shows a
// carry-over, into its place) is killed at each of its writes, flushes, renames, cuts and
// removals in turn; more starts follow. Whatever step the kill hit, they offer each owed action
// once, in order, with the gaps the damage calls for, and leave no half-done rewrite behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>

#include "journal_files_fixture.h"

namespace quenlark::test {
namespace {

bool changes_files(const __ptrace_syscall_info& info) {
  switch (info.entry.nr) {
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_ftruncate:
    case SYS_truncate:
    case SYS_unlinkat:
    case SYS_utimensat:
#ifdef SYS_rename
    case SYS_rename:
    case SYS_unlink:
#endif
      return true;
    case SYS_openat: return (info.entry.args[2] & O_CREAT) != 0;
    default: return false;
  }
}

enum class Traced { killed, ended };

// Runs the program traced and kills it as it enters its `nth` call (from 0) that changes a file;
// `ended` when it finished before making that many. The reason when this machine lets no test
// trace a child.
Result<Traced> run_killed_at(const std::vector<std::string>& arguments, int nth) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::raise(SIGSTOP);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFSTOPPED(status)) return fail("the child cannot be traced");
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  int seen = 0;
  int deliver = 0;
  while (true) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    deliver = 0;
    if (::waitpid(pid, &status, 0) != pid) return fail("the traced child was lost");
    if (WIFEXITED(status) || WIFSIGNALED(status)) return Traced::ended;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      if (WSTOPSIG(status) != SIGTRAP) deliver = WSTOPSIG(status);
      continue;
    }
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
      return fail("system calls cannot be read");
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info) || seen++ < nth) continue;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) == pid && !WIFSIGNALED(status) && !WIFEXITED(status)) {
    }
    return Traced::killed;
  }
}

// The actions a start offers, one word each: the probe's number, or "gap".
std::vector<std::string> listed_by_a_start(const std::filesystem::path& primary) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::execl(QUENLARK_JOURNAL_WRITER, QUENLARK_JOURNAL_WRITER, "list", primary.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  std::vector<std::string> words;
  FILE* output = ::fdopen(ends[0], "r");
  char word[64];
  while (std::fscanf(output, "%63s", word) == 1) words.emplace_back(word);
  std::fclose(output);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the journal could not be opened";
  return words;
}

std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

class RepairKillTest : public JournalTest {
 protected:
  std::filesystem::path directory() const { return primary().parent_path(); }

  // A journal file of probes 1 to `count`, its last append torn.
  void torn_journal_file(int count) {
    {
      ActionJournal writer;
      ASSERT_TRUE(open_action_journal(writer, primary(), clock_));
      for (int number = 1; number <= count; ++number) ASSERT_TRUE(record(writer, "probe_" + std::to_string(number)));
    }
    write_primary(bytes_of(primary()) + std::string(40, '\0'));
  }

  // The recovery file a start made of the torn journal file, with the run's probes after it,
  // one bit flipped in each of the frames given (counted from 0).
  void damaged_recovery_file(int copies, std::vector<int> later, std::vector<std::size_t> flipped) {
    torn_journal_file(copies);
    std::filesystem::path recovery;
    {
      ActionJournal run;
      ASSERT_TRUE(open_action_journal(run, primary(), clock_));
      for (int number : later) ASSERT_TRUE(record(run, "probe_" + std::to_string(number)));
      recovery = journal_path(run);
    }
    std::string bytes = bytes_of(recovery);
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < bytes.size();) {
      starts.push_back(at);
      at += kFrameHeaderBytes + (static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    }
    for (std::size_t frame : flipped) bytes[starts.at(frame) + kFrameHeaderBytes + 40] ^= 0x08;
    ASSERT_TRUE(write_file_synced(recovery, bytes));
  }

  // The files with their dates, kept so that a kill leaves them as they were, dates included.
  struct Kept {
    std::string bytes;
    std::filesystem::file_time_type written_at;
  };
  std::map<std::filesystem::path, Kept> snapshot() const {
    std::map<std::filesystem::path, Kept> files;
    for (const auto& entry : std::filesystem::directory_iterator(directory()))
      files[entry.path()] = Kept{bytes_of(entry.path()), std::filesystem::last_write_time(entry.path())};
    return files;
  }
  void restore(const std::map<std::filesystem::path, Kept>& files) const {
    std::filesystem::remove_all(directory());
    std::filesystem::create_directories(directory());
    for (const auto& [path, kept] : files) {
      ASSERT_TRUE(write_file_synced(path, kept.bytes));
      std::filesystem::last_write_time(path, kept.written_at);
    }
  }

  // Kills the start at each change it makes to a file in turn, each time from the files as they
  // are now, and has `check` judge what the kill left; counts the kills in `kills`.
  void kill_at_each_change(const std::function<void(const std::string& context)>& check, int& kills) {
    const auto before = snapshot();
    for (int nth = 0;; ++nth) {
      restore(before);
      const auto run = run_killed_at({QUENLARK_JOURNAL_WRITER, "list", primary().string()}, nth);
      if (!run) GTEST_SKIP() << "no kill at a chosen step is possible here: " << run.error();
      if (*run == Traced::ended) return;
      ++kills;
      check("killed at file change " + std::to_string(nth));
      if (HasFatalFailure()) return;
    }
  }

  void expect_every_kill_recovers(const std::vector<std::string>& expected, int least_kills = 2) {
    int kills = 0;
    kill_at_each_change([&](const std::string& context) {
      ASSERT_EQ(listed_by_a_start(primary()), expected) << context;
      ASSERT_EQ(listed_by_a_start(primary()), expected) << context;
      for (const auto& entry : std::filesystem::directory_iterator(directory()))
        ASSERT_NE(entry.path().extension(), ".tmp") << context << ": " << entry.path();
    }, kills);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_GE(kills, least_kills) << "the start changed too few files to mean much";
    std::printf("%d kills\n", kills);
  }
};

// A repair whose result one file cannot hold is spread over several files, as one step. Killed
// at each change it makes, the starts after it still offer each action once, in order, with the
// gap at `gap_at`, and leave no file half-written or unnamed behind.
class SpreadRepairKillTest : public RepairKillTest {
 protected:
  // `expected` names each action by its id, and a gap by "gap".
  void expect_every_kill_offers_each_once(const std::vector<std::string>& expected, int least_kills = 6) {
    int kills = 0;
    kill_at_each_change([&](const std::string& context) {
      std::vector<std::string> offered;
      for (const json& action : offered_over_starts(4))
        offered.push_back(action.value("type", "") == "runtime.collection.gap" ? "gap" : action["action_id"]);
      ASSERT_EQ(offered, expected) << context;
      for (const auto& entry : std::filesystem::directory_iterator(directory())) {
        const std::string name = entry.path().filename().string();
        ASSERT_TRUE(name == primary().filename() || name.starts_with("actions-recovery-") ||
                    name.starts_with("actions-damaged-"))
            << context << ": " << name << " was left";
      }
    }, kills);
    if (IsSkipped() || HasFatalFailure()) return;
    EXPECT_GE(kills, least_kills) << "the start changed too few files to have spread its repair";
    std::printf("%d kills\n", kills);
  }

  static std::vector<std::string> ids_from(std::size_t first, std::size_t last) {
    std::vector<std::string> ids;
    for (std::size_t index = first; index <= last; ++index) ids.push_back(envelope_with_pad(index, 0)["action_id"]);
    return ids;
  }
};

TEST_F(SpreadRepairKillTest, AFullJournalFileWithStrayBytesInside) {
  // Every frame sound and a gap between two of them: one more action than a file may hold.
  const std::string frames = frames_with_pad(kMaxJournalActions, 0);
  const std::size_t middle = (kMaxJournalActions / 2) * (frames.size() / kMaxJournalActions);
  write_primary(frames.substr(0, middle) + std::string(100, '\x5a') + frames.substr(middle));
  std::vector<std::string> expected = ids_from(1, kMaxJournalActions);
  expected.insert(expected.begin() + kMaxJournalActions / 2, "gap");
  expect_every_kill_offers_each_once(expected);
}

TEST_F(SpreadRepairKillTest, AFullRecoveryFileWithADamagedCopy) {
  // The torn journal file's copies and one action of that run fill the recovery file; a copy in
  // its middle is damaged and put back from the journal file, with the gap behind it.
  const std::size_t copies = kMaxJournalActions - 1;
  const std::string copied = frames_with_pad(copies, 0);
  write_primary(copied + std::string(40, '\0'));
  const json own = envelope_with_pad(999'999, 0);
  std::string damaged = copied + frame_of_text(to_compact_json(own));
  const std::size_t hit = copies / 2;
  damaged[hit * (copied.size() / copies) + kFrameHeaderBytes + 20] ^= 0x04;
  ASSERT_TRUE(write_file_synced(new_recovery_path(primary()).value(), damaged));
  std::vector<std::string> expected = ids_from(1, copies);
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(hit + 1), "gap");
  expected.push_back(own["action_id"]);
  expect_every_kill_offers_each_once(expected);
}

TEST_F(SpreadRepairKillTest, AFullFileBesideAJournalFileThatHoldsAnAction) {
  // A full recovery file of an earlier run beside the journal file's one action: the journal file
  // takes a place behind it by a rename, and nothing else moves.
  const json newer = envelope_with_pad(999'999, 0);
  write_primary(frame_of_text(to_compact_json(newer)));
  const auto waiting = new_recovery_path(primary()).value();
  ASSERT_TRUE(write_file_synced(waiting, frames_with_pad(kMaxJournalActions, 0)));
  std::vector<std::string> expected = ids_from(1, kMaxJournalActions);
  expected.push_back(newer["action_id"]);
  expect_every_kill_offers_each_once(expected, 1);
}

TEST_F(SpreadRepairKillTest, ADamagedFileWhoseSalvageOrdersAheadOfItWithAFileBeforeThem) {
  // A, B and C of 3,000 actions of a kilobyte each, one byte of B flipped in its middle. B's
  // salvage takes B's place under a name that orders ahead of B's own, so a start that offers A
  // and the salvage has reached its bound there: B stands behind it.
  std::filesystem::create_directories(primary().parent_path());
  constexpr std::size_t kEach = 3000;
  const auto frames_from = [](std::size_t first) {
    std::string bytes;
    for (std::size_t index = first; index < first + kEach; ++index)
      bytes += frame_of_text(to_compact_json(envelope_with_pad(index, 1000)));
    return bytes;
  };
  ASSERT_TRUE(write_file_synced(new_recovery_path(primary()).value(), frames_from(1)));
  const auto b = recovery_path_at(directory(), RecoveryPlace{2, 0}, "ffffffff");
  ASSERT_LT(salvage_recovery_path(b).filename(), b.filename());
  std::string damaged = frames_from(kEach + 1);
  const std::size_t hit = kEach / 2;
  damaged[hit * (damaged.size() / kEach) + kFrameHeaderBytes + 20] ^= 0x04;
  ASSERT_TRUE(write_file_synced(b, damaged));
  ASSERT_TRUE(write_file_synced(recovery_path_at(directory(), RecoveryPlace{3, 0}, {}), frames_from(2 * kEach + 1)));
  std::vector<std::string> expected = ids_from(1, 3 * kEach);
  expected[kEach + hit] = "gap";
  expect_every_kill_offers_each_once(expected, 4);
}

// A faulty journal file beside A (oldest), a full W and R (newest): the start killed at each of
// its changes, then starts that acknowledge everything offer each action once, in order.
class SeveralFilesKillTest : public SpreadRepairKillTest, public ::testing::WithParamInterface<FilesCase> {};

TEST_P(SeveralFilesKillTest, EachActionIsOfferedOnceInOrder) {
  const std::vector<std::string> owed = SeveralFiles::write(primary(), GetParam());
  // Only a carry-over, or the tag that shows one, changes files.
  expect_every_kill_offers_each_once(owed, GetParam().carried ? (GetParam().earlier_host_names ? 0 : 1) : 4);
}

INSTANTIATE_TEST_SUITE_P(Files, SeveralFilesKillTest, ::testing::ValuesIn(kFilesCases), files_case_name);

TEST_F(RepairKillTest, JournalFileWithSoundFrames) {
  torn_journal_file(5);
  expect_every_kill_recovers(words({"1", "2", "3", "4", "5", "gap"}));
}

TEST_F(RepairKillTest, JournalFileWithNoSoundFrameLeft) {
  write_primary(std::string(300, '\x5a'));
  expect_every_kill_recovers(words({"gap"}));
}

TEST_F(RepairKillTest, RecoveryFileWithSoundFramesLeft) {
  // The copies 1 to 5, the gap, then 6 to 8; the copy of 2 damaged, put back from the journal file.
  damaged_recovery_file(5, {6, 7, 8}, {1});
  expect_every_kill_recovers(words({"1", "2", "gap", "3", "4", "5", "gap", "6", "7", "8"}));
}

TEST_F(RepairKillTest, RecoveryFileWithNoSoundCopyLeft) {
  // The copy of 1 and the gap; the copy damaged, the old gap its only sound frame.
  damaged_recovery_file(1, {}, {0});
  expect_every_kill_recovers(words({"1", "gap", "gap"}));
}

TEST_F(RepairKillTest, RecoveryFileWithNoSoundFrameLeft) {
  // Every frame of it unsound: the file was written whole, so that is damage, not a torn append.
  // The copy comes back from the journal file, and one gap stands for both lost frames.
  damaged_recovery_file(1, {}, {0, 1});
  expect_every_kill_recovers(words({"1", "gap"}));
}

TEST_F(RepairKillTest, RecoveryFilesSideBySide) {
  // The recovery file made of the torn journal file (1 to 3, the gap) and one probe of its run,
  // and a newer recovery file of probes 5 and 6 beside it, dated before it: the older is offered
  // first, and neither is changed, so no kill can bring anything back twice.
  torn_journal_file(3);
  std::filesystem::path older;
  {
    ActionJournal run;
    ASSERT_TRUE(open_action_journal(run, primary(), clock_));
    ASSERT_TRUE(record(run, "probe_4"));
    older = journal_path(run);
  }
  const auto scratch = directory().parent_path() / "scratch" / "native-recovery.bin";
  {
    ActionJournal other;
    ASSERT_TRUE(open_action_journal(other, scratch, clock_));
    for (const char* stage : {"probe_5", "probe_6"}) ASSERT_TRUE(record(other, stage));
  }
  const auto newer = new_recovery_path(primary()).value();
  ASSERT_TRUE(write_file_synced(newer, bytes_of(scratch)));
  std::filesystem::last_write_time(older, std::filesystem::last_write_time(newer) + std::chrono::hours(1));

  expect_every_kill_recovers(words({"1", "2", "3", "gap", "4", "5", "6"}), 0);
}

}  // namespace
}  // namespace quenlark::test
