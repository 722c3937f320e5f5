// The URL parser: a serialised URL parses to itself, with and without a base, and the form
// query reader and writer agree.
#include "core/url.h"
#include "fuzz_support.h"

using namespace quenlark;

namespace {

void check_reparse(const Url& url) {
  const auto again = Url::parse(url.href());
  fuzz::require(again.has_value(), "a serialised URL parses");
  fuzz::require(again->href() == url.href(), "a serialised URL parses to itself");
  (void)url.origin_text();
  (void)url.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [first, rest] = fuzz::split_first_line(fuzz::as_text(data, size));
  if (auto url = Url::parse(first)) {
    check_reparse(*url);
    if (auto relative = Url::parse(rest, &*url)) check_reparse(*relative);
    Url changed = *url;
    changed.set_query(rest);
    check_reparse(changed);
    changed.set_fragment(rest);
    check_reparse(changed);
  }
  const FormPairs pairs = parse_form_pairs(rest);
  fuzz::require(parse_form_pairs(serialize_form_pairs(pairs)) == pairs,
                "written form pairs read back as themselves");
  return 0;
}
