/*
 * Fills buffers from getrandom, resuming after interruptions and partial fills and panicking on
 * any other failure; random_hex and new_prefixed_id build on it.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>

#include "core/panic.h"

namespace quenlark {

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      panic("the system random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string random_hex(std::size_t digits) {
  // The byte count rounds up so an odd digit count still has enough: 5 digits draw 3 bytes, whose
  // hex is cut back to 5.
  std::string hex = to_hex(random_bytes((digits + 1) / 2));
  hex.resize(digits);
  return hex;
}

std::string new_prefixed_id(std::string_view prefix, std::size_t digits) {
  return std::string(prefix) + "-" + random_hex(digits);
}

}  // namespace quenlark
