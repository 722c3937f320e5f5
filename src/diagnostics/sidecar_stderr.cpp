#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "diagnostics/diagnostics_store.h"

namespace quenlark {
namespace {

constexpr std::size_t inspected_bytes = 4096;
constexpr std::uint64_t counted_lines = 256;

struct ToneRule {
  std::string_view word;
  std::string_view status;
};

// The first word found decides; the error words come before "warn" on purpose.
constexpr std::array<ToneRule, 5> tone_rules{{
    {"traceback", "crash"},
    {"panic", "crash"},
    {"error", "error"},
    {"failed", "error"},
    {"warn", "warning"},
}};

// Every search word is ASCII, and decoding with replacement never changes an ASCII byte, so
// the raw bytes with ASCII letters lowered give the same answer as the decoded text.
std::string_view classify_stderr(std::string_view inspected) {
  std::string lowered(inspected);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char byte) {
    return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
  });
  for (const ToneRule& rule : tone_rules)
    if (lowered.find(rule.word) != std::string::npos) return rule.status;
  return "message";
}

}  // namespace

void record_sidecar_stderr(DiagnosticsStore& store, std::string_view chunk) {
  const std::string_view inspected = chunk.substr(0, std::min(chunk.size(), inspected_bytes));
  const auto line_feeds = static_cast<std::uint64_t>(std::count(inspected.begin(), inspected.end(), '\n'));
  record_diagnostic_event(store, "runtime", "sidecar_stderr", classify_stderr(inspected),
                          json{{"bytes", inspected.size()},
                               {"lines", std::min(line_feeds, counted_lines)},
                               {"truncated", chunk.size() > inspected_bytes}});
}

}  // namespace quenlark
