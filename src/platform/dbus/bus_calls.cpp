/*
 * Wraps GIO's D-Bus connection and method calls so that each one waits no longer than a deadline
 * the caller gives. `connect` looks up the session bus address when none is configured. It then
 * starts an asynchronous connection on a `PrivateContext` and runs that context until the callback
 * reports, while a timer on the same context cancels the attempt at the deadline. `call` uses
 * GIO's synchronous call with the remaining milliseconds as its timeout. Every failure becomes
 * text through `media_error_text`, and `is_timeout` recognises both local and bus-reported
 * timeouts.
 */
#include "platform/dbus/bus_calls.h"

#include <algorithm>
#include <limits>

#include "platform/dbus/dbus_error_text.h"

namespace quenlark::platform::dbus {
namespace {

struct ConnectionDeleter {
  void operator()(GDBusConnection* bus) const {
    // Closing first ends the connection when this holder lets go; unreffing alone would only drop
    // one reference.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
};

}  // namespace

// Pushing makes asynchronous GIO work started on this thread dispatch on `context_`. The
// destructor pops it, so instances must end on the same thread in reverse order of creation.
PrivateContext::PrivateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

PrivateContext::~PrivateContext() {
  g_main_context_pop_thread_default(context_);
  g_main_context_unref(context_);
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline, say -20 ms, becomes 1 rather than a value GIO might read as "use your
  // default timeout".
  return static_cast<int>(std::clamp<long long>(left, 1, std::numeric_limits<int>::max()));
}

// The synchronous constructor waits without a limit, so the connection is made on a private
// context that a timer can cancel.
Result<Connection> connect(const std::string& configured_address, Clock::time_point deadline) {
  GError* raw_error = nullptr;
  std::string address = configured_address;
  if (address.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    // `Error` takes ownership of `raw_error` so it is freed after the text is built.
    if (found == nullptr) return fail(media_error_text(Error(raw_error).get()));
    address = found;
    g_free(found);
  }

  struct Pending {
    GDBusConnection* bus = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  {
    // The context, timer and cancellable live only for this block, and the timer is destroyed
    // before the cancellable it points to is released.
    PrivateContext context;
    GCancellable* cancellable = g_cancellable_new();
    g_dbus_connection_new_for_address(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* pending = static_cast<Pending*>(data);
          pending->bus = g_dbus_connection_new_for_address_finish(result, &pending->error);
          pending->done = true;
        },
        &pending);
    // When the timer fires it cancels the attempt, and the connect callback still runs with a
    // cancelled error, so `done` is always set.
    GSource* timer = g_timeout_source_new(static_cast<guint>(remaining_ms(deadline)));
    g_source_set_callback(timer, [](gpointer data) -> gboolean {
      g_cancellable_cancel(static_cast<GCancellable*>(data));
      return G_SOURCE_REMOVE;
    }, cancellable, nullptr);
    g_source_attach(timer, context.get());
    context.run_until([&] { return pending.done; });
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
  }

  if (pending.bus == nullptr) {
    Error error(pending.error);
    // Cancellation here can only come from the timer, so it is reported as a timeout.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      Error timed_out(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "The session bus did not answer in time"));
      return fail(media_error_text(timed_out.get()));
    }
    return fail(media_error_text(error.get()));
  }
  return Connection(pending.bus, ConnectionDeleter{});
}

Result<Variant> call(const Connection& bus, const std::string& name, const char* path, const char* interface,
                     const char* method, GVariant* parameters, const GVariantType* reply_type,
                     Clock::time_point deadline) {
  GError* raw_error = nullptr;
  // `NO_AUTO_START` keeps the bus from launching a service that is not running; a null
  // `reply_type` accepts any reply.
  GVariant* reply = g_dbus_connection_call_sync(bus.get(), name.c_str(), path, interface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, remaining_ms(deadline),
                                                nullptr, &raw_error);
  if (reply == nullptr) return fail(media_error_text(Error(raw_error).get()));
  return Variant(reply);
}

bool is_timeout(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return true;
  gchar* remote = g_dbus_error_get_remote_error(error);
  // The bus itself can report a timeout under this remote error name.
  const bool timed_out = g_strcmp0(remote, "org.freedesktop.DBus.Error.Timeout") == 0;
  g_free(remote);
  return timed_out;
}

}  // namespace quenlark::platform::dbus
