#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quenlark {

// A web view watched for crashes and stalls.
struct RendererRegistration {};

struct RendererRegistry {
  std::map<std::string, RendererRegistration> registrations;
  // Saturates at its maximum rather than wrapping.
  std::uint64_t renderer_generation = 0;
};

}  // namespace quenlark
