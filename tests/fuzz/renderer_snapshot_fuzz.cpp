// The recovery snapshot a page sends with its heartbeat: what the reader accepts, written back,
// reads as the same snapshot and keeps the same verdict of the limits.
#include "core/json.h"
#include "fuzz_support.h"
#include "shared/renderer_snapshot.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = parse_json_strict(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto snapshot = read_renderer_snapshot(*value);
  if (!snapshot) return 0;
  const auto written = parse_json_strict(to_compact_json(to_json(*snapshot)));
  fuzz::require(written.has_value(), "a written snapshot is JSON");
  const auto again = read_renderer_snapshot(*written);
  fuzz::require(again.has_value() && *again == *snapshot, "a written snapshot reads back as itself");
  fuzz::require(validate_renderer_snapshot(*again).has_value() == validate_renderer_snapshot(*snapshot).has_value(),
                "the limits judge a written snapshot alike");
  return 0;
}
