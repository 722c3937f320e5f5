// The strict JSON reader: what it accepts, written compactly, reads back as the same value.
#include "core/json.h"
#include "fuzz_support.h"

using namespace quenlark;

template <class Json, class Parse>
void check_round_trip(std::string_view text, Parse parse) {
  const auto value = parse(text);
  if (!value) return;
  const std::string written = to_compact_json(*value);
  const auto again = parse(written);
  fuzz::require(again.has_value(), "compact text of an accepted value is accepted");
  fuzz::require(*again == *value, "compact text reads back as the same value");
  fuzz::require(to_compact_json(*again) == written, "writing is stable");
  (void)to_pretty_json(*value);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_round_trip<json>(text, [](std::string_view t) { return parse_json_strict(t); });
  check_round_trip<ordered_json>(text, [](std::string_view t) { return parse_ordered_json_strict(t); });
  return 0;
}
