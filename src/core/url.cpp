/*
 * Parses URL text the way browsers do into a Url whose href_ is rebuilt from its parts. Url::parse
 * cleans the input with prepare_input, then UrlParser::run walks it byte by byte through a state
 * machine, filling scheme, credentials, host, port, path segments or an opaque path, query and
 * fragment, and copying parts from the base URL for relative references. Hosts go through
 * parse_host, which picks IPv6, opaque, IDNA-mapped domain or IPv4 handling. The query and
 * fragment setters re-encode their text and refresh href_, and the form helpers read and write
 * name=value pairs in a query.
 */
#include "core/url.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <string>

#include <unicode/uidna.h>

namespace quenlark {
namespace {

// Stands for the end of input in the at() readers; bytes are read as unsigned char, 0 to 255, so
// -1 cannot clash with any of them.
constexpr int kEof = -1;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// Gives -1 for a non-hex character, which callers test with < 0; parse_ipv4_number also uses it
// for decimal and octal digits and rejects any value at or above the radix.
int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only A to Z change, so the bytes of UTF-8 sequences pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// file is special yet has no entry here, so a file URL has no default port and port_or_default
// gives 0 for it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Each set holds the one before it plus a few characters; every byte of a non-ASCII code point
// is in all of them, which is what lets the parser work on UTF-8 bytes instead of code points.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, Form };

// Bytes below 0x20 or above 0x7E, which include DEL and every byte of a multi-byte UTF-8 sequence,
// are encoded in every set; each case then adds its own characters, with Path built on Query,
// Userinfo on Path, Component on Userinfo and Form on Component. For example '`' is encoded in
// Fragment and Path but not in Query.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == '\'' || in_encode_set(c, EncodeSet::Query);
    case EncodeSet::Path:
      return c == '?' || c == '^' || c == '`' || c == '{' || c == '}' ||
             in_encode_set(c, EncodeSet::Query);
    case EncodeSet::Userinfo:
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
             c == '|' || in_encode_set(c, EncodeSet::Path);
    case EncodeSet::Component:
      return (c >= '$' && c <= '&') || c == '+' || c == ',' ||
             in_encode_set(c, EncodeSet::Userinfo);
    case EncodeSet::Form:
      return c == '!' || (c >= '\'' && c <= ')') || c == '~' ||
             in_encode_set(c, EncodeSet::Component);
  }
  // Reached only for a value that names none of the enumerators.
  return true;
}

// A byte in the set becomes '%' and two uppercase hex digits, so a space in the Path set becomes
// "%20" and byte 0xE9 becomes "%E9"; other bytes are copied as they are.
void append_encoded(std::string& out, int c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  if (in_encode_set(byte, set)) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  } else {
    out += static_cast<char>(byte);
  }
}

// Works byte by byte, so a multi-byte character gets one escape per byte: "é", bytes C3 A9,
// becomes "%C3%A9".
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD the way browsers' decoders do (one per
// maximal ill-formed sequence), so the rest of the parser may treat its input as scalar values.
std::string scalar_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    // C0 and C1 leads are left out because they could only start overlong two-byte forms; they
    // fall to the replacement branch below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      // After E0 a second byte of at least A0 rules out overlong three-byte forms, and after ED a
      // ceiling of 9F rules out the surrogates U+D800 to U+DFFF.
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      // After F0 the floor of 90 rules out overlong four-byte forms, and after F4 the ceiling of
      // 8F keeps the value at or below U+10FFFF.
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // A stray continuation byte or a lead of F5 and above is an ill-formed sequence of one byte
      // and gives one U+FFFD.
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    int seen = 0;
    // Only the first continuation byte has the narrowed range; the ones after it may be anything
    // from 80 to BF.
    while (seen < needed && next < in.size()) {
      const auto byte = static_cast<unsigned char>(in[next]);
      if (byte < lower || byte > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++next;
      ++seen;
    }
    if (seen == needed) {
      out.append(in.substr(i, next - i));
    } else {
      // A byte out of range is not consumed: next stops on it and the next round reads it as a new
      // lead, so E2 82 41 gives one U+FFFD followed by 'A'.
      out += kReplacementCharacter;
    }
    i = next;
  }
  return out;
}

