#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quenlark {

// A value, or the sentence that tells why there is none.
template <class T>
using Result = tl::expected<T, std::string>;

// An operation that only succeeds or fails.
using Status = Result<void>;

inline tl::unexpected<std::string> fail(std::string sentence) {
  return tl::unexpected<std::string>(std::move(sentence));
}

inline Status ok() { return {}; }

}  // namespace quenlark
