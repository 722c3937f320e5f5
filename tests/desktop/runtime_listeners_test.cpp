// The program with the stand-in runtime: a workspace page that listens to the runtime from
// several places hears each state once, however many listeners it adds and however late.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "host_program.h"

namespace quenlark::test {
namespace {

const json workspace_ready = {{"event", "recovered"}, {"stage", "workspace_ready"}};

// A page script entry that waits until the listeners of these entries have heard the workspace
// is ready.
json until_heard_ready(const std::vector<int>& listeners) {
  return {{"script", "const listeners = " + json(listeners).dump() + R"JS(;
    const ready = (index) => window.__standInHeard.some((heard) => heard.index === index &&
      heard.payload && heard.payload.event === 'recovered');
    return new Promise((done) => {
      const look = () => (listeners.every(ready) ? done(true) : setTimeout(look, 20));
      look();
    });)JS"}};
}

TEST(RuntimeListeners, TwoListenersAndThenAThirdEachHearTheKeptStateOnce) {
  HostProgram host(json::array({json{{"page", json::array({{{"listen", "quenlark-runtime"}},
                                                           {{"listen", "quenlark-runtime"}},
                                                           until_heard_ready({0, 1}),
                                                           {{"listen", "quenlark-runtime"}}})}}}));
  host.start();
  // The page's last report: whatever its listeners heard up to the third one's answer is recorded.
  ASSERT_TRUE(host.wait_for_report("done", "")) << host.record_text();

  std::map<int, std::vector<json>> heard;
  for (const PageReport& report : host.page_reports())
    if (report.kind == "event") heard[report.index].push_back(report.value);
  for (int listener : {0, 1, 3}) {
    const auto& messages = heard[listener];
    EXPECT_EQ(std::count(messages.begin(), messages.end(), workspace_ready), 1)
        << "listener " << listener << "\n" << host.record_text();
    for (auto message = messages.begin(); message != messages.end(); ++message)
      EXPECT_EQ(std::count(message, messages.end(), *message), 1) << "listener " << listener << " heard " << *message << " again";
  }
  // The third listens once the workspace is shown: it hears only the state kept for it.
  EXPECT_EQ(heard[3], std::vector<json>{workspace_ready}) << host.record_text();
}

}  // namespace
}  // namespace quenlark::test