// A '%' counts only when two hex digits follow, so "%zz" or a trailing "%4" are copied as they
// are. The output may be ill-formed UTF-8, which is why callers pass it through scalar_text
// afterwards.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Returns at least one field in every case: empty text gives one empty field, "a..b" gives "a", ""
// and "b", and a trailing separator gives a trailing empty field, which lets callers read back()
// without a check.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// ---- Hosts -------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  // Forbidden in every host; '%' is not among them, so an opaque host may keep escapes that a
  // domain may not.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // Applied after percent-decoding and mapping, so "%25" in a domain, decoded to '%', is rejected
  // here.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Numbers beyond 2^32 only ever fail, so saturating keeps the arithmetic in range while every
// digit is still checked.
constexpr std::uint64_t kIpv4NumberCeiling = std::uint64_t{1} << 40;

// "0x" or "0X" selects hex and a leading '0' on a longer number selects octal: "0x7f" gives 127,
// "010" gives 8, "09" fails because 9 is not an octal digit, and a bare "0x" gives 0 since no
// digits follow. Empty text fails.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    // Once the value reaches the ceiling it stays there; the ceiling is above 2^32, so parse_ipv4
    // still rejects such a number as out of range.
    value = value >= kIpv4NumberCeiling ? kIpv4NumberCeiling : value * radix + digit;
  }
  return value;
}

