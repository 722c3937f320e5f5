#pragma once

#include <string>
#include <string_view>

#include "context/semver.h"

namespace quenlark {

inline constexpr std::string_view product_name = "Quenlark";
inline constexpr std::string_view product_version_text = "0.2.0-preview.31";

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Panics when the compiled-in version does not parse.
ProductInfo make_product_info();

}  // namespace quenlark
