#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"
#include "fake/no_replace_refused.h"
#include "fake/temporary_tree.h"
#include "fake/hang_limit.h"
#include "shared/app_settings.h"
#include "held_start.h"
#include "runtime/stand_in_record.h"

extern char** environ;

namespace quenlark::test {

using namespace std::chrono_literals;

// Ends the runtime as a crash would, through a handle on the process itself.
inline bool kill_runtime(pid_t pid) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return false;
  const bool sent = ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0) == 0;
  ::close(handle);
  return sent;
}

// One thing the stand-in's workspace page reported: an answer to an entry of its page script
// (kind "command", "listen" or "script"), an event a listener received (kind "event"), or the
// end of the script (kind "done").
struct PageReport {
  int launch = 0;
  int load = 0;
  int index = 0;
  int repetition = 0;
  std::string kind;
  std::string name;
  bool ok = false;
  json value;         // the answer, or the event's payload
  std::string error;  // the refusal, as the page received it

  static PageReport from(const json& entry) {
    const json& page = entry["page"];
    PageReport report;
    report.launch = entry.value("launch", 0);
    report.load = page.value("load", 0);
    report.index = page.value("index", 0);
    report.repetition = page.value("repetition", 0);
    report.kind = page.value("kind", "");
    report.name = page.value("name", "");
    report.ok = page.value("ok", false);
    report.value = page.contains("payload") ? page["payload"] : page.value("value", json());
    if (page.contains("error") && page["error"].is_string()) report.error = page["error"];
    return report;
  }
};

// The program itself, with the stand-in runtime beside it, in a home of its own under Xvfb.
// The test gives the stand-in's launches (see tools/stand-in-runtime/launch_script.h; a
// launch's "page" lists what its workspace page does) and reads back what the page reported.
//
//   HostProgram host({{{"page", {{{"command", "focus_quenlark"}}}}}});
//   host.start();
//   auto answer = host.wait_for_report("command", "focus_quenlark");
class HostProgram {
 public:
  explicit HostProgram(json launches = json::array({json::object()})) {
    ::chmod(tree_.directory("run").c_str(), 0700);
    tree_.directory("cache");
    install_browser();
    set_launches(std::move(launches));
  }
  ~HostProgram() {
    for (pid_t pid : pids_) stop(pid);
  }
  HostProgram(const HostProgram&) = delete;
  HostProgram& operator=(const HostProgram&) = delete;

  // What the stand-in's launches do from the next start on, for a script that names the home's
  // own files.
  void set_launches(json launches) {
    std::ofstream(script_path()) << json{{"record", record_path().string()}, {"launches", std::move(launches)}}.dump();
  }

  // Starts the program with these arguments and added "NAME=value" variables (in place of the
  // home's own of that name); a later start
  // goes to the first, as a person's second start does. The instance name lives in the home's
  // own runtime folder, so no other program on the machine takes the first start for its own.
  pid_t start(const std::vector<std::string>& arguments = {}, const std::vector<std::string>& variables = {}) {
    return spawn(arguments, variables);
  }

  // As start(), with the program's standard error written to `errors`.
  pid_t start_with_errors_in(const std::filesystem::path& errors) { return spawn({}, {}, errors); }

  // Starts the program held for `hold` where its main function hands over to the host's start,
  // as if its own work before that had taken so long; the reason when this machine cannot.
  Result<pid_t> start_held_before_run(std::chrono::milliseconds hold, const std::vector<std::string>& variables = {}) {
    return start_held_at("_ZN8quenlark3runE", hold, variables);
  }

  // As start_held_before_run(), held where it first enters the function whose mangled name
  // begins with `function`; only the thread that enters it is held.
  Result<pid_t> start_held_at(const std::string& function, std::chrono::milliseconds hold,
                              const std::vector<std::string>& variables = {}) {
    Command held = command({}, variables);
    auto pid = spawn_held_at(program_, std::move(held.words), std::move(held.environment), function, hold);
    if (pid) pids_.push_back(*pid);
    return pid;
  }