// Decides whether a host is read as IPv4 by its last label, after one trailing dot is dropped:
// "a.b.1." looks at "1", "foo.0x1" counts, and "foo.09" counts because it is all decimal digits,
// so parse_ipv4 later rejects that host instead of letting it stand as a name.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> labels = split(domain, '.');
  if (labels.back().empty()) {
    // An empty domain has no label to look at.
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view domain) {
  const auto bad = [&](std::string_view why) {
    return fail("the IPv4 address \"" + std::string(domain) + "\" " + std::string(why));
  };
  std::vector<std::string_view> fields = split(domain, '.');
  // One trailing dot is allowed; an empty field elsewhere, as in "1..2", fails as something other
  // than a number.
  if (fields.back().empty() && fields.size() > 1) fields.pop_back();
  if (fields.size() > 4) return bad("has more than four numbers");
  std::vector<std::uint64_t> numbers;
  for (std::string_view field : fields) {
    const auto number = parse_ipv4_number(field);
    if (!number) return bad("holds something other than a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return bad("has a number above 255 before its last");
  }
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return bad("is out of range");
  std::uint64_t address = numbers.back();
  // Earlier numbers take the top bytes in order, shifted by 24, 16 and 8 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Writes the four bytes as decimal, most significant first, joined by dots.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift > 0) out += '.';
  }
  return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored by group_index; compress remembers the
// index where the pieces after "::" start, and those pieces move to the end once the input is
// read.
Result<Ipv6Address> parse_ipv6(std::string_view input) {
  const auto bad = [&] { return fail("\"[" + std::string(input) + "]\" is not an IPv6 address"); };
  Ipv6Address address{};
  std::size_t group_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  // A leading ':' must be "::"; single colons elsewhere are consumed after the piece they follow,
  // by the ':' check further down.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return bad();
    pointer += 2;
    ++group_index;
    compress = group_index;
  }
  while (at(pointer) != kEof) {
    // A ninth piece fails.
    if (group_index == 8) return bad();
    if (at(pointer) == ':') {
      // A second "::" fails.
      if (compress) return bad();
      ++pointer;
      ++group_index;
      compress = group_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits per piece; a fifth is neither ':' nor the end, so the check below
    // fails.
    while (length < 4 && hex_value(at(pointer)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return bad();
      pointer -= length;
      // The four numbers need two free pieces, so they may start no later than index 6.
      if (group_index > 6) return bad();
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> octet;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return bad();
          }
        }
        if (!is_ascii_digit(at(pointer))) return bad();
        while (is_ascii_digit(at(pointer))) {
          const auto number = static_cast<unsigned>(at(pointer) - '0');
          if (!octet) {
            octet = number;
          } else if (*octet == 0) {
            // A leading zero followed by more digits fails, so "01" is not an octet.
            return bad();
          } else {
            *octet = *octet * 10 + number;
          }
          if (*octet > 255) return bad();
          ++pointer;
        }
        address[group_index] = static_cast<std::uint16_t>(address[group_index] * 0x100 + *octet);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++group_index;
      }
      if (numbers_seen != 4) return bad();
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single ':' at the very end fails.
      if (at(pointer) == kEof) return bad();
    } else if (at(pointer) != kEof) {
      return bad();
    }
    address[group_index] = static_cast<std::uint16_t>(value);
    ++group_index;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, last first. For "1::2", piece 0 holds 1, compress is
    // 2 and piece 2 holds 2; one swap moves it to piece 7, giving 1, six zeros and 2.
    std::size_t swaps = group_index - *compress;
    group_index = 7;
    while (group_index != 0 && swaps > 0) {
      std::swap(address[group_index], address[*compress + swaps - 1]);
      --group_index;
      --swaps;
    }
  } else if (group_index != 8) {
    // Without "::" all eight pieces must be given.
    return bad();
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // Browsers write the first of the longest zero runs as "::"; doing the same keeps hrefs
  // comparable as text.
  std::optional<std::size_t> compress;
  // Starting at 1 means only a run of two or more zero pieces is compressed, and the strict >
  // keeps the first of equally long runs.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) {
      compress = i;
      best_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // At the start "::" needs both colons; elsewhere the piece before it has already written
      // one.
      out += i == 0 ? "::" : ":";
      // Skips the rest of the run; when the run reaches piece 7 the loop ends there, so 1 followed
      // by seven zeros gives "1::".
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      // Leading zero digits are dropped but the last digit is written in every case, so 0x0db8
      // gives "db8" and a lone zero piece gives "0".
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (i != 7) out += ':';
  }
  return out;
}

// UTS #46 with the options browsers use for URLs: non-transitional, bidi and joiner rules on,
// no STD3 rules and no DNS length or hyphen checks, so that any name a browser reaches is
// reachable here too.
Result<std::string> unicode_domain_to_ascii(const std::string& domain) {
  // ICU's UTS #46 objects are immutable once opened, so one serves every thread for the
  // lifetime of the process.
  static UIDNA* const idna = [] {
    // Opened once; if opening fails the pointer stays null and every call fails at the check
    // below.
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  if (idna == nullptr) return fail("the IDNA mapping of ICU is unavailable");
  // Keeps domain.size() * 2 + 16 and the int32_t casts of the sizes in range.
  if (domain.size() > INT32_MAX / 4) return fail("the host name is too long");

  // These are the DNS length and hyphen errors that the chosen options leave out; any other error
  // bit rejects the name.
  constexpr std::uint32_t kIgnoredErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
      UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // A first guess at the size; when ICU reports the buffer too small it also returns the needed
  // length, so the second attempt is sized to it, and an overflow on that attempt ends in failure.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
        static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnoredErrors) != 0) break;
    // The buffer was filled with NULs; only the part ICU wrote is kept.
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return fail("the host \"" + domain + "\" is not a valid internationalised domain name");
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  // Any byte at or above 0x80 sends the whole name through the IDNA mapping.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // ASCII names go to DNS as written, whatever their labels look like; browsers only fold case.
  if (ascii) return ascii_lowercase(domain);
  return unicode_domain_to_ascii(domain);
}

