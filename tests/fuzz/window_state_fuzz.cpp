// The window placement file: whatever is on disk, what is read is written and read back alike.
#include "fuzz_support.h"
#include "platform/window_state.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch_directory() / ".window-state.json";
  fuzz::write_bytes(file, fuzz::as_text(data, size));
  const auto state = platform::read_window_state(file);
  fuzz::require(platform::write_window_state(file, state).has_value(), "a read placement can be written");
  fuzz::require(platform::read_window_state(file) == state, "a written placement reads back as itself");
  return 0;
}
