/*
 * Builds the product description from compiled-in constants, parsing the version text into a
 * SemVer.
 */
#include "context/product_info.h"

#include "core/panic.h"

namespace quenlark {

ProductInfo make_product_info() {
  Result<SemVer> version = parse_semver(product_version_text);
  if (!version) panic(version.error());
  // The authors, description and package name are string literals, so the string_view fields refer
  // to storage that lasts the whole program.
  return ProductInfo{
      .name = std::string(product_name),
      .version = std::move(*version),
      .authors = "Quenlark",
      .description = "The Quenlark desktop workspace for the Fabrin agent",
      .package_name = "quenlark-desktop",
  };
}

}  // namespace quenlark
