#include "platform/large_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace quenlark::platform {
namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

}  // namespace

void prefer_large_pages(void* memory, std::size_t length) {
  // Only whole huge pages inside the buffer: the advice covers the mapping's pages, never a
  // neighbour's memory before or after.
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
  const std::uintptr_t last = (start + length) & ~(huge_page - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace quenlark::platform
