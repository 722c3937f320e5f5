/*
 * Reads the test script named by an environment variable into a Script: the record path and one
 * LaunchScript per entry of "launches", each member overriding its default only when present. A
 * missing file yields empty text, which, like malformed JSON or a member of the wrong type, throws
 * inside read_script and becomes an error text instead of a script.
 */
#include "launch_script.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace stand_in {
namespace {

using nlohmann::json;

template <class T>
void read_member(const json& object, const char* key, T& into) {
  // An absent key keeps the default from LaunchScript; a mismatched type such as "exit_code": "1"
  // makes get<T> throw.
  if (object.contains(key)) into = object.at(key).get<T>();
}

LaunchScript read_launch(const json& object) {
  LaunchScript launch;
  read_member(object, "attestation", launch.attestation);
  read_member(object, "send_ready", launch.send_ready);
  // Copied as any JSON value, null included, so odd or missing addresses reach the ready line as
  // given.
  if (object.contains("url")) launch.url = object.at("url");
  read_member(object, "split_ready", launch.split_ready);
  read_member(object, "before_ready", launch.before_ready);
  read_member(object, "after_ready", launch.after_ready);
  read_member(object, "oversized_line_bytes", launch.oversized_line_bytes);
  read_member(object, "flood_line_feeds", launch.flood_line_feeds);
  read_member(object, "nested_attestation_depth", launch.nested_attestation_depth);
  read_member(object, "stderr_interval_ms", launch.stderr_interval_ms);
  read_member(object, "honour_shutdown", launch.honour_shutdown);
  read_member(object, "batches", launch.batches);
  read_member(object, "read_stdin", launch.read_stdin);
  read_member(object, "grandchild", launch.grandchild);
  read_member(object, "grandchild_session", launch.grandchild_session);
  read_member(object, "grandchildren", launch.grandchildren);
  if (object.contains("exit_after_ms")) launch.exit_after_ms = object.at("exit_after_ms").get<int>();
  read_member(object, "exit_code", launch.exit_code);
  if (object.contains("crash_after_ms")) launch.crash_after_ms = object.at("crash_after_ms").get<int>();
  read_member(object, "ready_after_ms", launch.ready_after_ms);
  if (object.contains("page")) {
    // Checked here because the page server hands this value to the page as its list of entries.
    if (!object.at("page").is_array()) throw std::runtime_error("\"page\" must be a list of entries");
    launch.page = object.at("page");
  }
  return launch;
}

}  // namespace

std::optional<Script> read_script(std::string& error) {
  const char* path = std::getenv("QUENLARK_STAND_IN_SCRIPT");
  if (path == nullptr) return std::nullopt;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  try {
    const json object = json::parse(text.str());
    Script script;
    if (object.contains("record")) script.record = object.at("record").get<std::string>();
    if (object.contains("launches"))
      for (const json& launch : object.at("launches")) script.launches.push_back(read_launch(launch));
    return script;
  } catch (const std::exception& failure) {
    // The path goes into the text so that the message main prints names the script that failed.
    error = std::string("the script ") + path + " cannot be read: " + failure.what();
    return std::nullopt;
  }
}

}  // namespace stand_in
