// URL patterns: a compiled pattern compiles again from its own text and matches URLs without
// fault.
#include "context/url_pattern.h"
#include "fuzz_support.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [pattern_text, url_text] = fuzz::split_first_line(fuzz::as_text(data, size));
  const auto pattern = UrlPattern::compile(pattern_text);
  if (!pattern) return 0;
  fuzz::require(UrlPattern::compile(pattern->text()).has_value(), "a pattern's own text compiles");
  (void)pattern->matches(url_text);
  if (auto url = Url::parse(url_text))
    fuzz::require(pattern->matches(*url) == pattern->matches(url->href()),
                  "a URL and its serialisation match alike");
  return 0;
}
