/*
 * Maps a page's action name onto a platform player action and sends it to the player currently
 * chosen for control. A seek position in milliseconds is turned into the microseconds the player
 * takes. A missing player, an unknown action and a player error each come back as a failure.
 */
#include "media/music_control.h"

#include <limits>

namespace quenlark {
namespace {

// Names must match exactly, case included: "Play" is refused as unsupported.
std::optional<platform::PlayerAction> parse_action(std::string_view action) {
  using platform::PlayerAction;
  if (action == "play") return PlayerAction::play;
  if (action == "pause") return PlayerAction::pause;
  if (action == "next") return PlayerAction::next;
  if (action == "previous") return PlayerAction::previous;
  if (action == "seek") return PlayerAction::seek;
  return std::nullopt;
}

// A position past what the bus can carry lies past the end of any track; the player then
// leaves the position as it is.
std::int64_t microseconds_of(std::uint64_t milliseconds) {
  // The largest count of milliseconds whose microseconds still fit in int64, 9223372036854775.
  // Anything above it is clamped to the int64 maximum instead of overflowing.
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  if (milliseconds > largest) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(milliseconds * 1000);
}

}  // namespace

Result<bool> control_media_session(platform::MediaSession& media, std::string_view action,
                                   std::optional<std::uint64_t> position_ms) {
  auto player = media.current_player(platform::PlayerUse::control);
  if (!player) return fail(player.error());
  // The lookup can succeed with no player; that is reported as no session, not as the lookup's
  // error.
  if (!*player) return fail(no_music_session_text);
  const auto parsed = parse_action(action);
  // The action is parsed after the player lookup, so with no player even an unknown action reports
  // no session.
  if (!parsed) return fail(unsupported_music_action_text);
  // Only seek uses a position, and a seek with none goes to the start. For example, 90000 ms is
  // sent as 90000000 µs.
  const std::int64_t position = *parsed == platform::PlayerAction::seek ? microseconds_of(position_ms.value_or(0)) : 0;
  return (*player)->send(*parsed, position);
}

}  // namespace quenlark
