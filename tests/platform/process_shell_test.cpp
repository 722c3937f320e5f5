/*
 * Each test drives PosixProcessShell end to end: it builds a shell with a write timeout and the
 * fake containment place, spawns /bin/sh scripts or other programs, then reads the events channel
 * until it closes. The checks cover how stdout and stderr chunks are cut and ordered, the
 * terminated event that ends the stream, and what write_stdin and kill do on the child handle
 * before and after the child ends. The last test spawns the shell host program and checks that
 * killing it also ends the program it started.
 */
#include "platform/posix/posix_process_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "fake/containment_place.h"
#include "fake/temporary_tree.h"
#include "fake/unrunnable_programs.h"
#include "platform/posix/child_launch.h"
#include "platform/posix/output_reader.h"
#include "process_test_support.h"

namespace quenlark::platform {
namespace {

using namespace std::chrono_literals;
using test::events_until_closed;
using test::joined;
using test::shell_script;

// The 300ms default bounds how long write_stdin waits on a child that stops reading; only the
// flood test passes its own value.
PosixProcessShell make_shell(std::chrono::milliseconds write_timeout = 300ms) {
  return PosixProcessShell(write_timeout, fake::containment_place());
}

TEST(ProcessShellTest, SendsLinesInOrderAndTerminatedLast) {
  auto shell = make_shell();
  // The line "second" arrives in two writes 50ms apart and must still come as one chunk, the blank
  // line comes as its own chunk, and the unterminated "no end" is still delivered before the exit
  // code 3.
  auto spawned = shell.spawn(shell_script(
      "printf 'first %s\\n' \"$1\"; printf 'sec'; sleep 0.05; printf 'ond\\r\\n\\n'; "
      "echo oops >&2; printf 'no end'; exit 3",
      {"with space"}));
  ASSERT_TRUE(spawned) << spawned.error();
  const auto events = events_until_closed(*spawned->events);

  // Stdout chunks are kept apart rather than joined, since the expected vector checks where each
  // chunk was cut, one line per chunk.
  std::vector<std::string> output;
  for (const auto& event : events)
    if (event.kind == ProcessEventKind::stdout_chunk) output.push_back(event.data);
  EXPECT_EQ(output,
            (std::vector<std::string>{"first with space\n", "second\r\n", "\n", "no end"}));
  EXPECT_EQ(joined(events, ProcessEventKind::stderr_chunk), "oops\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ProcessEventKind::terminated);
  EXPECT_EQ(events.back().exit_code, 3);
  EXPECT_EQ(events.back().signal, std::nullopt);
  // A single terminated event is expected, coming last, so a consumer can treat it as the end of
  // the stream.
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const auto& e) { return e.kind == ProcessEventKind::terminated; }),
            1);
  EXPECT_TRUE(spawned->events->is_closed());
}

// The variable is set in the host before spawning, so "new" in the result shows the request's
// value replacing the inherited "old".
TEST(ProcessShellTest, AddsVariablesToTheHostEnvironment) {
  ::setenv("QUENLARK_TEST_REPLACED", "old", 1);
  auto shell = make_shell();
  SpawnRequest request{"/usr/bin/env", {}, {}};
  request.environment = {{"QUENLARK_TEST_REPLACED", "new"},
                         {"QUENLARK_RUNTIME_ARTIFACT_BINDING", "{\"a\":\"b c\"}"}};
  auto spawned = shell.spawn(request);
  ASSERT_TRUE(spawned) << spawned.error();
  std::istringstream lines(joined(events_until_closed(*spawned->events),
                                  ProcessEventKind::stdout_chunk));
  std::vector<std::string> quenlark;
  bool has_path = false;
  for (std::string line; std::getline(lines, line);) {
    // Only the variables this test set: the environment the tests run in may hold others of
    // the product, such as the test script's own.
    if (line.rfind("QUENLARK_TEST_REPLACED=", 0) == 0 ||
        line.rfind("QUENLARK_RUNTIME_ARTIFACT_BINDING=", 0) == 0)
      quenlark.push_back(line);
    // Finding PATH shows the request's variables are added to the host environment rather than
    // replacing it.
    has_path = has_path || line.rfind("PATH=", 0) == 0;
  }
  // Sorted because env prints in an order the test does not rely on.
  std::sort(quenlark.begin(), quenlark.end());
  EXPECT_EQ(quenlark, (std::vector<std::string>{"QUENLARK_RUNTIME_ARTIFACT_BINDING={\"a\":\"b c\"}",
                                                "QUENLARK_TEST_REPLACED=new"}));
  EXPECT_TRUE(has_path);
  ::unsetenv("QUENLARK_TEST_REPLACED");
}

