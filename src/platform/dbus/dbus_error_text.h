#pragma once

#include <gio/gio.h>

#include <string>

namespace quenlark::platform::dbus {

// A failed bus call as the pages see it: the error's message, a blank and the D-Bus error name
// in parentheses; the name alone when there is no message. Failures that never reached the
// bus carry the nearest standard name: a call that ran out of time
// "org.freedesktop.DBus.Error.Timeout", a lost connection "org.freedesktop.DBus.Error.Disconnected",
// anything else "org.freedesktop.DBus.Error.Failed".
std::string media_error_text(const GError* error);

}  // namespace quenlark::platform::dbus