// Opaque hosts belong to non-special schemes: a forbidden character fails, the rest keeps its
// case, and only controls and non-ASCII bytes are percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return fail("the host \"" + std::string(input) + "\" contains a forbidden character");
    }
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone or a missing ']' at the end fails.
    if (input.size() < 2 || input.back() != ']') {
      return fail("the IPv6 address \"" + std::string(input) + "\" lacks its closing bracket");
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(std::move(address.error()));
    // The address is written in its shortest form, so "[0:0::1]" becomes "[::1]".
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);

  // Percent-decoding comes first, then ill-formed UTF-8 is replaced, then the name is mapped:
  // "EX%41mple.com" becomes "example.com".
  auto ascii = domain_to_ascii(scalar_text(percent_decode(input)));
  if (!ascii) return ascii;
  // A name whose characters all map to nothing ends here.
  if (ascii->empty()) return fail("the host \"" + std::string(input) + "\" is empty once mapped");
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return fail("the host \"" + std::string(input) + "\" contains a forbidden character");
    }
  }
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return fail(std::move(address.error()));
    return serialize_ipv4(*address);
  }
  return ascii;
}

// ---- Paths -------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view text) {
  // "C:" or "C|"; the '|' form is turned into ':' when it becomes the first segment of a file
  // path.
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Percent-encoded dots count, in either case: "%2E" is "." and "%2e%2E" is "..".
bool is_single_dot_segment(std::string_view segment) {
  return segment == "." || ascii_iequals(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
         ascii_iequals(segment, "%2e%2e");
}

// Leading and trailing C0 controls and spaces go, tabs and newlines go everywhere: they come
// from copying URLs out of text and never belong to one.
std::string prepare_input(std::string_view input) {
  // Bytes up to 0x20, the C0 controls and space, go only at the two ends; inner spaces stay and
  // are encoded later by the state that reads them.
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string kept;
  kept.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') kept += c;
  }
  // From here on the parser sees only well-formed UTF-8.
  return scalar_text(kept);
}

}  // namespace

// ---- Parser ------------------------------------------------------------------------------

class UrlParser {
 public:
  // base may be null; when it is not, it is read during run and must stay valid until run returns.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  Result<Url> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
    RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port,
    File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // Any index before the start or past the end reads as kEof; states set pointer_ to -1 to start
  // over, and the loop's increment brings it back to 0.
  int at(std::ptrdiff_t index) const {
    if (index < 0 || index >= size()) return kEof;
    return static_cast<unsigned char>(input_[static_cast<std::size_t>(index)]);
  }
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(input_.size()); }
  // What follows the current code point.
  std::string_view remaining() const {
    // Empty when the pointer is on the last byte or beyond it.
    if (pointer_ + 1 >= size()) return {};
    return std::string_view(input_).substr(static_cast<std::size_t>(pointer_ + 1));
  }
  // The current code point and what follows it.
  std::string_view from_pointer() const {
    if (pointer_ < 0 || pointer_ >= size()) return {};
    return std::string_view(input_).substr(static_cast<std::size_t>(pointer_));
  }
  // Follows url_.scheme_, which is empty until a scheme is read, so the answer can change once the
  // Scheme state sets it.
  bool special() const { return is_special_scheme(url_.scheme_); }
  bool base_is_file() const { return base_ != nullptr && base_->scheme_ == "file"; }
  void shorten_path();

  std::string input_;
  const Url* base_;
  Url url_;
  // Signed so it can step to -1 before the first byte.
  std::ptrdiff_t pointer_ = 0;
};

void UrlParser::shorten_path() {
  auto& segments = url_.segments_;
  // A drive letter is the root of a file URL, and ".." does not climb above a root.
  if (url_.scheme_ == "file" && segments.size() == 1 &&
      is_normalized_windows_drive_letter(segments[0])) {
    return;
  }
  if (!segments.empty()) segments.pop_back();
}

