#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/asset_table.h"

namespace quenlark {

// What a served page adds to the configured content security policy.
struct PolicyAdditions {
  std::span<const CspHashSource> hashes;   // script hashes to script-src, style hashes to style-src
  std::optional<std::string> script_nonce; // only when the page carries the script placeholder
  std::optional<std::string> style_nonce;  // only when the page carries the style placeholder
  std::span<const std::string> frame_sources;
};

// The policy with the additions in place. A directive the policy lacks starts from the sources
// of `default-src`, so adding to it never widens what the page could already load; a lone
// 'none' gives way to the added sources.
std::string complete_policy(std::string_view policy, const PolicyAdditions& additions);

}  // namespace quenlark
