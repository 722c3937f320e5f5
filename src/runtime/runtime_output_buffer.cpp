/*
 * Accumulates runtime output chunks and splits off complete lines in order.
 */
#include "runtime/runtime_output_buffer.h"

namespace quenlark {

bool RuntimeOutputBuffer::append(std::string_view chunk) {
  pending_.append(chunk);
  // With the boundary at 524,288, a pending tail of exactly 524,288 bytes passes, while one more
  // byte fails.
  return pending_.size() <= kRuntimeOutputBoundary;
}

std::optional<std::string> RuntimeOutputBuffer::next_line() {
  const auto end = pending_.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  return line;
}

void RuntimeOutputBuffer::clear() { pending_.clear(); }

}  // namespace quenlark
