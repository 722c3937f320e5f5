#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlark::platform {

// Cuts a byte stream into chunks that end at line feeds. A line that grows past `max_chunk`
// without one is handed on in pieces, so a child that never ends its line cannot make the host
// hold its output without bound.
class LineChunker {
 public:
  explicit LineChunker(std::size_t max_chunk) : max_chunk_(max_chunk) {}

  // The chunks completed by `bytes`, in order.
  std::vector<std::string> feed(std::string_view bytes);

  // What is left of an unfinished last line, once the stream has ended.
  std::optional<std::string> finish();

 private:
  std::size_t max_chunk_;
  std::string pending_;
};

}  // namespace quenlark::platform
