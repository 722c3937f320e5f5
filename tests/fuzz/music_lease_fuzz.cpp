// The playback lease file that every host process of the user shares: what the reader accepts,
// the writer writes and the reader accepts again unchanged.
#include "fuzz_support.h"
#include "media/stored_lease.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lease = read_stored_lease(fuzz::as_text(data, size));
  if (!lease) return 0;
  const std::string written = write_stored_lease(*lease);
  const auto again = read_stored_lease(written);
  fuzz::require(again.has_value() && *again == *lease, "a written lease reads back as itself");
  return 0;
}
