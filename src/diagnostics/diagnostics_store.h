#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "shared/diagnostics_state.h"

namespace quenlark {

// `events.jsonl` for generation 0, else its rotated sibling `events.jsonl.<generation>`.
std::filesystem::path event_log_path(const std::filesystem::path& directory, int generation = 0);

// Creates the directory, starts writing the log there and, the first time, installs the panic
// hook that writes the crash record into it.
Status initialize_diagnostics(DiagnosticsStore& store, const std::filesystem::path& directory);

// Records one event in the history and the log. Never fails visibly: an event with an invalid
// token, or one that cannot be written, is dropped.
void record_diagnostic_event(DiagnosticsStore& store, std::string_view kind, std::string_view stage,
                             std::string_view status, json details);

// Records a chunk of the runtime's standard error (or an error the process shell reports for
// it) by its size and tone; the text itself is never kept.
void record_sidecar_stderr(DiagnosticsStore& store, std::string_view chunk);

// The event as an object value, keys in byte order, as the bundle carries it.
json write_diagnostic_event(const DiagnosticEvent& event);

// The event as one compact log line, keys in declaration order, without the line feed.
std::string write_event_log_line(const DiagnosticEvent& event);

}  // namespace quenlark
