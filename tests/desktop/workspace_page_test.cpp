// The program with the stand-in runtime: what the runtime's workspace page can and cannot ask of
// the host, as the page itself reports it.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/files.h"
#include "host_program.h"
#include "isolation_frame_probe.h"

namespace quenlark::test {
namespace {

// Wraps the entries as the one launch of the script, an array holding a single object with the
// entries under "page", which is the shape HostProgram takes here.
json page_of(json entries) { return json::array({json{{"page", std::move(entries)}}}); }

TEST(WorkspacePage, FocusQuenlarkAnswersFromTheWorkspacePage) {
  HostProgram host(page_of({{{"command", "focus_quenlark"}}}));
  host.start();
  const auto answer = host.wait_for_report("command", "focus_quenlark");
  // The full record is printed on failure, so a missing answer shows what the page did report
  // instead.
  ASSERT_TRUE(answer) << host.record_text();
  EXPECT_TRUE(answer->ok) << answer->error;
  EXPECT_EQ(answer->value, json(nullptr));
}

// Every command of the page goes through the frame that seals it, sandboxed to scripts only; the
// page's scripts cannot reach that frame's document.
TEST(WorkspacePage, TheIsolationFrameIsSandboxedAndOutOfThePagesReach) {
  // The sealed command runs before the script, so the isolation frame has already carried a
  // request when the script probes it. Report 1 must equal the constant
  // isolation_frame_out_of_reach exactly.
  HostProgram host(page_of({{{"command", "plugin:deep-link|get_current"}},
                            {{"script", std::string("return ") + isolation_frame_report + ";"}}}));
  host.start();
  // The report of kind "done" is awaited before page_reports() is read, so both entries have
  // answered by then.
  ASSERT_TRUE(host.wait_for_report("done", "")) << host.record_text();
  const auto reports = host.page_reports();
  ASSERT_GE(reports.size(), 2u) << host.record_text();
  EXPECT_TRUE(reports[0].ok) << reports[0].error;
  EXPECT_EQ(reports[1].value, json(isolation_frame_out_of_reach)) << reports[1].error;
}

// The isolation frame loads in the page's sub-frame, yet the page itself can go neither there
// nor off its origin: it is still on its page afterwards.
TEST(WorkspacePage, ThePageStaysOnItsOriginWhileTheIsolationFrameLoads) {
  // Assigns location.href, then resolves 1500 ms later with the href the page still sees; a page
  // that had navigated away would never resolve it.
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
  // focus_quenlark is the last entry, so its answer means all three scripts have reported.
  const auto answered = host.wait_for_report("command", "focus_quenlark");
  ASSERT_TRUE(answered) << host.record_text();
  EXPECT_TRUE(answered->ok) << answered->error;
  const auto reports = host.page_reports();
  std::vector<std::string> stayed_on;
  for (const PageReport& report : reports)
    if (report.kind == "script") stayed_on.push_back(report.value.is_string() ? report.value.get<std::string>() : report.error);
  ASSERT_EQ(stayed_on.size(), 3u) << host.record_text();
  for (const std::string& url : stayed_on) {
    // rfind with position 0 is a prefix test: every href must still be on the local origin.
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(url, stayed_on.front());
  }
  // The same load number on the first and last reports means no navigation reloaded the page
  // between them.
  EXPECT_EQ(reports.front().load, reports.back().load) << "the page never loaded again";
}

// Gathers each "stdin" line the runtime received, in record order. With none, it returns one empty
// string, so callers can take .back() safely.
std::vector<std::string> stand_in_stdin_lines_of(const HostProgram& host) {
  std::vector<std::string> lines;
  for (const json& entry : host.records())
    if (entry.contains("stdin")) lines.push_back(entry["stdin"]);
  return lines.empty() ? std::vector<std::string>{""} : lines;
}

// Gives the first non-event report for the entry at index. This keeps a listen entry's later event
// deliveries from shadowing its own answer; nullopt if that entry never reported.
std::optional<PageReport> report_of(const std::vector<PageReport>& reports, int index) {
  for (const PageReport& report : reports)
    if (report.index == index && report.kind != "event") return report;
  return std::nullopt;
}

TEST(WorkspacePage, ThePageReachesWhatTheTableGrantsItAndNothingElse) {
  // Entries 0 and 1 differ only in scheme. Entry 3 is focus_quenlark sent unsealed, and entry 8
  // emits on the very channel that entry 4 may listen to.
  HostProgram host(page_of({
      {{"command", "open_external_url"}, {"arguments", {{"url", "https://example.com/docs"}}}},
      {{"command", "open_external_url"}, {"arguments", {{"url", "http://example.com/docs"}}}},
      {{"command", "restart_runtime"}, {"arguments", {{"openDirectory", false}}}},
      {{"command", "focus_quenlark"}, {"sealed", false}},
      {{"listen", "quenlark-runtime"}},
      {{"command", "plugin:deep-link|get_current"}},
      {{"command", "plugin:window|is_maximized"}},
      {{"command", "plugin:window|start_dragging"}},
      {{"command", "plugin:event|emit"}, {"arguments", {{"event", "quenlark-runtime"}}}},
  }));
  host.start();
  ASSERT_TRUE(host.wait_for_report("done", "")) << host.record_text();
  const auto reports = host.page_reports();
  // A missing answer becomes a default PageReport, so its expectation fails on empty fields
  // instead of dereferencing an empty optional.
  auto answer = [&](int index) { return report_of(reports, index).value_or(PageReport{}); };

  EXPECT_TRUE(answer(0).ok) << answer(0).error;
  // Only the https URL reached the browser; the http one was refused before anything opened.
  EXPECT_EQ(host.browser_opened(), std::vector<std::string>{"https://example.com/docs"});
  EXPECT_EQ(answer(1).error, "Only a standard HTTPS URL can open outside Quenlark.");
  EXPECT_EQ(answer(2).error, "Command restart_runtime not allowed by ACL");
  EXPECT_EQ(answer(3).error, "The command payload is not encrypted.");
  EXPECT_TRUE(answer(4).ok) << answer(4).error;
  EXPECT_EQ(answer(5).value, json(nullptr)) << answer(5).error;
  EXPECT_EQ(answer(6).value, json(false)) << answer(6).error;
  EXPECT_TRUE(answer(7).ok) << answer(7).error;
  EXPECT_EQ(answer(8).error, "Command plugin:event|emit not allowed by ACL");
}

// A page script captures a sealed request on its way to the host's half and sends it again, and
// a plain request beside it, each whole and with a tail that the engine would cut away at a NUL
// or a lone surrogate: a cut text is refused as invalid, never answered as what is left of it.
TEST(WorkspacePage, ARequestWithANulOrALoneSurrogateIsInvalid) {
  // The script arms a one-shot listener on quenlark:invoke before calling invoke, so it captures
  // the sealed request of that very call with its "id\n" prefix stripped. ask then re-dispatches
  // requests under fresh ids and takes the reply whose text before the first newline matches its
  // id.
  const std::string script = R"JS(
    const tails = ['', ' not JSON', '\u0000 not JSON', '\uD800 not JSON', '\uDC00 not JSON'];
    let nextId = 2000000000;
    const ask = (request) => new Promise((resolve) => {
      const id = String(nextId++);
      const onReply = (event) => {
        const detail = typeof event.detail === 'string' ? event.detail : '';
        const cut = detail.indexOf('\n');
        if (cut < 0 || detail.slice(0, cut) !== id) return;
        document.removeEventListener('quenlark:reply', onReply);
        const reply = JSON.parse(detail.slice(cut + 1));
        resolve(reply.ok ? 'ok' : reply.error);
      };
      document.addEventListener('quenlark:reply', onReply);
      document.dispatchEvent(new CustomEvent('quenlark:invoke', { detail: id + '\n' + request }));
    });
    const captured = new Promise((resolve) => {
      const grab = (event) => {
        document.removeEventListener('quenlark:invoke', grab);
        resolve(event.detail.slice(event.detail.indexOf('\n') + 1));
      };
      document.addEventListener('quenlark:invoke', grab);
    });
    return (async () => {
      await window.__QUENLARK_INTERNALS__.invoke('focus_quenlark', {});
      const sealed = await captured;
      const plain = JSON.stringify({ command: 'focus_quenlark', arguments: {} });
      const answers = { sealed: [], plain: [] };
      for (const tail of tails) {
        answers.sealed.push(await ask(sealed + tail));
        answers.plain.push(await ask(plain + tail));
      }
      return answers;
    })();
  )JS";
  HostProgram host(page_of({{{"script", script}}}));
  host.start();
  const auto answered = host.wait_for_report("script", "script");
  ASSERT_TRUE(answered) << host.record_text();
  ASSERT_TRUE(answered->ok) << answered->error;
  const std::string invalid = "The command request is invalid.";
  // Only the untouched sealed request (empty tail) succeeds; the untouched plain one gets the
  // unencrypted refusal. Every tail containing NUL, a lone surrogate or trailing text is invalid
  // in both.
  EXPECT_EQ(answered->value["sealed"], json::array({"ok", invalid, invalid, invalid, invalid}));
  EXPECT_EQ(answered->value["plain"],
            json::array({"The command payload is not encrypted.", invalid, invalid, invalid, invalid}));
}

// The title bar's way: the pages are asked to save, the launcher's save answers, and only then
// does the host stop the runtime and end. The runtime outlives its shutdown line for a while, so
// that the page's report reaches it before the host ends it.
TEST(WorkspacePage, ClosingFromThePageAsksThePagesToSaveFirst) {
  // This launch sets honour_shutdown false, for the lingering runtime described above, and sends
  // the close with delay_ms 500 after the listen entry.
  HostProgram host(json::array({{{"honour_shutdown", false},
                                 {"page", {{{"listen", "quenlark://close-requested"}},
                                           {{"command", "plugin:window|close"}, {"delay_ms", 500}}}}}}));
  const pid_t program = host.start();
  const auto asked = host.wait_for_report("event", "quenlark://close-requested");
  ASSERT_TRUE(asked) << host.record_text();
  // The close request carries a 10000 ms deadline and a request_id of 32 characters.
  EXPECT_EQ(asked->value.value("deadline_ms", 0), 10000);
  EXPECT_EQ(asked->value.value("request_id", "").size(), 32u);
  const auto closed = host.wait_for_report("command", "plugin:window|close");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->ok) << closed->error;
  // Exit code 0 together with "shutdown" as the runtime's last stdin line shows the runtime was
  // stopped only after the close had been answered.
  EXPECT_EQ(host.wait_for_exit(program), 0) << host.record_text();
  EXPECT_EQ(stand_in_stdin_lines_of(host).back(), "shutdown");
}