// "sh" has no slash; it fails with ENOENT like the missing absolute path, showing no PATH lookup
// is done.
TEST(ProcessShellTest, RefusesProgramsThatCannotStartAndNeverSearchesThePath) {
  auto shell = make_shell();
  for (const char* program : {"/nonexistent/runtime", "sh"}) {
    auto spawned = shell.spawn(SpawnRequest{program, {}, {}});
    ASSERT_FALSE(spawned) << program;
    EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)") << program;
  }
}

// Run from its checked file, as the runtime is: each is refused with its reason, none runs.
TEST(ProcessShellTest, AProgramFileThatCannotRunFailsWithItsReason) {
  const fake::TemporaryTree tree;
  const struct {
    test::Unrunnable kind;
    std::string reason;
  } cases[] = {
      {test::Unrunnable::script, script_program_text},
      {test::Unrunnable::other_machine, "Exec format error (os error 8)"},
      {test::Unrunnable::missing_loader, "No such file or directory (os error 2)"},
  };
  auto shell = make_shell();
  for (const auto& [kind, reason] : cases) {
    const auto path = tree / "program";
    test::write_unrunnable_program(path, kind);
    auto file = open_file(path, O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(file) << file.error();
    // The opened descriptor goes in the request's fourth field, so the program is started from
    // that file; each kind must fail with its own reason, and a script with script_program_text
    // rather than an exec error.
    auto spawned = shell.spawn(SpawnRequest{path, {}, {}, std::make_shared<const FileDescriptor>(std::move(*file))});
    ASSERT_FALSE(spawned) << test::name_of(kind);
    EXPECT_EQ(spawned.error(), reason) << test::name_of(kind);
  }
}

TEST(ProcessShellTest, WritesToStandardInput) {
  auto shell = make_shell();
  auto spawned = shell.spawn(shell_script("read line; echo \"got $line\""));
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->child->write_stdin("hello\n"));
  EXPECT_EQ(joined(events_until_closed(*spawned->events), ProcessEventKind::stdout_chunk),
            "got hello\n");
  EXPECT_FALSE(spawned->child->write_stdin("late\n"));  // the reader is gone: no SIGPIPE
}

TEST(ProcessShellTest, WriteToAChildThatNeverReadsFailsAfterTheTimeout) {
  auto shell = make_shell(200ms);
  auto spawned = shell.spawn(shell_script("exec sleep 30"));
  ASSERT_TRUE(spawned);
  // 4 MiB is far larger than a pipe buffer, and sleep never reads, so the write blocks until the
  // 200ms timeout gives up.
  const std::string flood(4 * 1024 * 1024, 'x');
  const auto started = std::chrono::steady_clock::now();
  const auto written = spawned->child->write_stdin(flood);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "The process stopped reading its standard input.");
  EXPECT_GE(took, 200ms);
  // The upper bound is well under sleep's own 30s end, so a pass means the timeout fired, not the
  // child's exit closing the pipe.
  EXPECT_LT(took, 20s) << "not given up before the child's own end";
  // After a timed-out write the input is closed, so a second write fails at once with a different
  // message instead of waiting again.
  const auto again = spawned->child->write_stdin("shutdown\n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "The process's standard input is closed.");
  EXPECT_TRUE(spawned->child->kill());
}

