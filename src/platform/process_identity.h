#pragma once

#include <cstdint>

namespace quenlark::platform {

// This process's id, as the records that tie a file to the process that wrote it name it.
std::uint32_t current_process_id();

}  // namespace quenlark::platform
