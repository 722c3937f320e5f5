/*
 * Records diagnostic events. Each accepted event goes into a bounded in-memory history and is
 * appended as one line to the current event log, which rotates by size. record_diagnostic_event
 * validates the three tokens, sanitizes the details and stamps wall-clock and monotonic times,
 * then remembers the event and appends it. A poisoned lock, an unset directory or a failed write
 * drops the event silently. The event-log lock covers the size check, the rotation and the append,
 * so two writers cannot rotate twice or interleave lines.
 */
#include <fcntl.h>

#include <system_error>

#include "core/files.h"
#include "diagnostics/diagnostic_tokens.h"
#include "diagnostics/diagnostics_store.h"

namespace quenlark {
namespace {

// A step whose source is missing is no obstacle; any other failure stops the rotation.
bool is_missing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

// Shifts every log one generation older, dropping the oldest. False when a step failed for a
// reason other than a missing file; the rotation then stops where it is.
bool rotate_event_log(const std::filesystem::path& directory) {
  std::error_code error;
  // If rotated_event_logs were 3, this would remove events.jsonl.3, then rename .2 to .3, .1 to .2
  // and the base file to .1, freeing the base name.
  std::filesystem::remove(event_log_path(directory, rotated_event_logs), error);
  if (error && !is_missing(error)) return false;
  for (int generation = rotated_event_logs - 1; generation >= 0; --generation) {
    std::filesystem::rename(event_log_path(directory, generation),
                            event_log_path(directory, generation + 1), error);
    // A missing generation is skipped, so a partly filled set of logs still rotates. The reused
    // error code is cleared by each call that succeeds.
    if (error && !is_missing(error)) return false;
  }
  return true;
}

std::uint64_t size_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // A missing file counts as empty, so the first event creates the log without rotating.
  return error ? 0 : size;
}

std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  // Caps at the maximum instead of wrapping, so a huge size still triggers rotation.
  return left > UINT64_MAX - right ? UINT64_MAX : left + right;
}

void append_to_event_log(DiagnosticsStore& store, const std::filesystem::path& directory,
                         std::string line) {
  line.push_back('\n');
  auto turn = store.event_log_files.lock();
  const auto log_path = event_log_path(directory);
  // The line feed is counted, so rotation happens before the line would push the file past
  // event_log_rotation_bytes. If rotation fails, the event is not written at all.
  if (saturating_add(size_or_zero(log_path), line.size()) > event_log_rotation_bytes &&
      !rotate_event_log(directory))
    return;
  // O_APPEND puts each write at the current end of the file; mode 0644 applies only when the file
  // is created.
  auto file = open_regular_file(log_path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!file) return;
  (void)write_all(file->get(), line);
}

void remember_event(DiagnosticsStore& store, const DiagnosticEvent& event) {
  auto breadcrumbs = store.breadcrumbs.lock();
  if (breadcrumbs.poisoned()) return;
  // The oldest event is evicted first, so the history never grows past breadcrumb_capacity.
  if (breadcrumbs->size() >= breadcrumb_capacity) breadcrumbs->pop_front();
  breadcrumbs->push_back(event);
}

std::optional<std::filesystem::path> log_directory(DiagnosticsStore& store) {
  auto directory = store.directory.lock();
  if (directory.poisoned()) return std::nullopt;
  return *directory;
}

}  // namespace

std::filesystem::path event_log_path(const std::filesystem::path& directory, int generation) {
  if (generation == 0) return directory / event_log_name;
  return directory / (std::string(event_log_name) + "." + std::to_string(generation));
}

std::string write_event_log_line(const DiagnosticEvent& event) {
  // Tokens and sanitized details are plain ASCII without quotes, so no text needs escaping.
  std::string line;
  line.reserve(128);
  line += "{\"contract\":\"";
  line += DiagnosticEvent::contract;
  line += "\",\"recorded_unix_ms\":" + std::to_string(event.recorded_unix_ms);
  line += ",\"uptime_ms\":" + std::to_string(event.uptime_ms);
  line += ",\"kind\":\"" + event.kind;
  line += "\",\"stage\":\"" + event.stage;
  line += "\",\"status\":\"" + event.status;
  line += "\",\"details\":" + to_compact_json(event.details);
  line += "}";
  return line;
}

json write_diagnostic_event(const DiagnosticEvent& event) {
  // The members match the log line. The default json object keeps its keys sorted, which gives the
  // byte order the header describes.
  return json{{"contract", DiagnosticEvent::contract},
              {"recorded_unix_ms", event.recorded_unix_ms},
              {"uptime_ms", event.uptime_ms},
              {"kind", event.kind},
              {"stage", event.stage},
              {"status", event.status},
              {"details", event.details}};
}

void record_diagnostic_event(DiagnosticsStore& store, std::string_view kind, std::string_view stage,
                             std::string_view status, json details) {
  // An invalid token drops the whole event, while the details are sanitized rather than rejected.
  if (!is_diagnostic_token(kind) || !is_diagnostic_token(stage) || !is_diagnostic_token(status))
    return;
  DiagnosticEvent event{
      .recorded_unix_ms = now_unix_ms(store.clock),
      .uptime_ms = elapsed_ms(store.started_at, store.clock.monotonic_now()),
      .kind = std::string(kind),
      .stage = std::string(stage),
      .status = std::string(status),
      .details = sanitize_details(details),
  };
  remember_event(store, event);
  const auto directory = log_directory(store);
  // Before a directory is set, the event still enters the history, but no log line is written.
  if (!directory) return;
  append_to_event_log(store, *directory, write_event_log_line(event));
}

}  // namespace quenlark
