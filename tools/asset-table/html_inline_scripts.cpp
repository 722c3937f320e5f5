/*
 * Scans HTML text for script elements and collects the body text of each one that has no src
 * attribute. A "<!--" comment that starts before the next script tag is skipped whole. The start
 * tag's attributes are read with quoted values stepped over, so a ">" inside quotes does not end
 * the tag. The body runs to the next case-insensitive "</script". An unclosed comment, tag or
 * element stops the scan, and the scripts found so far are returned.
 */
#include "html_inline_scripts.h"

#include <cctype>

namespace quenlark::tools {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the text is lowered, so `needle` must already be lowercase to match.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < needle.size() && lower(text[at + i]) == needle[i]) ++i;
    if (i == needle.size()) return at;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct StartTag {
  bool has_src = false;
  std::size_t end = std::string_view::npos;  // just past '>'
};

// Reads the attributes of a start tag beginning at `at` (just past the element name).
StartTag read_start_tag(std::string_view html, std::size_t at) {
  StartTag tag;
  while (at < html.size()) {
    char c = html[at];
    if (c == '>') {
      tag.end = at + 1;
      return tag;
    }
    if (is_space(c) || c == '/') {
      ++at;
      continue;
    }
    std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' &&
           html[at] != '/')
      ++at;
    std::string name;
    for (char n : html.substr(name_start, at - name_start)) name += lower(n);
    if (name == "src") tag.has_src = true;
    while (at < html.size() && is_space(html[at])) ++at;
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && is_space(html[at])) ++at;
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        std::size_t close = html.find(html[at], at + 1);
        // A value with no closing quote runs to the end of the text, which leaves the tag without
        // an end and stops the scan.
        at = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') ++at;
      }
    }
  }
  return tag;
}

}  // namespace

std::vector<std::string> inline_script_texts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while (at < html.size()) {
    std::size_t comment = html.find("<!--", at);
    std::size_t open = find_ignoring_case(html, "<script", at);
    if (open == std::string_view::npos) break;
    // A comment matters only when it starts before the next script tag, and scanning resumes past
    // its "-->".
    if (comment != std::string_view::npos && comment < open) {
      std::size_t close = html.find("-->", comment + 4);
      if (close == std::string_view::npos) break;
      at = close + 3;
      continue;
    }
    // 7 is the length of "<script".
    std::size_t after_name = open + 7;
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      at = after_name;  // <scripty> or similar: not a script element
      continue;
    }
    StartTag tag = read_start_tag(html, after_name);
    // With no closing ">", nothing after this point can be a complete element.
    if (tag.end == std::string_view::npos) break;
    std::size_t close = find_ignoring_case(html, "</script", tag.end);
    if (close == std::string_view::npos) break;
    if (!tag.has_src) scripts.emplace_back(html.substr(tag.end, close - tag.end));
    // 8 is the length of "</script"; the rest of the end tag is scanned as ordinary text.
    at = close + 8;
  }
  return scripts;
}

}  // namespace quenlark::tools
