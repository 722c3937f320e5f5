#include "core/white_space.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quenlark {
namespace {

// The length of the white space at the start of `text`.
std::size_t leading_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length) {
    std::int32_t next = offset;
    UChar32 code_point = 0;
    U8_NEXT(bytes, next, length, code_point);
    if (code_point < 0 || !u_isUWhiteSpace(code_point)) break;
    offset = next;
  }
  return static_cast<std::size_t>(offset);
}

// The length of `text` without the white space at its end.
std::size_t without_trailing_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t previous = end;
    UChar32 code_point = 0;
    U8_PREV(bytes, 0, previous, code_point);
    if (code_point < 0 || !u_isUWhiteSpace(code_point)) break;
    end = previous;
  }
  return static_cast<std::size_t>(end);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  return text.substr(0, without_trailing_white_space(text));
}

}  // namespace quenlark