Result<Url> UrlParser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  // at_sign_seen: an '@' has already ended a stretch of credentials; inside_brackets: an open '['
  // makes colons part of the host; password_token_seen: the first ':' of the credentials has been
  // passed.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  Url& url = url_;

  // Each round handles the byte at pointer_; a state that wants the next state to see the same
  // byte steps pointer_ back one, since the increment at the bottom moves it forward again.
  for (;;) {
    const int c = at(pointer_);
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --pointer_;
        }
        break;

      case State::Scheme:
        if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base_ != nullptr && base_->scheme_ == url.scheme_) {
            // A special scheme matching the base's allows relative text after the colon:
            // "http:foo" against an http base resolves like "foo".
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining().substr(0, 1) == "/") {
            // A non-special scheme followed by '/': the slash is skipped, and a second '/' then
            // starts an authority while anything else starts a path.
            state = State::PathOrAuthority;
            ++pointer_;
          } else {
            // Anything else after a non-special scheme is an opaque path, as in "mailto:x".
            url.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as a relative reference.
          buffer.clear();
          state = State::NoScheme;
          // Reaching the end or any other byte means there was no scheme, as in "path/x";
          // restarting at -1 reads from the first byte again.
          pointer_ = -1;
        }
        break;

      case State::NoScheme:
        if (base_ == nullptr) {
          return fail("\"" + input_ + "\" is relative and there is no base URL");
        }
        // Against a base with an opaque path only a fragment resolves: "#x" against "mailto:a"
        // gives "mailto:a#x".
        if (base_->opaque_path_) {
          if (c != '#') {
            return fail("\"" + input_ + "\" cannot be resolved against \"" + base_->href_ +
                        "\", which has an opaque path");
          }
          url.scheme_ = base_->scheme_;
          url.opaque_path_ = true;
          url.opaque_ = base_->opaque_;
          url.query_ = base_->query_;
          url.fragment_ = "";
          state = State::Fragment;
        } else {
          // The current byte is read again by File or Relative.
          state = base_->scheme_ == "file" ? State::File : State::Relative;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // Two slashes after a matching special scheme start an authority; anything else is
        // resolved against the base.
        if (c == '/' && remaining().substr(0, 1) == "/") {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        // The scheme and later parts come from the base because NoScheme or a matching special
        // scheme led here, both of which need a non-null base.
        url.scheme_ = base_->scheme_;
        if (c == '/' || (special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.username_ = base_->username_;
          url.password_ = base_->password_;
          url.host_ = base_->host_;
          url.port_ = base_->port_;
          url.segments_ = base_->segments_;
          url.query_ = base_->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        // After a special scheme "//" or "\\" starts an authority; for others only "//" does. A
        // single "/" keeps the base's credentials, host and port but none of its path.
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.username_ = base_->username_;
          url.password_ = base_->password_;
          url.host_ = base_->host_;
          url.port_ = base_->port_;
          state = State::Path;
          --pointer_;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining().substr(0, 1) == "/") {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // Only the last '@' ends the credentials; earlier ones belong to them.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char byte : buffer) {
            // Only the first ':' splits username from password; later ones are encoded into the
            // password as "%3A".
            if (byte == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_,
                           static_cast<unsigned char>(byte), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) {
            return fail("\"" + input_ + "\" has credentials but no host");
          }
          // The text since the last '@' is the host and port; read it again in the host state.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          // The step back lands on the last '@', or on the byte before the authority when there is
          // none, so after the increment the Host state starts on the host's first byte; for
          // "//u@h/" the pointer moves from the '/' after "h" to the '@'.
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons between '[' and ']' belong to an IPv6 address.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("\"" + input_ + "\" has a port but no host");
          // A non-special scheme gets an opaque host, kept with its case and its escapes.
          auto host = parse_host(buffer, !special());
          if (!host) return fail(std::move(host.error()));
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          // Steps back so PathStart sees the byte that ended the host.
          --pointer_;
          if (special() && buffer.empty()) return fail("\"" + input_ + "\" has no host");
          auto host = parse_host(buffer, !special());
          if (!host) return fail(std::move(host.error()));
          url.host_ = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checked after every digit, so the value stays below 655360 and a long run of
              // digits fails early.
              if (port > 65535) return fail("the port of \"" + input_ + "\" is above 65535");
            }
            const auto fallback = default_port(url.scheme_);
            if (fallback && *fallback == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --pointer_;
        } else {
          return fail("the port of \"" + input_ + "\" is not a number");
        }
        break;

      case State::File:
        url.scheme_ = "file";
        // Starts from an empty host; a file base may replace it below.
        url.host_ = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_is_file()) {
          // No slash against a file base: "?q" and "#f" keep the base's path, and other text
          // resolves next to the base's last segment.
          url.host_ = base_->host_;
          url.segments_ = base_->segments_;
          url.query_ = base_->query_;
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // "C:/x" against a file URL names another drive rather than a sibling file.
            if (starts_with_windows_drive_letter(from_pointer())) {
              url.segments_.clear();
            } else {
              shorten_path();
            }
            state = State::Path;
            --pointer_;
          }
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_is_file()) {
            // "file:/x" against a file base keeps the base's host.
            url.host_ = base_->host_;
            // "/x" stays on the base URL's drive.
            if (!starts_with_windows_drive_letter(from_pointer()) && !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0])) {
              url.segments_.push_back(base_->segments_[0]);
            }
          }
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          // The buffer is kept, and the Path state, reading the same terminator, pushes it as the
          // first segment with '|' turned into ':'.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/" means a drive, not a host; the buffer becomes the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_ = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return fail(std::move(host.error()));
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        // Special URLs get a path in every case; one leading '/' or '\' is consumed as its start.
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --pointer_;
        }
        break;

      case State::Path: {
        // '\' separates segments only for special schemes; elsewhere it stays part of the segment.
        const bool slash = c == '/' || (special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // ".." pops the previous segment; at the end of the path it also leaves an empty last
          // segment, so "/a/b/.." gives "/a/" while "/a/b/../c" gives "/a/c".
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            if (!slash) url.segments_.emplace_back();
          } else if (is_single_dot_segment(buffer)) {
            // Likewise "/a/." gives "/a/", while "." in the middle of a path leaves nothing.
            if (!slash) url.segments_.emplace_back();
          } else {
            if (url.scheme_ == "file" && url.segments_.empty() && is_windows_drive_letter(buffer)) {
              // Turns "C|" into "C:" when it is the first segment of a file path.
              buffer[1] = ':';
            }
            url.segments_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
          }
        } else {
          // Other bytes are encoded with the Path set, so a space becomes "%20".
          append_encoded(buffer, c, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before '?' or '#' would be lost if the query or fragment were later
          // removed and the text parsed again, so it is written as "%20".
          const std::string_view rest = remaining();
          url.opaque_ += !rest.empty() && (rest[0] == '?' || rest[0] == '#') ? "%20" : " ";
        } else if (c != kEof) {
          // Only controls and non-ASCII bytes are encoded in an opaque path.
          append_encoded(url.opaque_, c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          url.fragment_ = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Special schemes also encode the apostrophe, as "%27".
          append_encoded(*url.query_, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) append_encoded(*url.fragment_, c, EncodeSet::Fragment);
        break;
    }
    // Stops right after the round that saw kEof, unless that round stepped pointer_ back, in which
    // case the next state sees the end as well.
    if (pointer_ >= size()) break;
    ++pointer_;
  }
  url.refresh_href();
  return std::move(url);
}

