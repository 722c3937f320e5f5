// Kills a journal writer at random moments, sometimes also tearing the append in flight as a
// power loss would (a cut frame, zeros, a wild length, stale bytes), and loads what it left, as
// a start after a crash does: every action it was told is recorded and not yet committed must
// come back intact, in order and once; no action whose commit it was told of may come back. A
// delivery killed while its commit was under way comes back whole or not at all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake/hang_limit.h"
#include "fake/temporary_tree.h"

namespace quenlark::test {
namespace {

constexpr int kills = 300;
constexpr auto time_budget = std::chrono::seconds(90);

// Starts the writer with its standard output on `output` (or inherited when negative).
pid_t start_writer(const std::vector<std::string>& arguments, int output = -1) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (output >= 0) ::dup2(output, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Opens the journal in a fresh process, as the next start would, and reads what it loaded.
std::vector<std::uint64_t> loaded_actions(const std::filesystem::path& journal) {
  int pipe_ends[2];
  EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t reader = start_writer({QUENLARK_JOURNAL_WRITER, "dump", journal.string()}, pipe_ends[1]);
  ::close(pipe_ends[1]);
  std::vector<std::uint64_t> numbers;
  FILE* output = ::fdopen(pipe_ends[0], "r");
  unsigned long long number = 0;
  while (std::fscanf(output, "%llu", &number) == 1) numbers.push_back(number);
  std::fclose(output);
  int status = 0;
  EXPECT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the journal could not be opened after a crash";
  return numbers;
}

// What the writer was told: recorded actions in order, those whose commit completed, and those of
// a delivery whose commit had begun and had not been told done when the kill landed.
struct Notes {
  std::vector<std::uint64_t> recorded;
  std::set<std::uint64_t> committed;
  std::set<std::uint64_t> committing;
};

Notes read_notes(const std::filesystem::path& file) {
  Notes notes;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "d") notes.committing.clear();
    for (std::uint64_t number; words >> number;) {
      if (kind == "r") notes.recorded.push_back(number);
      if (kind == "d") notes.committing.insert(number);
      if (kind == "c") notes.committed.insert(number);
    }
  }
  std::erase_if(notes.committing, [&](std::uint64_t number) { return notes.committed.contains(number); });
  return notes;
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error ? 0 : size;
}

void wait_for_growth(const std::filesystem::path& file, std::uintmax_t size) {
  const auto give_up = std::chrono::steady_clock::now() + test::hang_limit;
  while (file_size_or_zero(file) <= size && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The file the writer was appending to: the newest of the journal and its recovery files.
std::filesystem::path active_journal_file(const std::filesystem::path& journal) {
  std::filesystem::path newest = journal;
  auto newest_time = std::filesystem::last_write_time(journal);
  for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path())) {
    if (entry.path().extension() != ".bin" || !entry.is_regular_file()) continue;
    if (entry.last_write_time() > newest_time) {
      newest = entry.path();
      newest_time = entry.last_write_time();
    }
  }
  return newest;
}

// What a power loss during the next append can leave behind the last sound frame, by shape.
enum class Tear { cut_frame, zeros, wild_length, garbage, count };

std::string torn_append(Tear shape, std::mt19937& random) {
  const auto some = [&](int most) { return std::uniform_int_distribution<int>(1, most)(random); };
  std::string torn;
  switch (shape) {
    case Tear::cut_frame:  // the start of a frame announcing a 200-byte payload, cut before its end
      torn = {'\xc8', '\0', '\0', '\0'};
      for (int i = some(136); i > 0; --i) torn += static_cast<char>(random());
      break;
    case Tear::zeros:  // the file grew, its data never landed
      torn.assign(4 + some(200), '\0');
      break;
    case Tear::wild_length:  // a length far past the end, then whatever followed it
      torn = {'\xff', '\xff', '\xff', '\xff'};
      for (int i = some(64); i > 0; --i) torn += static_cast<char>(random());
      break;
    default:  // stale blocks
      for (int i = 4 + some(200); i > 0; --i) torn += static_cast<char>(random());
      break;
  }
  return torn;
}

void tear_next_append(const std::filesystem::path& file, Tear shape, std::mt19937& random) {
  const std::string torn = torn_append(shape, random);
  std::ofstream(file, std::ios::binary | std::ios::app).write(torn.data(), static_cast<std::streamsize>(torn.size()));
}

TEST(JournalCrashTest, NothingAcknowledgedIsLostOrDeliveredTwiceAcrossKills) {
  fake::TemporaryTree tree;
  const auto journal = tree / "actions" / "native-recovery.bin";
  const auto notes_file = tree / "notes";
  std::filesystem::create_directories(journal.parent_path());
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> run_for_us(0, 20'000);

  const auto deadline = std::chrono::steady_clock::now() + time_budget;
  std::uintmax_t notes_size = 0;
  std::set<std::uint64_t> landed_commits;  // commits a kill cut off from their note
  int done = 0;
  // The budget trims the rounds past the hundred that mean something, never those.
  for (; done < kills && (done < 100 || std::chrono::steady_clock::now() < deadline); ++done) {
    const std::uint64_t first = static_cast<std::uint64_t>(done) * 1'000'000;
    const pid_t writer = start_writer({QUENLARK_JOURNAL_WRITER, "record", journal.string(),
                                       notes_file.string(), std::to_string(first)});
    ASSERT_GT(writer, 0);
    // The kill lands while the writer is at work, not while it is still starting.
    wait_for_growth(notes_file, notes_size);
    std::this_thread::sleep_for(std::chrono::microseconds(run_for_us(random)));
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself (status " << status << ")";
    // A kill never cuts a write to a file short; every other round also plays a power loss
    // that caught the append in flight, in each of its shapes in turn.
    if (done % 2 == 1 && std::filesystem::exists(journal)) {
      const auto shape = static_cast<Tear>((done / 2) % static_cast<int>(Tear::count));
      tear_next_append(active_journal_file(journal), shape, random);
    }

    const Notes notes = read_notes(notes_file);
    notes_size = file_size_or_zero(notes_file);
    const std::vector<std::uint64_t> loaded = loaded_actions(journal);
    std::vector<std::uint64_t> owed;
    for (std::uint64_t number : notes.recorded)
      if (!notes.committed.contains(number) && !landed_commits.contains(number)) owed.push_back(number);
    const std::set<std::uint64_t> owed_set(owed.begin(), owed.end());
    std::vector<std::uint64_t> loaded_owed;
    for (std::uint64_t number : loaded) {
      ASSERT_FALSE(notes.committed.contains(number) || landed_commits.contains(number))
          << "committed action " << number << " came back after kill " << done;
      if (owed_set.contains(number)) loaded_owed.push_back(number);
    }
    if (loaded_owed == owed) continue;
    std::vector<std::uint64_t> owed_unless_committed;
    for (std::uint64_t number : owed)
      if (!notes.committing.contains(number)) owed_unless_committed.push_back(number);
    ASSERT_EQ(loaded_owed, owed_unless_committed)
        << "after kill " << done << " the owed actions are not all back, once and in order";
    landed_commits.insert(notes.committing.begin(), notes.committing.end());
  }
  EXPECT_GE(done, 100) << "too few kills fit the time budget to mean much";
  std::printf("%d kills\n", done);
}

}  // namespace
}  // namespace quenlark::test
