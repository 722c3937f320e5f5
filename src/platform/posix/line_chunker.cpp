/*
 * Gathers bytes in pending_ across calls to feed and cuts a chunk at each line feed or once
 * pending_ is full; finish hands out the rest.
 */
#include "platform/posix/line_chunker.h"

#include <algorithm>
#include <utility>

namespace quenlark::platform {

std::vector<std::string> LineChunker::feed(std::string_view bytes) {
  std::vector<std::string> chunks;
  while (!bytes.empty()) {
    const std::size_t room = max_chunk_ - pending_.size();
    // Looking for a line feed only within room keeps each chunk at most max_chunk_ long: with a
    // maximum of 4, pending "ab" and bytes "cde\n", "abcd" goes out, then "e\n".
    const std::size_t line_feed = bytes.substr(0, room).find('\n');
    if (line_feed != std::string_view::npos) {
      pending_.append(bytes.substr(0, line_feed + 1));
      bytes.remove_prefix(line_feed + 1);
    } else {
      const std::size_t taken = std::min(room, bytes.size());
      pending_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (pending_.size() < max_chunk_) break;
    }
    chunks.push_back(std::exchange(pending_, {}));
  }
  return chunks;
}

std::optional<std::string> LineChunker::finish() {
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, {});
}

}  // namespace quenlark::platform