TEST(ProcessShellTest, KillEndsTheChildAndGivesUpTheHandle) {
  auto shell = make_shell();
  auto spawned = shell.spawn(shell_script("exec sleep 30"));
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(spawned->child->kill());
  const auto events = events_until_closed(*spawned->events);
  // Only the terminated event is expected: sleep writes nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ProcessEventKind::terminated);
  EXPECT_EQ(events[0].signal, SIGKILL);
  // Kill gives up the handle, so a second kill and a write both fail.
  EXPECT_FALSE(spawned->child->kill());
  EXPECT_FALSE(spawned->child->write_stdin("x"));
}

TEST(ProcessShellTest, KillOfAnEndedChildReportsAnError) {
  auto shell = make_shell();
  auto spawned = shell.spawn(shell_script("exit 0"));
  ASSERT_TRUE(spawned);
  // Draining the events first means the child has ended before kill is tried.
  events_until_closed(*spawned->events);
  EXPECT_FALSE(spawned->child->kill());
}

TEST(ProcessShellTest, HandsOnALineWithoutLineFeedInBoundedPieces) {
  auto shell = make_shell();
  // 200000 bytes with no line feed must be cut into chunks no longer than kMaxOutputChunk, which
  // together give back every byte.
  auto spawned = shell.spawn(shell_script("head -c 200000 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(spawned);
  const auto events = events_until_closed(*spawned->events);
  std::size_t longest = 0;
  for (const auto& event : events) longest = std::max(longest, event.data.size());
  EXPECT_LE(longest, kMaxOutputChunk);
  EXPECT_EQ(joined(events, ProcessEventKind::stdout_chunk), std::string(200000, 'a'));
}

TEST(ProcessShellTest, ReportsTheEndWhileADescendantKeepsTheOutputOpen) {
  auto shell = make_shell();
  // The background sleep inherits stdout and holds the pipe open for 30s, yet the terminated event
  // with exit 0 must still come last.
  auto spawned = shell.spawn(shell_script("sleep 30 & echo $!"));
  ASSERT_TRUE(spawned);
  const auto events = events_until_closed(*spawned->events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ProcessEventKind::terminated);
  EXPECT_EQ(events.back().exit_code, 0);
  ::kill(std::stoi(joined(events, ProcessEventKind::stdout_chunk)), SIGKILL);
}

TEST(ProcessShellTest, ChildOutlivesTheThreadThatAskedForIt) {
  auto shell = make_shell();
  Result<SpawnedProcess> spawned = fail("not spawned");
  // The spawning thread ends before the checks, so the child must not be tied to the thread that
  // asked for it.
  std::thread([&] { spawned = shell.spawn(shell_script("exec sleep 30")); }).join();
  ASSERT_TRUE(spawned);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(test::process_ended(static_cast<pid_t>(spawned->child->pid())));
  spawned->child->kill();
}

TEST(ProcessShellTest, ChildDiesWhenTheHostIsKilled) {
  auto shell = make_shell();
  // Past the hang limit, so that a child left running is never taken for one that was ended.
  auto host = shell.spawn(SpawnRequest{QUENLARK_SHELL_HOST, {"/bin/sleep", "600"}, {}});
  ASSERT_TRUE(host) << host.error();
  // The host writes its child's pid as its first stdout line.
  const std::string child_pid = test::first_line(*host->events);
  ASSERT_FALSE(child_pid.empty());
  const auto child = static_cast<pid_t>(std::stoi(child_pid));
  EXPECT_FALSE(test::process_ended(child));
  // SIGKILL gives the host no chance to clean up, so the child's end must come from the host's tie
  // to it.
  ASSERT_TRUE(host->child->kill());
  EXPECT_TRUE(test::process_ends_within(child, test::hang_limit));
}

}  // namespace
}  // namespace quenlark::platform
