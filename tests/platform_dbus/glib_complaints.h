#pragma once

// Every warning and critical that GLib logs while a test runs. GLib's precondition checks log a
// critical and go on, and end the program under G_DEBUG=fatal-criticals; a test that holds this
// sees each one instead.
#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace quenlark::test {

class GLibComplaints {
 public:
  GLibComplaints() { g_log_set_default_handler(&hear, this); }
  ~GLibComplaints() { g_log_set_default_handler(g_log_default_handler, nullptr); }
  GLibComplaints(const GLibComplaints&) = delete;
  GLibComplaints& operator=(const GLibComplaints&) = delete;

  std::vector<std::string> heard() const {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  static void hear(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0) return;
    auto* self = static_cast<GLibComplaints*>(data);
    std::lock_guard lock(self->mutex_);
    self->heard_.push_back(std::string(domain != nullptr ? domain : "") + ": " + (message != nullptr ? message : ""));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> heard_;
};

}  // namespace quenlark::test
