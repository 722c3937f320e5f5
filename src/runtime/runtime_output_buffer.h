#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenlark {

// Standard output the runtime may leave without a line feed: a line of exactly this many bytes,
// its line feed included, is still read.
inline constexpr std::size_t kRuntimeOutputBoundary = 524'288;

// The runtime's standard output between chunks: whole lines come out in order, the rest waits
// for its line feed. Chunks may end anywhere.
class RuntimeOutputBuffer {
 public:
  // False when the pending bytes now pass the boundary; the runtime has then broken its output
  // contract and nothing of the buffer is to be read.
  bool append(std::string_view chunk);
  // The next complete line with its line feed.
  std::optional<std::string> next_line();
  void clear();
  std::size_t pending_bytes() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace quenlark
