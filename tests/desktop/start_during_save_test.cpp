// The program itself, started again with a link while the pages of its host save before a close
// that lasts seconds: the hidden launcher's page, whose answer decides the close, is held (its web
// process stopped) for as long as the save is to last, as a save handler of its own that takes
// that long would hold it. No start is told its link was taken by a host that then ends: each
// link reaches a page that lives on, the next host's when the close goes through, the host's own
// when the pages block it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../platform/process_test_support.h"
#include "display_link.h"
#include "host_program.h"
#include "instance_watch.h"

namespace quenlark::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* close_event = "quenlark://close-requested";
constexpr const char* link_event = "quenlark://deep-link";

// The web processes the host shows its pages in, oldest first.
std::vector<pid_t> web_processes_of(pid_t host) {
  std::vector<std::pair<unsigned long long, pid_t>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = std::stoi(name);
    std::string command;
    std::getline(std::ifstream(entry.path() / "comm"), command);
    if (command != "WebKitWebProces") continue;
    bool below_host = false;
    pid_t above = parent_of(pid);
    for (int level = 0; above > 1 && level < 8 && !below_host; ++level, above = parent_of(above))
      below_host = above == host;
    if (!below_host) continue;
    // The start time is the 22nd field, the 20th after the command's closing parenthesis.
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int skipped = 0; skipped < 19 && fields >> field; ++skipped) {
    }
    unsigned long long started = 0;
    fields >> started;
    found.emplace_back(started, pid);
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  for (const auto& [started, pid] : found) pids.push_back(pid);
  return pids;
}

// A web process held stopped, and let go again at the latest when the test ends.
class HeldProcess {
 public:
  explicit HeldProcess(pid_t pid) : pid_(pid) { held_ = ::kill(pid_, SIGSTOP) == 0; }
  ~HeldProcess() { release(); }
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;

  bool held() const { return held_; }
  void release() {
    if (std::exchange(held_, false)) ::kill(pid_, SIGCONT);
  }

 private:
  pid_t pid_;
  bool held_ = false;
};

