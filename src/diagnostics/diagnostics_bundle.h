#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "diagnostics/diagnostics_store.h"

namespace quenlark {

struct DesktopRuntime;

inline constexpr std::string_view diagnostics_bundle_contract =
    "quenlark.desktop-diagnostics-bundle.v1";

// Bounds of what an export reads and returns, in bytes.
struct BundleLimits {
  static constexpr std::size_t log_file = 262'144;
  static constexpr std::size_t log_line = 16'384;
  static constexpr std::size_t log_lines_total = 524'288;
  static constexpr std::size_t crash_record = 65'536;
  static constexpr std::size_t crash_version = 64;
  static constexpr std::size_t crash_source_file = 80;
  static constexpr std::size_t bundle_text = 1'048'576;
};

// What the page receives: the bundle text and the name to save it under.
struct DiagnosticsBundleExport {
  std::string contract = std::string(diagnostics_bundle_contract);
  std::string filename;
  std::string contents;
};

// The caller check that the command dispatcher hands in; its error text is the command's.
using CallerCheck = std::function<Status()>;

// The `export_diagnostics_bundle` command: checks the caller, records the request and answers
// with the export record.
Result<ordered_json> export_diagnostics_bundle(DesktopRuntime& desktop, const CallerCheck& check_caller);

// Assembles the bundle from the history, the log files and the crash record.
Result<DiagnosticsBundleExport> build_diagnostics_bundle(DiagnosticsStore& store,
                                                         std::uint64_t generation);

// The record with the keys `contract`, `filename`, `contents` in that order, and its compact text.
ordered_json to_ordered_json(const DiagnosticsBundleExport& exported);
std::string write_diagnostics_bundle_export(const DiagnosticsBundleExport& exported);

// The valid events of the log files, newest lines first within the budget, returned oldest
// first, each as an object value with sanitized details.
std::vector<json> collect_log_events(const std::filesystem::path& directory);

// The crash record rebuilt from its validated fields, or null.
json sanitize_crash_record(const std::filesystem::path& directory);

// {"column", "file", "line"} when the stored source is plausible, else null.
json sanitize_crash_source(const json& source);

}  // namespace quenlark
