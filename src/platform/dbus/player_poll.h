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
// playing, else the first paused, else the first that answered at all, else the first player,
// with its silence. "First" is in name order, and an answer counts whenever it comes before
// `command_deadline`: how soon a player answers never decides, so every command of a moment
// (a reading, a request, a claim) chooses the same player. The wait ends once no player still
// silent could rank above the best answer heard, and at `command_deadline` at the latest; a
// player silent by then ranks last. The chosen player's app is waited for until the same
// deadline: the questions a reading needs share one bound, so a player that answers each of
// them within it is read as a fast one is.
ChosenPlayer choose_player(const Connection& bus, const std::vector<std::string>& players, bool with_app_id,
                           Clock::time_point command_deadline);

}  // namespace quenlark::platform::dbus