TEST(WorkspacePage, TheLinkOfTheFirstStartIsCurrentAndALaterStartsLinkArrivesAsAnEvent) {
  HostProgram host(page_of({{{"listen", "quenlark://deep-link"}},
                            {{"command", "plugin:deep-link|get_current"}}}));
  // The first start's argument link is what get_current returns, as a one-element array.
  host.start({"quenlark://open/first?x=1"});
  const auto current = host.wait_for_report("command", "plugin:deep-link|get_current");
  ASSERT_TRUE(current) << host.record_text();
  EXPECT_EQ(current->value, json::array({"quenlark://open/first?x=1"})) << current->error;

  // A start with an https argument and a later start with a quenlark link each exit 0; only the
  // quenlark link reaches the running program, as an event.
  const pid_t refused = host.start({"https://token.example/not-a-link"});
  EXPECT_EQ(host.wait_for_exit(refused), 0);
  const pid_t second = host.start({"quenlark://open/second"});
  EXPECT_EQ(host.wait_for_exit(second), 0);
  const auto arrived = host.wait_for_report("event", "quenlark://deep-link");
  ASSERT_TRUE(arrived) << host.record_text();
  EXPECT_EQ(arrived->value, json::array({"quenlark://open/second"}));

  std::string log;
  // Polls the diagnostics log until a deep_link entry appears. The refused link is logged by its
  // reason alone, with no trace of its host text.
  host.wait_until([&] {
    log = read_file(host.diagnostics_log()).value_or("");
    return log.find(R"("kind":"deep_link")") != std::string::npos;
  });
  EXPECT_NE(log.find(R"("stage":"link_received","status":"refused","details":{"reason":"other_scheme"})"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("token.example"), std::string::npos);
  // Every event the page heard carries only the second link, so the refused one never reached it.
  for (const PageReport& report : host.page_reports()) {
    if (report.kind == "event") {
      EXPECT_EQ(report.value, json::array({"quenlark://open/second"}));
    }
  }
}

TEST(WorkspacePage, APageScriptCannotAddToTheObjectPrototype) {
  // In strict mode, assigning to a frozen prototype throws a TypeError. The second script then
  // confirms the prototype is frozen and the probe never landed.
  HostProgram host(page_of({
      {{"script", "'use strict'; Object.prototype.quenlarkProbe = 1; return 'added';"}},
      {{"script", "return [Object.isFrozen(Object.prototype), ({}).quenlarkProbe === undefined];"}},
  }));
  host.start();
  ASSERT_TRUE(host.wait_for_report("done", "")) << host.record_text();
  const auto reports = host.page_reports();
  const auto added = report_of(reports, 0);
  const auto frozen = report_of(reports, 1);
  ASSERT_TRUE(added && frozen) << host.record_text();
  EXPECT_FALSE(added->ok);
  EXPECT_NE(added->error.find("TypeError"), std::string::npos) << added->error;
  EXPECT_EQ(frozen->value, json::array({true, true}));
}

}  // namespace
}  // namespace quenlark::test
