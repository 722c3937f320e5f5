#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/posix/process_containment.h"

namespace quenlark::fake {

// Where the tests contain children: as the host does, with the reaper this build made.
inline platform::ContainmentPlace containment_place(std::optional<std::filesystem::path> cgroup_parent = std::nullopt) {
  return platform::ContainmentPlace{std::move(cgroup_parent), QUENLARK_JOB_REAPER};
}

}  // namespace quenlark::fake
