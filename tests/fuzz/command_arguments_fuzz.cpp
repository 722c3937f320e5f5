// A page's command arguments: every reader answers a value or an error, whatever the page sent.
#include "core/json.h"
#include "fuzz_support.h"
#include "shared/command_arguments.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [key, text] = fuzz::split_first_line(fuzz::as_text(data, size));
  const auto value = parse_json_strict(text);
  if (!value) return 0;
  const CommandArguments arguments("fuzz_command", *value);
  (void)arguments.text(key);
  (void)arguments.boolean(key);
  (void)arguments.optional_boolean(key);
  (void)arguments.unsigned_64(key);
  (void)arguments.optional_unsigned_64(key);
  if (auto record = arguments.record(key)) (void)to_compact_json(*record);
  return 0;
}
