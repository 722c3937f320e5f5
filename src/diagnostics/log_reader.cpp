/*
 * Reads the current and rotated event logs back into bundle events and checks every line again:
 * exact key set, contract, tokens and unsigned times, with details sanitized once more. Lines are
 * taken newest first across generations, so the byte budget keeps the most recent events, and the
 * result is reversed to oldest first.
 */
#include <string_view>
#include <vector>

#include "core/files.h"
#include "diagnostics/diagnostic_tokens.h"
#include "diagnostics/diagnostics_bundle.h"

namespace quenlark {
namespace {

std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t feed; (feed = content.find('\n', start)) != std::string_view::npos; start = feed + 1)
    lines.push_back(content.substr(start, feed - start));
  // A trailing line feed yields a final empty piece, which the caller skips: "a\nb\n" gives "a",
  // "b" and "".
  lines.push_back(content.substr(start));
  return lines;
}

bool is_token_member(const json& event, std::string_view key) {
  const json* value = find_member(event, key);
  return value != nullptr && value->is_string() &&
         is_diagnostic_token(value->get_ref<const std::string&>());
}

bool is_logged_event(const json& event) {
  // An extra or missing key rejects the line.
  if (!has_exactly_keys(event, {"contract", "recorded_unix_ms", "uptime_ms", "kind", "stage",
                                "status", "details"}))
    return false;
  const auto contract = as_text(event["contract"]);
  return contract == diagnostics_contract && is_token_member(event, "kind") &&
         is_token_member(event, "stage") && is_token_member(event, "status") &&
         as_u64(event["recorded_unix_ms"]) && as_u64(event["uptime_ms"]);
}

json read_back_event(const json& logged) {
  DiagnosticEvent event{
      .recorded_unix_ms = *as_u64(logged["recorded_unix_ms"]),
      .uptime_ms = *as_u64(logged["uptime_ms"]),
      .kind = logged["kind"].get<std::string>(),
      .stage = logged["stage"].get<std::string>(),
      .status = logged["status"].get<std::string>(),
      .details = sanitize_details(logged["details"]),
  };
  return write_diagnostic_event(event);
}

}  // namespace

std::vector<json> collect_log_events(const std::filesystem::path& directory) {
  std::vector<json> newest_first;
  std::size_t budget = BundleLimits::log_lines_total;
  // Generation 0 is the current log and higher generations are older, so raising the generation
  // keeps the newest-first order across files.
  for (int generation = 0; generation <= rotated_event_logs; ++generation) {
    const auto content = read_file(event_log_path(directory, generation), BundleLimits::log_file);
    if (!content) continue;
    const auto lines = split_lines(*content);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      // An oversized line, or one larger than the remaining budget, is skipped without ending the
      // scan, so a shorter, older line can still fit.
      if (line->empty() || line->size() > BundleLimits::log_line || line->size() > budget) continue;
      const auto parsed = parse_json_strict(*line);
      if (!parsed || !is_logged_event(*parsed)) continue;
      newest_first.push_back(read_back_event(*parsed));
      budget -= line->size();
      // A budget spent exactly stops reading any further files.
      if (budget == 0) return {newest_first.rbegin(), newest_first.rend()};
    }
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

}  // namespace quenlark
