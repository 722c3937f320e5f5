// The strict JSON reader: what it accepts, written compactly, reads back as the same value; and
// its fast reader answers only as its thorough one does.
#include "core/json.h"
#include "core/json_readers.h"
#include "fuzz_support.h"

using namespace quenlark;

// Runs only on text the parser accepts. The compact text of the value must parse again to an equal
// value and be written back character for character, so one write reaches a fixed point. The
// pretty writer is called only so that a crash in it shows up.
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

template <class Json>
void check_readers_agree(std::string_view text) {
  // Only the fast reader's acceptance leads to a thorough read, so the fast reader may refuse more
  // than the thorough one, but never less.
  const auto fast = json_readers::read_fast<Json>(text);
  if (!fast) return;
  const auto thorough = json_readers::read_thorough<Json>(text);
  fuzz::require(thorough.has_value(), "the fast reader accepts only what the thorough one accepts");
  fuzz::require(json_readers::same_kinds_and_values(*fast, *thorough), "both readers read one value");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // Each input goes through both the unordered and the key-ordered JSON types, so each kind of
  // object storage gets its own round trip.
  check_round_trip<json>(text, [](std::string_view t) { return parse_json_strict(t); });
  check_round_trip<ordered_json>(text, [](std::string_view t) { return parse_ordered_json_strict(t); });
  check_readers_agree<json>(text);
  check_readers_agree<ordered_json>(text);
  return 0;
}
