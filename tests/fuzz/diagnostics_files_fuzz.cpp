// The diagnostics files that the bundle reads back after a crash: the event log and the crash
// record. Whatever is on disk, what they give back is what the writer would write.
#include "diagnostics/diagnostics_bundle.h"
#include "fuzz_support.h"

using namespace quenlark;

namespace {

void check_event_log(const std::filesystem::path& directory, std::string_view content) {
  const auto log = directory / "events.jsonl";
  fuzz::write_bytes(log, content);
  for (const json& event : collect_log_events(directory)) {
    const std::string line = to_compact_json(event);
    if (line.size() > BundleLimits::log_line) continue;
    fuzz::write_bytes(log, line + "\n");
    const auto again = collect_log_events(directory);
    fuzz::require(again.size() == 1 && again.front() == event, "a collected event reads back as itself");
  }
}

void check_crash_record(const std::filesystem::path& directory, std::string_view content) {
  fuzz::write_bytes(directory / "last-crash.json", content);
  const json record = sanitize_crash_record(directory);
  if (record.is_null()) return;
  fuzz::write_bytes(directory / "last-crash.json", to_compact_json(record));
  fuzz::require(sanitize_crash_record(directory) == record, "a sanitized crash record reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& directory = fuzz::scratch_directory();
  const auto text = fuzz::as_text(data, size);
  check_event_log(directory, text);
  check_crash_record(directory, text);
  return 0;
}
