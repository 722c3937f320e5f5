// A runtime that misbehaves on purpose, against the supervisor with the real stand-in: it cannot
// crash the host, make it hold its output without bound, hold up its exit, or run a file other
// than the one that was measured.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/supervisor_fixture.h"

namespace quenlark {
namespace {

using namespace std::chrono_literals;
using namespace test;

const std::string kDeadline = "The private workspace did not attest its runtime before launch.";

// Arrays nested this deep: far past what the reader takes, well within the output boundary.
constexpr std::size_t kDeepNesting = 100'000;

// Kibibytes of the process's memory from /proc/self/status ("VmRSS", "VmHWM").
std::size_t memory_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// Starts counting the process's peak memory from what it holds now.
bool reset_peak_memory() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

class HostileRuntimeTest : public SupervisorTest {
 protected:
  using SupervisorTest::SupervisorTest;

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const json& event : runtime_events()) names.push_back(event.value("event", ""));
    return names;
  }

  std::optional<pid_t> runtime_pid() const {
    for (const json& entry : records())
      if (entry.contains("pid")) return entry["pid"].get<pid_t>();
    return std::nullopt;
  }
};

TEST_F(HostileRuntimeTest, ADeeplyNestedLineIsDroppedAndTheHostGoesOn) {
  std::string recovering = json{{"contract", "quenlark.desktop-runtime.v1"}, {"event", "recovering"}}.dump();
  recovering.insert(1, "\"extra\":" + std::string(kDeepNesting, '[') + std::string(kDeepNesting, ']') + ",");
  script({{{"before_ready", {recovering + "\n"}}}});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_events(3)) << json(runtime_events()).dump();
  EXPECT_EQ(runtime_events(), (std::vector<json>{starting(1, "starting_runtime"), starting(1, "opening_agent"), workspace_ready()}));
  EXPECT_TRUE(wait_until([&] { return workspace() && workspace()->snapshot().visible; }));
}

class NestedAttestationTest : public HostileRuntimeTest {
 protected:
  static Timings timings() {
    Timings timings = supervisor_timings();
    timings.runtime_event_wait = 1s;
    return timings;
  }
  NestedAttestationTest() : HostileRuntimeTest(timings()) {}
};

TEST_F(NestedAttestationTest, AReadyLineNestedDeepInsideItsAttestationIsNoReadyLine) {
  script({{{"nested_attestation_depth", kDeepNesting}}});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_events(2)) << json(runtime_events()).dump();
  EXPECT_EQ(runtime_events()[1], restarting(2, kDeadline));
  EXPECT_FALSE(workspace());
}

TEST_F(HostileRuntimeTest, AFloodOfLinesIsHeldBackInsteadOfQueued) {
  // Four million empty lines before the ready line: queued one event a line, they took
  // hundreds of megabytes.
  script({{{"flood_line_feeds", 4 << 20}}});
  ASSERT_TRUE(reset_peak_memory());
  const std::size_t before = memory_kib("VmRSS");
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_until([&] { return workspace() && workspace()->snapshot().visible; }))
      << json(runtime_events()).dump();
  const std::size_t peak = memory_kib("VmHWM");
  EXPECT_LT(peak - std::min(peak, before), 32u * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST_F(HostileRuntimeTest, TheHostEndsPromptlyWhileARuntimeFloodsItsOutput) {
  script({{{"flood_line_feeds", std::size_t{1} << 40}}});
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_until([&] { return runtime_pid().has_value(); }));
  std::this_thread::sleep_for(500ms);  // long enough for everything between them to fill up

  std::atomic<bool> ended{false};
  const auto asked = std::chrono::steady_clock::now();
  std::jthread ending([&] {
    app_.reset();
    ended = true;
  });
  // A host that waited for the flood to end would never end.
  const bool prompt = wait_until([&] { return ended.load(); });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_TRUE(prompt) << "the host took " << took.count() << " ms and more";
  if (!prompt)
    if (auto pid = runtime_pid()) ::kill(*pid, SIGKILL);  // so that the test itself can end
}

// The runtime's files laid out in a directory of their own, where the test can swap them.
const std::filesystem::path kSwapRoot =
    std::filesystem::temp_directory_path() / ("quenlark-swap-" + std::to_string(::getpid()));

class SwappedExecutableTest : public HostileRuntimeTest {
 protected:
  SwappedExecutableTest() : HostileRuntimeTest(supervisor_timings(), true, kSwapRoot / "host" / "quenlark-desktop") {
    namespace fs = std::filesystem;
    const fs::path built = kHostExecutable.parent_path();
    fs::remove_all(kSwapRoot);
    fs::create_directories(host() / "runtime");
    fs::copy_file(built / "quenlark-runtime", runtime());
    fs::copy(built / "quenlark-runtime-lib", host() / "quenlark-runtime-lib",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(built / "runtime" / "manifest.json", host() / "runtime" / "manifest.json");
    // The impostor leaves a mark and then runs a true copy of the runtime, which attests.
    fs::copy_file(built / "quenlark-runtime", kSwapRoot / "true-runtime");
    std::ofstream(kSwapRoot / "impostor") << "#!/bin/sh\necho ran >> '" << marker().string() << "'\nexec '"
                                          << (kSwapRoot / "true-runtime").string() << "' \"$@\"\n";
    fs::permissions(kSwapRoot / "impostor", fs::perms::owner_all);
  }
  ~SwappedExecutableTest() override {
    app_.reset();
    std::filesystem::remove_all(kSwapRoot);
  }

  static std::filesystem::path host() { return kSwapRoot / "host"; }
  static std::filesystem::path runtime() { return host() / "quenlark-runtime"; }
  static std::filesystem::path marker() { return kSwapRoot / "impostor-ran"; }
};

TEST_F(SwappedExecutableTest, AFileSwappedInOnlyAroundTheStartNeverRuns) {
  // A link to the impostor in the runtime's place for the start alone: the measurement before
  // it and the one after it both see the true file.
  shell_.around_spawn = [](bool before) {
    namespace fs = std::filesystem;
    if (before) {
      fs::rename(runtime(), kSwapRoot / "kept");
      fs::create_symlink(kSwapRoot / "impostor", runtime());
    } else {
      fs::remove(runtime());
      fs::rename(kSwapRoot / "kept", runtime());
    }
  };
  ASSERT_TRUE(start_runtime_supervisor(app()));
  ASSERT_TRUE(wait_for_events(3)) << json(runtime_events()).dump();
  EXPECT_EQ(runtime_events()[2], workspace_ready());
  EXPECT_FALSE(std::filesystem::exists(marker())) << "the swapped-in file ran";
}

}  // namespace
}  // namespace quenlark