// ---- Url ---------------------------------------------------------------------------------

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Cleans the input first, so the parser sees no tabs or newlines and only well-formed UTF-8;
  // base may be null.
  return UrlParser(prepare_input(input), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// 0 when no port is set and the scheme has no default, as for file and non-special schemes.
std::uint16_t Url::port_or_default() const {
  if (port_) return *port_;
  return default_port(scheme_).value_or(0);
}

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const std::string& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::origin_text() const {
  if (scheme_ == "blob") {
    // A blob: URL made by a page belongs to the page's origin, which its path names.
    const auto inner = Url::parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin_text();
    }
    return "null";
  }
  // Non-special, file and hostless URLs give "null"; a port appears only when it differs from the
  // default, since the parser drops default ports.
  if (!is_special() || scheme_ == "file" || !host_) return "null";
  std::string out = scheme_ + "://" + *host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

void Url::set_query(std::optional<std::string_view> query) {
  // An absent query removes the '?' from href_, while an empty string keeps a bare '?'.
  if (!query) {
    query_.reset();
  } else {
    std::string encoded;
    // '%' is in neither query set, so escapes already in the text survive, and '#' becomes "%23"
    // so it cannot start a fragment.
    append_encoded(encoded, scalar_text(*query),
                   is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    query_ = std::move(encoded);
  }
  refresh_href();
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
  } else {
    std::string encoded;
    // As with the query, '%' escapes survive; a '#' in the fragment is kept as it is.
    append_encoded(encoded, scalar_text(*fragment), EncodeSet::Fragment);
    fragment_ = std::move(encoded);
  }
  refresh_href();
}

void Url::refresh_href() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without it "web+demo:/.//not-a-host" would read back with "not-a-host" as its host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

// ---- Forms -------------------------------------------------------------------------------

std::string form_urlencode(std::string_view text) {
  // Space becomes '+' and only ASCII letters, digits and "*-._" stay as they are: "a b&c" gives
  // "a+b%26c". Ill-formed UTF-8 is replaced first.
  std::string out;
  for (char c : scalar_text(text)) {
    if (c == ' ') {
      out += '+';
    } else {
      append_encoded(out, static_cast<unsigned char>(c), EncodeSet::Form);
    }
  }
  return out;
}

std::string serialize_form_pairs(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Pairs are joined with '&' and each has an '=', so the pair ("a", "") gives "a=".
    if (!out.empty()) out += '&';
    out += form_urlencode(name);
    out += '=';
    out += form_urlencode(value);
  }
  return out;
}

