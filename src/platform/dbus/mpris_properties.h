#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/dbus/bus_calls.h"
#include "platform/media_session.h"

namespace quenlark::platform::dbus {

// What a player sent is read only where it has the type the interface gives it (and the few
// other types players are known to use); anything else reads as missing. Any program on the bus
// may take a player's name, so nothing it sends reaches a GLib call that would complain of it.

// The properties of the player interface as a `GetAll` answered them: a dictionary of type
// a{sv}, or null when the answer was of another type.
Variant properties_of_reply(GVariant* reply);

// The reading of `properties` (the dictionary above, or null), all but the app id.
PlayerReading reading_of(GVariant* properties);

std::optional<PlayerStatus> playback_status_of(GVariant* properties);
PlayerControls controls_of(GVariant* properties);

// The current track's id when it is a valid object path; seeking needs it.
std::optional<std::string> track_id_of(GVariant* properties);

// The text of a property read on its own (the value inside a `Get` answer).
std::optional<std::string> text_value_of(GVariant* value);

}  // namespace quenlark::platform::dbus
