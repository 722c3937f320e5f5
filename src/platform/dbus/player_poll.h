#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/dbus/bus_calls.h"

namespace quenlark::platform::dbus {

// The current player and what it answered while it was chosen.
struct ChosenPlayer {
  std::string name;
  // Its player properties, or the error of its refusal or of its silence.
  Result<Variant> properties = fail("");
  // The app it names; none when it was not asked, or gave no answer in time.
  std::optional<std::string> app_id;
};

// Asks each of `players` (one at least, in name order) for its state, and when `with_app_id`
// for the app it names too, every question at once, and chooses the current player: the first
// playing, else the first paused, else the first that answered at all. A player that did not
// answer by `own_time_end` ranks below every player that did; when none did, the first to
// answer by `command_deadline` is chosen however late, and when none answers even then, the
// first player is, with its silence. The chosen player's app is waited for until the same
// deadline: the questions a reading needs share one bound, so a player that answers each of
// them within it is read as a fast one is.
ChosenPlayer choose_player(const Connection& bus, const std::vector<std::string>& players, bool with_app_id,
                           Clock::time_point own_time_end, Clock::time_point command_deadline);

}  // namespace quenlark::platform::dbus
