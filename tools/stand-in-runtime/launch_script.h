#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace stand_in {

// What one launch of the stand-in does. Every member has the value of a well-mannered runtime.
struct LaunchScript {
  // "correct", "absent", "not_an_object", "wrong_nonce", "wrong_binding" or "other_contract".
  std::string attestation = "correct";
  bool send_ready = true;
  // Absent: the address of the page this launch serves. Null: no `url` member. Anything else
  // is sent as it is (unsafe or odd addresses).
  std::optional<nlohmann::json> url;
  // The ready line in two writes, a pause between them.
  bool split_ready = false;
  // Written as they are, one write each, before and after the ready line.
  std::vector<std::string> before_ready;
  std::vector<std::string> after_ready;
  // A line of this many bytes, its line feed included, before the ready line.
  std::size_t oversized_line_bytes = 0;
  // This many bare line feeds before the ready line, written as fast as the host takes them.
  std::size_t flood_line_feeds = 0;
  // The ready line's attestation gets a member `extra` of this many nested arrays.
  std::size_t nested_attestation_depth = 0;
  int stderr_interval_ms = 0;
  bool honour_shutdown = true;
  // "ack", "nack", "ignore" or "ack_first" (only the first batch of this launch).
  std::string batches = "ack";
  bool read_stdin = true;
  // A process of its own that the stand-in leaves running; with `grandchild_session`, in a
  // session and process group of its own.
  bool grandchild = false;
  bool grandchild_session = false;
  // More such processes, each "group" (in the stand-in's group) or "session" (of its own).
  std::vector<std::string> grandchildren;
  // Ends with `exit_code` this long after it has written all the script gives it to write, up to
  // `after_ready`, so that the exit cuts none of it.
  std::optional<int> exit_after_ms;
  int exit_code = 0;
  // Ends by SIGABRT this long after the launch, whatever it is writing then.
  std::optional<int> crash_after_ms;
  // The ready line this long after the launch; the runtime is silent until then.
  int ready_after_ms = 0;
  // What the workspace page does once loaded, in order (see pages/workspace.js): entries such as
  // {"command": name, "arguments": {...}}, {"listen": event} or {"script": text}, each with
  // optional "delay_ms", "repeat" (0: until the page goes), "interval_ms", "background" and, for
  // commands, "sealed": false (sent past the isolation frame). Each answer, and each event a
  // listen receives, is recorded as {"page": {...}}.
  nlohmann::json page = nlohmann::json::array();
};

// The script of a test, named by QUENLARK_STAND_IN_SCRIPT: where to record what the stand-in
// received, and what each launch does in turn (the last one repeats).
struct Script {
  std::optional<std::string> record;
  std::vector<LaunchScript> launches;
};

// Nothing when the variable is unset; an error text when the script cannot be read.
std::optional<Script> read_script(std::string& error);

}  // namespace stand_in
