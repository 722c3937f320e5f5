// A stand-in for the Quenlark runtime, for tests and demonstrations of the host. Without a
// script it is a well-mannered runtime: it attests its launch, serves one page on 127.0.0.1,
// reports it ready, acknowledges action batches and stops when asked. A script (see
// launch_script.h) makes it misbehave in the ways the host must survive, and records what it
// received. Its own files are measured into the host's policy, so it writes only where the
// script says.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "inherited_state.h"
#include "launch_record.h"
#include "launch_script.h"
#include "page_server.h"

namespace {

using nlohmann::json;
using stand_in::LaunchScript;

constexpr const char* kContract = "quenlark.desktop-runtime.v1";
constexpr const char* kVariables[] = {"QUENLARK_AGENT_HARNESS", "QUENLARK_RUNTIME_LAUNCH_NONCE",
                                      "QUENLARK_RUNTIME_ARTIFACT_BINDING"};

std::mutex output_mutex;

// One write per call, so the host sees chunks exactly as the script cut them.
void write_out(int fd, const std::string& bytes) {
  std::lock_guard lock(output_mutex);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

void send_line(const json& line) { write_out(STDOUT_FILENO, line.dump() + "\n"); }

json event_line(const char* event) { return json{{"contract", kContract}, {"event", event}}; }

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

json attestation(const std::string& kind) {
  json binding = json::parse(variable("QUENLARK_RUNTIME_ARTIFACT_BINDING"), nullptr, false);
  json echoed{{"contract", "quenlark.runtime-launch-attestation.v1"},
              {"launch_nonce", variable("QUENLARK_RUNTIME_LAUNCH_NONCE")},
              {"runtime_artifact_binding", binding}};
  if (kind == "not_an_object") return "attested";
  if (kind == "wrong_nonce") echoed["launch_nonce"] = "rln-" + std::string(64, '0');
  if (kind == "wrong_binding" && binding.is_object()) echoed["runtime_artifact_binding"]["launch_grant_ref"] = "alg-" + std::string(32, '0');
  if (kind == "other_contract") echoed["contract"] = "quenlark.runtime-launch-attestation.v2";
  return echoed;
}

void send_ready(const LaunchScript& launch, const std::string& served_url) {
  json ready = event_line("ready");
  if (launch.attestation != "absent") ready["runtime_launch_attestation"] = attestation(launch.attestation);
  if (!launch.url) ready["url"] = served_url;
  else if (!launch.url->is_null()) ready["url"] = *launch.url;
  std::string line = ready.dump() + "\n";
  if (launch.nested_attestation_depth > 0) {
    // Written as text: the stand-in's own writer would recurse as deep as the nesting.
    const std::size_t depth = launch.nested_attestation_depth;
    const std::string member = "\"extra\":" + std::string(depth, '[') + std::string(depth, ']') + ",";
    const std::string key = "\"runtime_launch_attestation\":{";
    if (const auto at = line.find(key); at != std::string::npos) line.insert(at + key.size(), member);
  }
  if (!launch.split_ready) return write_out(STDOUT_FILENO, line);
  write_out(STDOUT_FILENO, line.substr(0, line.size() / 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_out(STDOUT_FILENO, line.substr(line.size() / 2));
}

// The process id as the test that reads the record sees it: the host may start the runtime in a
// process-id namespace of its own, where getpid() is not the id outside.
pid_t visible_pid() {
  char target[32] = {};
  if (::readlink("/proc/self", target, sizeof target - 1) > 0) return static_cast<pid_t>(std::atoi(target));
  return ::getpid();
}

void start_grandchild(const stand_in::LaunchRecord& record, bool own_session) {
  int told[2];
  if (::pipe(told) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_session) ::setsid();
    const pid_t own = visible_pid();
    (void)!::write(told[1], &own, sizeof own);
    // Off the runtime's pipes, so the host sees them close when the runtime itself ends.
    const int nothing = ::open("/dev/null", O_RDWR);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, told[0], told[1]}) ::dup2(nothing, fd);
    while (true) ::pause();
  }
  ::close(told[1]);
  pid_t seen = pid;
  (void)!::read(told[0], &seen, sizeof seen);
  ::close(told[0]);
  record.append(json{{"grandchild", seen}, {"session", own_session}});
}

void start_timers(const LaunchScript& launch) {
  if (launch.stderr_interval_ms > 0)
    std::thread([interval = launch.stderr_interval_ms] {
      while (true) {
        write_out(STDERR_FILENO, "stand-in runtime is still starting\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
      }
    }).detach();
  if (launch.crash_after_ms)
    std::thread([after = *launch.crash_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      std::abort();
    }).detach();
}

// Counted from the end of what the script has it write before it serves its input: a busy
// machine may take longer than the delay to pass a long line through the pipe, and an exit
// before the last byte is written would cut the line the script meant the host to read whole.
void schedule_exit(const LaunchScript& launch) {
  if (!launch.exit_after_ms) return;
  std::thread([after = *launch.exit_after_ms, code = launch.exit_code] {
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    std::_Exit(code);
  }).detach();
}

void answer_batch(const LaunchScript& launch, const json& message, bool first) {
  if (launch.batches == "ignore" || (launch.batches == "ack_first" && !first)) return;
  if (launch.batches == "nack") return send_line(event_line("action_recovery_nack"));
  json ack = event_line("action_recovery_ack");
  if (message.contains("batch") && message["batch"].is_object() && message["batch"].contains("batch_id"))
    ack["batch_id"] = message["batch"]["batch_id"];
  send_line(ack);
}

[[noreturn]] void serve_standard_input(const LaunchScript& launch, const stand_in::LaunchRecord& record) {
  if (!launch.read_stdin)
    while (true) ::pause();
  bool first_batch = true;
  for (std::string line; std::getline(std::cin, line);) {
    record.append(json{{"stdin", line}});
    if (line == "shutdown") {
      if (!launch.honour_shutdown) continue;
      send_line(event_line("stopping"));
      std::_Exit(0);
    }
    const json message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("event", "") == "action_recovery_batch")
      answer_batch(launch, message, std::exchange(first_batch, false));
  }
  // The host went away.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const json inherited = stand_in::inherited_state();
  std::string script_error;
  const auto script = stand_in::read_script(script_error);
  if (!script_error.empty()) {
    std::cerr << "stand-in runtime: " << script_error << '\n';
    return 70;
  }
  const stand_in::LaunchRecord record(script ? script->record : std::nullopt);
  LaunchScript launch;
  if (script && !script->launches.empty())
    launch = script->launches[std::min(record.launch(), script->launches.size() - 1)];

  json environment = json::object();
  for (const char* name : kVariables)
    environment[name] = std::getenv(name) != nullptr ? json(variable(name)) : json(nullptr);
  record.append(json{{"arguments", std::vector<std::string>(argv + 1, argv + argc)},
                     {"environment", environment},
                     {"pid", visible_pid()},
                     {"inherited", inherited}});
  // Before any thread starts: the grandchild is a plain copy of this process.
  if (launch.grandchild) start_grandchild(record, launch.grandchild_session);
  for (const std::string& kind : launch.grandchildren) start_grandchild(record, kind == "session");

  const std::string served_url = launch.url ? "" : stand_in::serve_workspace_page(launch.page, record);
  start_timers(launch);
  for (const std::string& bytes : launch.before_ready) write_out(STDOUT_FILENO, bytes);
  if (launch.oversized_line_bytes > 0)
    write_out(STDOUT_FILENO, std::string(launch.oversized_line_bytes - 1, 'x') + "\n");
  for (std::size_t left = launch.flood_line_feeds; left > 0;) {
    const std::size_t now = std::min<std::size_t>(left, 1 << 16);
    write_out(STDOUT_FILENO, std::string(now, '\n'));
    left -= now;
  }
  if (launch.ready_after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(launch.ready_after_ms));
  if (launch.send_ready) send_ready(launch, served_url);
  for (const std::string& bytes : launch.after_ready) write_out(STDOUT_FILENO, bytes);
  schedule_exit(launch);
  serve_standard_input(launch, record);
}
