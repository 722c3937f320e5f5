/*
 * Gives this process's id as an unsigned 32-bit number.
 */
#include "platform/process_identity.h"

#include <unistd.h>

namespace quenlark::platform {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quenlark::platform
