#pragma once

#include <cstddef>

namespace quenlark::platform {

// Asks the system to back the large, page-aligned part of `memory` with huge pages when it first
// touches it. A buffer of tens of mebibytes filled at network speed otherwise spends more time in
// one page fault per 4 KiB than in the copy. Only a hint: where the system keeps no huge pages,
// nothing changes.
void prefer_large_pages(void* memory, std::size_t length);

}  // namespace quenlark::platform
