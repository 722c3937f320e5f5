/*
 * Opens an address in the desktop's default handler through GIO and turns a failure into an error
 * message.
 */
#include "platform/gtk/gio_url_opener.h"

#include <gio/gio.h>

#include <string>

namespace quenlark::platform::gtk {

Status GioUrlOpener::open(std::string_view url) {
  GError* error = nullptr;
  const std::string address(url);
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return ok();
  // A failure that gives no GError gets a fixed message; the error is freed before returning.
  std::string text = error ? error->message : "no application handles this address";
  g_clear_error(&error);
  return fail("The system could not open the address: " + text);
}

}  // namespace quenlark::platform::gtk
