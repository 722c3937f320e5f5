#pragma once

#include <string>
#include <string_view>

namespace quenlark {

// An identifier as the proof errors quote it: in double quotes, with a backslash before an
// embedded double quote or backslash; tab, carriage return, line feed and NUL as \t, \r, \n and
// \0; any other character that does not print as \u{hex code point}. A byte that starts no
// UTF-8 character is written as \x and its two hexadecimal digits, so the quote never lies
// about what was given.
std::string quote_identifier(std::string_view identifier);

}  // namespace quenlark
