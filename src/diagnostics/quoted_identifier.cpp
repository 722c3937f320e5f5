#include "diagnostics/quoted_identifier.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace quenlark {
namespace {

// Controls, formats, surrogates, private use, unassigned code points and separators other than
// the plain space do not print.
bool prints(UChar32 character) {
  // The plain space is itself a space separator, so it is let through before the category test
  // refuses the rest.
  if (character == U' ') return true;
  switch (u_charType(character)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_character(std::string& quoted, UChar32 character, std::string_view bytes) {
  switch (character) {
    case U'"': quoted += "\\\""; return;
    case U'\\': quoted += "\\\\"; return;
    case U'\t': quoted += "\\t"; return;
    case U'\r': quoted += "\\r"; return;
    case U'\n': quoted += "\\n"; return;
    case U'\0': quoted += "\\0"; return;
    default: break;
  }
  if (prints(character))
    quoted += bytes;
  else
    quoted += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(character));
}

}  // namespace

std::string quote_identifier(std::string_view identifier) {
  std::string quoted = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(identifier.data());
  const auto length = static_cast<std::int32_t>(identifier.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 character;
    // U8_NEXT advances `at` past the character and sets `character` negative for a malformed
    // sequence.
    U8_NEXT(bytes, at, length, character);
    if (character < 0) {
      // U8_NEXT skips a broken sequence whole; each of its bytes is shown.
      for (std::int32_t byte = start; byte < at; ++byte) quoted += fmt::format("\\x{:02x}", bytes[byte]);
      continue;
    }
    append_character(quoted, character, identifier.substr(static_cast<std::size_t>(start),
                                                          static_cast<std::size_t>(at - start)));
  }
  quoted += '"';
  return quoted;
}

}  // namespace quenlark