// The first runtime's page listens for links and for the close; with `blocks`, it answers the
// close as not saved when it is asked a second time (a second click of the close button). The
// next runtime's page reports its link.
json save_launches(bool blocks) {
  json first_page = json::array({{{"listen", link_event}}, {{"listen", close_event}}});
  if (blocks) {
    first_page.push_back({{"script", R"js(
      const bridge = window.__QUENLARK_INTERNALS__;
      const report = (entry) => window.fetch('/page-report', { method: 'POST',
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(entry) });
      let asked = 0;
      return Promise.resolve(bridge.listen('quenlark://close-requested', (request) => {
        asked += 1;
        if (asked !== 2) return;
        bridge.invoke('complete_app_close', { requestId: request.request_id, flushSucceeded: false, flushTimedOut: false })
          .then((value) => report({ kind: 'command', name: 'complete_app_close', ok: true, value }),
                (error) => report({ kind: 'command', name: 'complete_app_close', ok: false, error: String(error) }));
      })).then(() => null);
    )js"}});
  }
  return json::array({
      {{"page", first_page}},
      {{"page", {{{"listen", link_event}}, {{"command", "plugin:deep-link|get_current"}}}}},
  });
}

// The links the first host's page heard.
std::set<std::string> links_heard_by_the_first_page(const HostProgram& host) {
  std::set<std::string> heard;
  for (const PageReport& report : host.page_reports())
    if (report.launch == 0 && report.kind == "event" && report.name == link_event && report.value.is_array())
      for (const json& link : report.value)
        if (link.is_string()) heard.insert(link.get<std::string>());
  return heard;
}

class StartDuringSave : public ::testing::Test {
 protected:
  // Starts the host, waits for its workspace page to listen, holds the launcher's page and asks
  // the workspace window to close as its title bar does; gives once the pages were asked to save.
  void begin_a_slow_save(HostProgram& host) {
    first_ = host.start();
    ASSERT_TRUE(host.wait_for_report("listen", close_event)) << host.record_text();
    const std::vector<pid_t> web = web_processes_of(first_);
    ASSERT_EQ(web.size(), 2u) << "the launcher's and the workspace's web processes are not told apart";
    launcher_.emplace(web.front());
    ASSERT_TRUE(launcher_->held());

    ASSERT_TRUE(display_) << "no display";
    std::vector<::Window> shown;
    ASSERT_TRUE(host.wait_until([&] { return (shown = display_.shown_windows_of(first_)).size() == 1; }))
        << "the workspace window is not the one window shown";
    workspace_ = shown.front();
    display_.ask_to_close(workspace_);
    ASSERT_TRUE(host.wait_for_report("event", close_event)) << host.record_text();
  }

  DisplayLink display_;
  ::Window workspace_ = 0;
  pid_t first_ = 0;
  std::optional<HeldProcess> launcher_;
};

// The close goes through once the launcher's page has saved, seconds after the start: the start
// waits for the host to end and becomes the next host with its link.
TEST_F(StartDuringSave, AStartMadeWhileTheSaveBeforeACloseLastsOpensTheNextHostWithItsLink) {
  HostProgram host(save_launches(false));
  ASSERT_NO_FATAL_FAILURE(begin_a_slow_save(host));
  const std::string link = "quenlark://open/during-save";
  const pid_t later = host.start({link});

  // The save lasts a few seconds more; meanwhile the host that will end takes no link.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(exit_status_unreaped(later)) << "the start ended while the host that was to end held its link";
  ASSERT_TRUE(holds_instance(first_)) << "the close did not wait for the held page";
  launcher_->release();

  const auto first_status = host.wait_for_exit(first_, 60s);
  ASSERT_TRUE(first_status) << "the host did not end after its pages saved";
  EXPECT_EQ(*first_status, 0);
  ASSERT_TRUE(host.wait_until([&] { return holds_instance(later) || exit_status_unreaped(later); }, 60s));
  EXPECT_TRUE(holds_instance(later)) << "the start did not become the next host; it ended with "
                                     << exit_status_unreaped(later).value_or(-1);
  const auto current = host.wait_for_report("command", "plugin:deep-link|get_current", hang_limit,
                                            [](const PageReport& report) { return report.launch == 1; });
  ASSERT_TRUE(current) << host.record_text();
  EXPECT_EQ(current->value, json::array({link}));
}

// The workspace page answers the close as not saved, seconds after it was asked: the host stays,
// and takes the links of the starts that waited meanwhile; each reaches its page.
TEST_F(StartDuringSave, StartsMadeWhileASaveLastsThatThePagesBlockHandTheirLinksToTheHostThatStays) {
  HostProgram host(save_launches(true));
  ASSERT_NO_FATAL_FAILURE(begin_a_slow_save(host));
  std::map<pid_t, std::string> later;
  for (int n = 0; n < 3; ++n) {
    const std::string link = "quenlark://open/during-blocked-save/" + std::to_string(n);
    later[host.start({link})] = link;
  }

  // The save lasts a few seconds more; meanwhile the host, which may yet end, takes no link.
  std::this_thread::sleep_for(3s);
  for (const auto& [pid, link] : later)
    EXPECT_FALSE(exit_status_unreaped(pid)) << link << " ended while the host that might end held its link";
  // Asked again, the workspace page blocks the close.
  display_.ask_to_close(workspace_);
  const auto blocked = host.wait_for_report("command", "complete_app_close");
  ASSERT_TRUE(blocked) << host.record_text();
  EXPECT_EQ(blocked->value, false) << "the close was not blocked";
  launcher_->release();

  for (const auto& [pid, link] : later) {
    const auto status = host.wait_for_exit(pid, 60s);
    ASSERT_TRUE(status) << link << " still waits";
    EXPECT_EQ(*status, 0) << link << " gave up";
  }
  std::set<std::string> heard;
  host.wait_until([&] { return (heard = links_heard_by_the_first_page(host)).size() == later.size(); });
  for (const auto& [pid, link] : later) EXPECT_TRUE(heard.contains(link)) << link << " reached no page";
  EXPECT_TRUE(holds_instance(first_)) << "the host did not stay";
  EXPECT_FALSE(exit_status_unreaped(first_));
}

}  // namespace
}  // namespace quenlark::test
