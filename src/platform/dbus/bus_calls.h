#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/result.h"

namespace quenlark::platform::dbus {

using Clock = std::chrono::steady_clock;

struct VariantDeleter {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// A connection of one command, closed when its last holder lets go.
using Connection = std::shared_ptr<GDBusConnection>;

// A main context of the calling thread's own, the default for what GIO starts on this thread
// while it lives, so asynchronous calls can be waited for with a limit.
class PrivateContext {
 public:
  PrivateContext();
  ~PrivateContext();
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  // Dispatches what arrives until `done` holds.
  template <class Done>
  void run_until(Done done) {
    while (!done()) g_main_context_iteration(context_, TRUE);
  }
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// Milliseconds left until `deadline`, at least one, so every call carries a limit of its own.
int remaining_ms(Clock::time_point deadline);

// A connection to the message bus at `address` (the session bus when empty), made by `deadline`.
Result<Connection> connect(const std::string& address, Clock::time_point deadline);

// One method call that waits for its reply until `deadline` at the latest.
Result<Variant> call(const Connection& bus, const std::string& name, const char* path, const char* interface,
                     const char* method, GVariant* parameters, const GVariantType* reply_type,
                     Clock::time_point deadline);

// True when the call failed because no reply came in time.
bool is_timeout(const GError* error);

}  // namespace quenlark::platform::dbus
