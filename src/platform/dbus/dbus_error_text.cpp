/*
 * Turns a GError from a bus call into one line of text. The D-Bus error name comes from the remote
 * error when there is one, otherwise from encoding a D-Bus-domain error, otherwise from a fixed
 * mapping of GIO errors. The message is stripped of its remote-error prefix and trailing
 * whitespace.
 */
#include "platform/dbus/dbus_error_text.h"

#include <memory>

namespace quenlark::platform::dbus {
namespace {

std::string error_name(const GError* error) {
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    std::string name(remote);
    g_free(remote);
    return name;
  }
  if (error->domain == G_DBUS_ERROR) {
    gchar* encoded = g_dbus_error_encode_gerror(error);
    std::string name(encoded);
    g_free(encoded);
    return name;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return "org.freedesktop.DBus.Error.Timeout";
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return "org.freedesktop.DBus.Error.Disconnected";
  return "org.freedesktop.DBus.Error.Failed";
}

std::string error_message(const GError* error) {
  // The input is const and stripping edits the error in place, so a copy is stripped instead.
  std::unique_ptr<GError, decltype(&g_error_free)> copy(g_error_copy(error), g_error_free);
  g_dbus_error_strip_remote_error(copy.get());
  std::string message = copy->message != nullptr ? copy->message : "";
  while (!message.empty() && g_ascii_isspace(message.back())) message.pop_back();
  return message;
}

}  // namespace

std::string media_error_text(const GError* error) {
  if (error == nullptr) return "org.freedesktop.DBus.Error.Failed";
  const std::string name = error_name(error);
  const std::string message = error_message(error);
  // For example, the message "No such object" with the name "org.freedesktop.DBus.Error.Failed"
  // gives "No such object (org.freedesktop.DBus.Error.Failed)".
  return message.empty() ? name : message + " (" + name + ")";
}

}  // namespace quenlark::platform::dbus
