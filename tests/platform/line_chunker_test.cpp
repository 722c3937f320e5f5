/*
 * Checks that LineChunker, fed reads one at a time, hands back each complete line as a chunk and
 * cuts any line longer than its bound into pieces of that size, while finish returns the
 * unterminated tail once.
 */
#include "platform/posix/line_chunker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenlark::platform {
namespace {

struct ChunkCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> chunks;
  // What the first finish returns: the bytes after the last cut, or nullopt when none are left.
  std::optional<std::string> rest;
};

TEST(LineChunkerTest, CutsAtLineFeedsAndAtTheLargestChunk) {
  const std::vector<ChunkCase> cases = {
      {"one read, two lines", {"a\nb\n"}, {"a\n", "b\n"}, std::nullopt},
      {"a line across reads", {"ab", "c\nd"}, {"abc\n"}, "d"},
      {"carriage return kept", {"a\r\n"}, {"a\r\n"}, std::nullopt},
      {"empty lines", {"\n\n"}, {"\n", "\n"}, std::nullopt},
      {"no line feed at all", {"abc"}, {}, "abc"},
      {"long line in pieces", {"abcdefghij\n"}, {"abcd", "efgh", "ij\n"}, std::nullopt},
      {"full piece then its line feed", {"abcd", "\n"}, {"abcd", "\n"}, std::nullopt},
      {"line feed as the last byte of a piece", {"abc\nxy"}, {"abc\n"}, "xy"},
  };
  for (const auto& c : cases) {
    // A bound of 4 makes cuts visible in short text: "abcdefghij\n" gives "abcd", "efgh", "ij\n".
    LineChunker chunker(4);
    std::vector<std::string> chunks;
    for (const auto& read : c.reads)
      for (auto& chunk : chunker.feed(read)) chunks.push_back(chunk);
    EXPECT_EQ(chunks, c.chunks) << c.name;
    EXPECT_EQ(chunker.finish(), c.rest) << c.name;
    // The tail is handed over only once; a second finish has nothing left.
    EXPECT_EQ(chunker.finish(), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace quenlark::platform
