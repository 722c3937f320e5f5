// A recovery file that the user who runs the host cannot write (left by a run under sudo, owned
// by root) with a torn tail: its sound frames are offered in its place and it is set aside, so
// the files behind it are offered and later runs are recorded.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "journal_fixture.h"

namespace quenlark::test {
namespace {

// The user the starts run as: "nobody" when the test runs as root, which writes every file.
constexpr uid_t kOtherUser = 65534;

// Drops to the user the starts run as; a child's first step.
bool become_the_user() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

// What a start as that user printed (see journal_writer "run"), one word or line each.
std::vector<std::string> run_as_the_user(const std::filesystem::path& primary, int number) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string argument = std::to_string(number);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    if (!become_the_user()) ::_exit(126);
    ::execl(QUENLARK_JOURNAL_WRITER, QUENLARK_JOURNAL_WRITER, "run", primary.c_str(), argument.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ends[1]);
  std::vector<std::string> lines;
  FILE* output = ::fdopen(ends[0], "r");
  char line[256];
  while (std::fgets(line, sizeof line, output) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  std::fclose(output);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start as the user failed: " << status;
  return lines;
}

// Whether the user the starts run as can open the file for writing.
bool the_user_can_write(const std::filesystem::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!become_the_user()) ::_exit(126);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "the check as the user failed: " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void record_probes(ActionJournal& writer, const Clock& clock, int first, int last) {
  for (int number = first; number <= last; ++number)
    EXPECT_TRUE(record_action(writer, clock, "runtime.startup.phase", json{{"stage", "probe_" + std::to_string(number)}}).value());
}

class JournalOwnerTest : public JournalTest {
 protected:
  // The recovery files as runs leave them: X of probes 1 to 5, written by the run under sudo and
  // torn at its end, then Y of probes 6 to 8 behind it.
  void write_files() {
    const auto scratch = primary().parent_path().parent_path() / "scratch" / "native-recovery.bin";
    std::string x, y;
    {
      ActionJournal writer;
      ASSERT_TRUE(open_action_journal(writer, scratch, clock_));
      record_probes(writer, clock_, 1, 5);
      x = bytes_of(scratch);
      record_probes(writer, clock_, 6, 8);
      y = bytes_of(scratch).substr(x.size());
    }
    std::filesystem::create_directories(primary().parent_path());
    x_ = new_recovery_path(primary()).value();
    x_bytes_ = x + std::string(40, '\0');
    ASSERT_TRUE(write_file_synced(x_, x_bytes_));
    const auto y_path = new_recovery_path(primary()).value();
    ASSERT_TRUE(write_file_synced(y_path, y));
    if (::geteuid() == 0) {
      // The folder and Y are the user's own; X stays root's, readable by all, as sudo leaves it.
      for (const auto& path : {primary().parent_path().parent_path(), primary().parent_path(), y_path})
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    } else {
      std::filesystem::permissions(x_, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    }
  }

  std::filesystem::path x_;
  std::string x_bytes_;
};

TEST_F(JournalOwnerTest, ATornFileTheUserCannotWriteIsOfferedInItsPlaceAndLaterRunsAreRecorded) {
  ASSERT_NO_FATAL_FAILURE(write_files());
  ASSERT_FALSE(the_user_can_write(x_));

  const std::vector<std::string> first = run_as_the_user(primary(), 100);
  const std::string aside = "aside " + damaged_recovery_path(x_).filename().string();
  EXPECT_EQ(first, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "recorded", aside}));
  EXPECT_EQ(bytes_of(damaged_recovery_path(x_)), x_bytes_);
  EXPECT_EQ(run_as_the_user(primary(), 101), (std::vector<std::string>{"100", "recorded"}));
  EXPECT_EQ(run_as_the_user(primary(), 102), (std::vector<std::string>{"101", "recorded"}));
}

}  // namespace
}  // namespace quenlark::test
