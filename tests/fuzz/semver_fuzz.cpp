// Semantic versions: an accepted version is written back as the same text, and precedence is
// a total order on what is read.
#include "context/semver.h"
#include "fuzz_support.h"

using namespace quenlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [left_text, right_text] = fuzz::split_first_line(fuzz::as_text(data, size));
  const auto left = parse_semver(left_text);
  if (!left) return 0;
  fuzz::require(semver_text(*left) == left_text, "an accepted version is written as read");
  fuzz::require(compare_precedence(*left, *left) == 0, "a version ranks equal to itself");
  if (auto right = parse_semver(right_text)) {
    const int forward = compare_precedence(*left, *right);
    const int backward = compare_precedence(*right, *left);
    fuzz::require((forward < 0) == (backward > 0) && (forward == 0) == (backward == 0),
                  "precedence is antisymmetric");
  }
  return 0;
}
