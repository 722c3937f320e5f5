// The runtime's output lines: a recognised line, written again, is recognised the same way.
#include "fuzz_support.h"
#include "runtime/runtime_line.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = parse_runtime_line(fuzz::as_text(data, size));
  if (!line) return 0;
  // The stored object from the first parse is written compactly and parsed again. The five members
  // compared must match, and runtime_line_event_name is called only so that a fault in it shows
  // up.
  const auto again = parse_runtime_line(to_compact_json(line->object));
  fuzz::require(again.has_value(), "a recognised line written again is recognised");
  fuzz::require(again->event == line->event && again->url == line->url &&
                    again->message == line->message && again->batch_id == line->batch_id &&
                    again->attestation == line->attestation,
                "a recognised line written again carries the same members");
  (void)runtime_line_event_name(line->event);
  return 0;
}
