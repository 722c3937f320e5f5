#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_program.h"

namespace quenlark::test {

// How a start of this test ended, looked at without reaping, so that no process number of the
// test is freed before its end.
inline std::optional<int> exit_status_unreaped(pid_t pid) {
  siginfo_t ended{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != pid)
    return std::nullopt;
  return ended.si_code == CLD_EXITED ? ended.si_status : 128 + ended.si_status;
}

// Whether `pid` holds the instance: a host holds it through a lock on a file, and lets it go
// before its process ends.
inline bool holds_instance(pid_t pid) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access;
    pid_t holder = 0;
    if (fields >> number >> kind >> advisory >> access >> holder && kind == "FLOCK" && holder == pid) return true;
  }
  return false;
}

// The links the pages of every host of this home got: as an event, or as the current link of a
// host that a later start became.
inline std::set<std::string> links_that_reached_a_page(const HostProgram& host) {
  std::set<std::string> reached;
  for (const PageReport& report : host.page_reports())
    if ((report.kind == "event" && report.name == "quenlark://deep-link") ||
        (report.kind == "command" && report.name == "plugin:deep-link|get_current"))
      if (report.value.is_array())
        for (const json& link : report.value)
          if (link.is_string()) reached.insert(link.get<std::string>());
  return reached;
}

// Each of `links`, from a start that exited 0, reaches a page of a host of this home within
// `limit`.
inline void expect_each_reaches_a_page(const HostProgram& host, const std::vector<std::string>& links,
                                       std::chrono::milliseconds limit) {
  std::set<std::string> reached;
  host.wait_until([&] {
    reached = links_that_reached_a_page(host);
    for (const std::string& link : links)
      if (!reached.contains(link)) return false;
    return true;
  }, limit);
  for (const std::string& link : links) EXPECT_TRUE(reached.contains(link)) << link << " exited 0 and reached no page";
}

// When the first host's page closes its window: a time after the page has loaded, or after the
// page has heard the first link a later start handed over.
enum class QuitFrom { load, first_link };

// The stand-in's launches for a slow quit: the first runtime ignores its shutdown line, so the
// quit lasts the whole stop before the exit, about 7 s; its page listens for links and closes
// the window `close_after` after its load or its first link. The next host's page reports its
// current link.
inline json slow_quit_launches(std::chrono::milliseconds close_after, QuitFrom from = QuitFrom::load) {
  json first_page = json::array({{{"listen", "quenlark://deep-link"}}, {{"listen", "quenlark://close-requested"}}});
  if (from == QuitFrom::first_link)
    first_page.push_back({{"script",
                           "return new Promise((heard) => {"
                           "  const look = () => window.__standInHeard.some((event) => event.name === 'quenlark://deep-link')"
                           "    ? heard(null) : window.setTimeout(look, 20);"
                           "  look();"
                           "});"}});
  first_page.push_back({{"command", "plugin:window|close"}, {"delay_ms", close_after.count()}});
  return json::array({
      {{"honour_shutdown", false}, {"page", first_page}},
      {{"page", {{{"listen", "quenlark://deep-link"}}, {{"command", "plugin:deep-link|get_current"}}}}},
  });
}

}  // namespace quenlark::test
