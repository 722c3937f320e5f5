/*
 * Answers the export command with one pretty-printed JSON bundle holding the breadcrumbs, build
 * and platform facts, the sanitized crash record and the sanitized log events.
 * export_diagnostics_bundle checks the caller, records the request, then calls
 * build_diagnostics_bundle. That function copies the directory and history out under their locks
 * before assembling the bundle. The text is shrunk by dropping the oldest log events until it fits
 * BundleLimits::bundle_text, and the result is wrapped in a contract, filename and contents
 * record.
 */
#include "diagnostics/diagnostics_bundle.h"

#include <algorithm>
#include <deque>
#include <new>
#include <optional>

#include "diagnostics/build_info.h"
#include "diagnostics/diagnostics_store.h"
#include "shared/desktop_runtime.h"

namespace quenlark {
namespace {


std::string bundle_file_name(std::uint64_t unix_ms) {
  return "quenlark-diagnostics-" + std::to_string(unix_ms) + ".json";
}

Result<std::filesystem::path> bundle_directory(DiagnosticsStore& store) {
  auto directory = store.directory.lock();
  if (directory.poisoned()) return fail(diagnostics_unavailable_text);
  if (!directory->has_value()) return fail("Quenlark diagnostics are not ready.");
  // The path is copied out so the lock is released before any file is read.
  return **directory;
}

Result<json> breadcrumb_events(DiagnosticsStore& store) {
  std::deque<DiagnosticEvent> history;
  {
    auto breadcrumbs = store.breadcrumbs.lock();
    if (breadcrumbs.poisoned()) return fail(diagnostics_unavailable_text);
    // The history is copied under the lock and serialized after the lock is released, so event
    // recording waits only for the copy.
    history = *breadcrumbs;
  }
  json events = json::array();
  for (const DiagnosticEvent& event : history) events.push_back(write_diagnostic_event(event));
  return events;
}

// Bytes that one element of the bundle's `logs` array takes in the pretty text: its own lines,
// each indented two levels deeper, and the separator after it.
std::size_t pretty_log_event_size(const json& event) {
  constexpr std::size_t element_indent = 4;
  const std::string text = to_pretty_json(event);
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  // Example: an event that pretty-prints to 100 bytes over 5 lines takes 100 + 5 × 4 + 2 = 122
  // bytes in the bundle.
  return text.size() + lines * element_indent + 2;
}

// A full log budget can pretty-print to more than the bundle may hold; rather than refuse every
// export while the logs are full, the oldest log events give way until the text fits.
std::string fit_bundle_text(json& bundle) {
  std::string text = to_pretty_json(bundle);
  json& logs = bundle["logs"];
  while (text.size() > BundleLimits::bundle_text && !logs.empty()) {
    const std::size_t excess = text.size() - BundleLimits::bundle_text;
    std::size_t freed = 0;
    std::size_t dropped = 0;
    while (dropped < logs.size() && freed < excess) freed += pretty_log_event_size(logs[dropped++]);
    logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(dropped));
    text = to_pretty_json(bundle);
  }
  return text;
}

}  // namespace

Result<DiagnosticsBundleExport> build_diagnostics_bundle(DiagnosticsStore& store,
                                                         std::uint64_t generation) {
  const auto directory = bundle_directory(store);
  if (!directory) return fail(directory.error());
  auto breadcrumbs = breadcrumb_events(store);
  if (!breadcrumbs) return fail(breadcrumbs.error());

  std::optional<std::string> text;
  // An allocation failure while building or rendering becomes an error instead of escaping the
  // command.
  try {
    json bundle{
        {"breadcrumbs", std::move(*breadcrumbs)},
        {"build", build_info()},
        {"contract", diagnostics_bundle_contract},
        {"generated_unix_ms", now_unix_ms(store.clock)},
        {"last_crash", sanitize_crash_record(*directory)},
        {"logs", collect_log_events(*directory)},
        {"platform", platform_info()},
        {"runtime", {{"engine", platform_webview}, {"generation", generation}}},
    };
    text = fit_bundle_text(bundle);
  } catch (const std::bad_alloc&) {
    return fail("Quenlark could not prepare the diagnostics bundle.");
  }
  // If dropping every log event still leaves the text too long, the export fails rather than
  // truncating.
  if (text->size() > BundleLimits::bundle_text)
    return fail("Quenlark diagnostics exceeded their export boundary.");
  // The clock is read a second time here, so the file name can differ from generated_unix_ms.
  return DiagnosticsBundleExport{
      .filename = bundle_file_name(now_unix_ms(store.clock)),
      .contents = std::move(*text),
  };
}

ordered_json to_ordered_json(const DiagnosticsBundleExport& exported) {
  return ordered_json{
      {"contract", exported.contract},
      {"filename", exported.filename},
      {"contents", exported.contents},
  };
}

std::string write_diagnostics_bundle_export(const DiagnosticsBundleExport& exported) {
  return to_compact_json(to_ordered_json(exported));
}

Result<ordered_json> export_diagnostics_bundle(DesktopRuntime& desktop, const CallerCheck& check_caller) {
  // A refused caller gets the check's own error, and nothing is recorded.
  if (auto allowed = check_caller(); !allowed) return fail(allowed.error());
  DiagnosticsStore& store = desktop.diagnostics_store;
  // The request is recorded before the bundle is built, so unless the history lock is poisoned,
  // the bundle's breadcrumbs include this request.
  record_diagnostic_event(store, "support", "bundle_export", "requested", json::object());
  const std::uint64_t generation = desktop.launch_generation.load();
  const auto exported = build_diagnostics_bundle(store, generation);
  if (!exported) return fail(exported.error());
  return to_ordered_json(*exported);
}

}  // namespace quenlark