FormPairs parse_form_pairs(std::string_view query) {
  const auto decode = [](std::string_view text) {
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to a literal '+'.
    std::string spaced(text);
    for (char& c : spaced) {
      if (c == '+') c = ' ';
    }
    return scalar_text(percent_decode(spaced));
  };
  FormPairs pairs;
  for (std::string_view field : split(query, '&')) {
    // Empty fields are skipped, as in "a=1&&b=2"; the first '=' splits, so "a=b=c" gives name "a"
    // and value "b=c", and a field without '=' gets an empty value.
    if (field.empty()) continue;
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(decode(field), "");
    } else {
      pairs.emplace_back(decode(field.substr(0, equals)), decode(field.substr(equals + 1)));
    }
  }
  return pairs;
}

FormPairs query_pairs(const Url& url) {
  // An absent query gives no pairs.
  if (!url.query()) return {};
  return parse_form_pairs(*url.query());
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  // The existing query text is kept as it stands; set_query re-encodes the whole, but '%' escapes
  // and the '+' written by form_urlencode are in neither query set and pass through unchanged.
  std::string query = url.query().value_or("");
  if (!query.empty()) query += '&';
  query += form_urlencode(name);
  query += '=';
  query += form_urlencode(value);
  url.set_query(query);
}

void set_query_pairs(Url& url, const FormPairs& pairs) {
  const std::string query = serialize_form_pairs(pairs);
  // No pairs removes the query and its '?' rather than leaving a bare '?'.
  if (query.empty()) {
    url.set_query(std::nullopt);
  } else {
    url.set_query(query);
  }
}

}  // namespace quenlark
