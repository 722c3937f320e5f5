/*
 * Completes a content-security-policy text. It parses the text into directives, adds the hash,
 * nonce and frame sources to them, and writes the text back. parse_policy splits on ';' and
 * whitespace, add_source finds or creates a directive and adds a source once, and join rebuilds
 * the text with "; " between directives. The output therefore has uniform spacing whatever spacing
 * the input had. Directive names are compared case-sensitively, so "Script-Src" is not the same
 * directive as "script-src".
 */
#include "context/bundled_policy.h"

#include <vector>

namespace quenlark {
namespace {

// The name is the first word of a segment and the sources are the remaining words, kept in policy
// order.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    // Runs of these five whitespace characters separate words and never produce an empty word.
    std::size_t start = text.find_first_not_of(" \t\n\r\f", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\r\f", start);
    if (end == std::string_view::npos) end = text.size();
    words.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t at = 0;
  // Using `<=` lets the last segment, after the final ';', be read. Empty segments from ";;" or a
  // trailing ';' add nothing. For example, "default-src 'self'; img-src *" gives two directives.
  while (at <= policy.size()) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::vector<std::string> words = split_words(policy.substr(at, end - at));
    if (!words.empty()) {
      Directive directive{words.front(), {words.begin() + 1, words.end()}};
      directives.push_back(std::move(directive));
    }
    // After the last segment, end is the policy size, so this steps past it and ends the loop.
    at = end + 1;
  }
  return directives;
}

// Only the first directive with a given name is found. A new directive copies the sources of the
// last default-src, or starts empty. For example, adding a hash to "default-src 'self'" creates
// "script-src 'self' <hash>" at the end.
Directive& directive_named(std::vector<Directive>& directives, std::string_view name) {
  for (Directive& directive : directives)
    if (directive.name == name) return directive;
  std::vector<std::string> fallback;
  for (const Directive& directive : directives)
    if (directive.name == "default-src") fallback = directive.sources;
  directives.push_back({std::string(name), std::move(fallback)});
  return directives.back();
}

void add_source(std::vector<Directive>& directives, std::string_view name, std::string source) {
  Directive& directive = directive_named(directives, name);
  // Only a lone 'none' is cleared, because it would contradict the added source; 'none' next to
  // other sources stays.
  if (directive.sources.size() == 1 && directive.sources.front() == "'none'") directive.sources.clear();
  // A source already present is not added again, so a hash that appears both globally and for the
  // page is written once.
  for (const std::string& existing : directive.sources)
    if (existing == source) return;
  directive.sources.push_back(std::move(source));
}

std::string join(const std::vector<Directive>& directives) {
  std::string out;
  for (const Directive& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const std::string& source : directive.sources) out += " " + source;
  }
  return out;
}

}  // namespace

// Sources are added in a fixed order: hashes, then the script nonce, the style nonce and the frame
// sources. New directives are appended after the parsed ones in the order they are first needed.
std::string complete_policy(std::string_view policy, const PolicyAdditions& additions) {
  std::vector<Directive> directives = parse_policy(policy);
  for (const CspHashSource& hash : additions.hashes)
    add_source(directives, hash.kind == CspHashSource::Kind::script ? "script-src" : "style-src",
               std::string(hash.source));
  if (additions.script_nonce) add_source(directives, "script-src", "'nonce-" + *additions.script_nonce + "'");
  if (additions.style_nonce) add_source(directives, "style-src", "'nonce-" + *additions.style_nonce + "'");
  for (const std::string& origin : additions.frame_sources) add_source(directives, "frame-src", origin);
  return join(directives);
}

}  // namespace quenlark
