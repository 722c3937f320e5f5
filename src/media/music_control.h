#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "platform/media_session.h"

namespace quenlark {

inline constexpr const char* no_music_session_text = "No music session is active.";
inline constexpr const char* unsupported_music_action_text = "Unsupported music control action.";

// Sends one of "play", "pause", "next", "previous" or "seek" (to `position_ms`, the start when
// none) to the current player. False when the player says it cannot do that now.
Result<bool> control_media_session(platform::MediaSession& media, std::string_view action,
                                   std::optional<std::uint64_t> position_ms);

}  // namespace quenlark