  // Starts the program traced, and kills it outright the moment it first enters the function
  // whose mangled name begins with `function` (see KilledOnEntry).
  std::unique_ptr<KilledOnEntry> start_killed_on_entry(const std::string& function) {
    Command traced = command({}, {});
    return std::make_unique<KilledOnEntry>(program_, std::move(traced.words), std::move(traced.environment), function);
  }

  // Starts the program, and every process it starts, on a file system that cannot rename without
  // replacing (fake/no_replace_refused.h); with `kill_at_unlink`, killed outright the moment it
  // first removes a name through unlinkat(2). The reason when this machine filters no system call.
  Result<pid_t> start_without_no_replace_renames(bool kill_at_unlink) {
    Command started = command({}, {});
    auto argv = started.argv();
    auto env = started.envp();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls between fork and exec.
      if (!fake::refuse_renames_without_replacing(kill_at_unlink)) _exit(126);
      ::execve(started.program.c_str(), argv.data(), env.data());
      _exit(127);
    }
    if (pid < 0) return fail("the program could not be started");
    pids_.push_back(pid);
    return pid;
  }

  // Starts the program in the cgroup (v2) `cgroup`, as a user's service manager starts each
  // launch from a menu or a terminal in a scope of its own. Needs the right to move a process
  // there (root).
  pid_t start_in_cgroup(const std::filesystem::path& cgroup, const std::vector<std::string>& arguments = {}) {
    const std::string procs = (cgroup / "cgroup.procs").string();
    Command started = command(arguments, {});
    auto argv = started.argv();
    auto env = started.envp();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls between fork and exec.
      const int members = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (members < 0 || ::write(members, "0", 1) != 1) _exit(126);
      ::close(members);
      ::execve(started.program.c_str(), argv.data(), env.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    pids_.push_back(pid);
    return pid;
  }

  // Starts the program in a mount namespace of its own in which every cgroup2 mount is read-only,
  // as in a container whose cgroup tree is read-only, so that the program can make no cgroup.
  // Needs root; the first start, before the program's own process id and name are recorded.
  pid_t start_without_cgroups(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> mounts = cgroup2_mounts();
    Command started = command(arguments, {});
    auto argv = started.argv();
    auto env = started.envp();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls between fork and exec.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(126);
      for (const std::string& point : mounts)
        if (::mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) _exit(126);
      ::execve(started.program.c_str(), argv.data(), env.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    pids_.push_back(pid);
    return pid;
  }

  // Starts the program in a process-id namespace of its own, under a small first process that
  // reaps its orphans, with that namespace's /proc, so that a test can set the number the next
  // process there takes. Needs root; gives the process that waits for the namespace, whose end
  // ends it (the program's own process is its grandchild).
  pid_t start_in_own_pid_namespace(const std::vector<std::string>& arguments = {}) {
    Command started = command(arguments, {});
    auto argv = started.argv();
    auto env = started.envp();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only system calls between fork and exec.
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        _exit(126);
      const pid_t first = ::fork();
      if (first == 0) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
          _exit(126);
        const pid_t program = ::fork();
        if (program == 0) {
          ::prctl(PR_SET_PDEATHSIG, SIGKILL);
          ::execve(started.program.c_str(), argv.data(), env.data());
          _exit(127);
        }
        int status = 0;
        for (pid_t ended; (ended = ::waitpid(-1, &status, 0)) != program;)
          if (ended < 0 && errno != EINTR) _exit(125);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      int status = 0;
      while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    EXPECT_GT(pid, 0);
    pids_.push_back(pid);
    return pid;
  }

  static std::vector<std::string> cgroup2_mounts() {
    std::vector<std::string> points;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      const auto separator = line.find(" - cgroup2 ");
      if (separator == std::string::npos) continue;
      std::istringstream fields(line.substr(0, separator));
      std::string field;
      for (int i = 0; i < 5 && fields >> field; ++i) {
      }
      points.push_back(field);
    }
    return points;
  }

  // The exit status of a start that ends by itself (a second start), or nothing after `limit`.
  std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit = hang_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(pids_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  // Starts another build of the program, one that lies beside the stand-in as well.
  void use_program(std::string program) { program_ = std::move(program); }

  std::vector<json> records() const { return read_stand_in_record(record_path()); }

  std::vector<PageReport> page_reports() const {
    std::vector<PageReport> reports;
    for (const json& entry : records())
      if (entry.contains("page") && entry["page"].is_object()) reports.push_back(PageReport::from(entry));
    return reports;
  }

  // The first report of this kind and name that `also` accepts, once the page has sent it.
  std::optional<PageReport> wait_for_report(const std::string& kind, const std::string& name,
                                            std::chrono::milliseconds limit = hang_limit,
                                            const std::function<bool(const PageReport&)>& also = {}) {
    std::optional<PageReport> found;
    wait_until([&] {
      for (const PageReport& report : page_reports())
        if (report.kind == kind && report.name == name && (!also || also(report))) {
          found = report;
          return true;
        }
      return false;
    }, limit);
    return found;
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = hang_limit,
                  std::chrono::milliseconds every = 50ms) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(every);
    }
    return true;
  }

  // Everything the page and the runtime reported, for a failure's message.
  std::string record_text() const {
    std::string text;
    for (const json& entry : records()) text += entry.dump() + "\n";
    return text.empty() ? "(nothing recorded)" : text;
  }

  // The addresses the desktop handed to its default browser, in order.
  std::vector<std::string> browser_opened() const {
    std::vector<std::string> opened;
    std::ifstream file(tree_ / "browser.log");
    for (std::string line; std::getline(file, line);) opened.push_back(line);
    return opened;
  }

  std::filesystem::path home() const { return tree_.root(); }
  std::filesystem::path diagnostics_log() const {
    return tree_.root() / "data" / build_app_settings().identifier / "diagnostics" / "events.jsonl";
  }

 private:
  // What a start runs: the program, its words and its environment.
  struct Command {
    std::string program;
    std::vector<std::string> words;
    std::vector<std::string> environment;
    std::vector<char*> argv() { return pointers(words); }
    std::vector<char*> envp() { return pointers(environment); }

   private:
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
      std::vector<char*> result;
      for (auto& text : texts) result.push_back(text.data());
      result.push_back(nullptr);
      return result;
    }
  };

  Command command(const std::vector<std::string>& arguments, const std::vector<std::string>& variables) const {
    const std::string home = tree_.root().string();
    std::vector<std::string> environment = {
        "HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_STATE_HOME=" + home + "/state", "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_RUNTIME_DIR=" + home + "/run", "QUENLARK_STAND_IN_SCRIPT=" + script_path().string()};
    // The display and its authority come from the test's own environment.
    for (const char* kept : {"DISPLAY", "XAUTHORITY", "PATH"})
      if (const char* value = std::getenv(kept)) environment.push_back(std::string(kept) + "=" + value);
    // An added variable takes the place of one of the same name (a runtime folder of its own).
    for (const std::string& variable : variables) {
      const std::string name = variable.substr(0, variable.find('=') + 1);
      auto same = std::find_if(environment.begin(), environment.end(),
                               [&](const std::string& kept) { return kept.starts_with(name); });
      if (same != environment.end()) *same = variable;
      else environment.push_back(variable);
    }
    std::vector<std::string> words{program_};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return Command{program_, std::move(words), std::move(environment)};
  }

  pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& variables,
              const std::optional<std::filesystem::path>& errors = std::nullopt) {
    Command started = command(arguments, variables);
    auto argv = started.argv();
    auto env = started.envp();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (errors)
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, started.program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    pids_.push_back(pid);
    return pid;
  }

  std::filesystem::path script_path() const { return tree_ / "stand-in-script.json"; }
  std::filesystem::path record_path() const { return tree_ / "stand-in-record.jsonl"; }

  // The home's default browser for https: a script that writes down what it was given.
  void install_browser() {
    const auto browser = tree_.file("browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (tree_ / "browser.log").string() + "'\n");
    std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
    tree_.file("data/applications/quenlark-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() + " %u\n"
               "MimeType=x-scheme-handler/https;\n");
    tree_.file("config/mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=quenlark-test-browser.desktop\n");
  }

  // Ends a host as the session would, and for good when it does not go.
  static void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int waited = 0; waited < 250; ++waited) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }

  fake::TemporaryTree tree_;
  std::vector<pid_t> pids_;
  std::string program_ = QUENLARK_DESKTOP_PROGRAM;
};

}  // namespace quenlark::test
