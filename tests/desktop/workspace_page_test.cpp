// The program with the stand-in runtime: what the runtime's workspace page can and cannot ask of
// the host, as the page itself reports it.
#include <gtest/gtest.h>

#include "host_program.h"

namespace quenlark::test {
namespace {

json page_of(json entries) { return json::array({json{{"page", std::move(entries)}}}); }

TEST(WorkspacePage, FocusQuenlarkAnswersFromTheWorkspacePage) {
  HostProgram host(page_of({{{"command", "focus_quenlark"}}}));
  host.start();
  const auto answer = host.wait_for_report("command", "focus_quenlark");
  ASSERT_TRUE(answer) << host.record_text();
  EXPECT_TRUE(answer->ok) << answer->error;
  EXPECT_EQ(answer->value, json(nullptr));
}

// The isolation frame loads in the page's sub-frame, yet the page itself can go neither there
// nor off its origin: it is still on its page afterwards.
TEST(WorkspacePage, ThePageStaysOnItsOriginWhileTheIsolationFrameLoads) {
  const std::string leave_for =
      "location.href = %s; return new Promise((done) => setTimeout(() => done(location.href), 1500));";
  const std::string to_frame = "document.querySelector('iframe[data-quenlark-isolation]').src";
  auto script = [&](const std::string& target) {
    std::string text = leave_for;
    return text.replace(text.find("%s"), 2, target);
  };
  HostProgram host(page_of({{{"script", script(to_frame)}},
                            {{"script", script("'https://example.com/'")}},
                            {{"script", script("location.origin.replace(/:\\d+$/, ':1') + '/'")}},
                            {{"command", "focus_quenlark"}}}));
  host.start();
  const auto answered = host.wait_for_report("command", "focus_quenlark");
  ASSERT_TRUE(answered) << host.record_text();
  EXPECT_TRUE(answered->ok) << answered->error;
  const auto reports = host.page_reports();
  std::vector<std::string> stayed_on;
  for (const PageReport& report : reports)
    if (report.kind == "script") stayed_on.push_back(report.value.is_string() ? report.value.get<std::string>() : report.error);
  ASSERT_EQ(stayed_on.size(), 3u) << host.record_text();
  for (const std::string& url : stayed_on) {
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url, stayed_on.front());
  }
  EXPECT_EQ(reports.front().load, reports.back().load) << "the page never loaded again";
}

}  // namespace
}  // namespace quenlark::test
