/*
 * An in-memory media session for tests. current_player() counts each lookup, then returns the
 * configured failure, no player, or a Player that refers back to the session. That Player reads
 * the session's reading when read() is called, not when it was looked up, so set_player() changes
 * what existing players report.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_session.h"

namespace quenlark::fake {

// A media session held in memory: one player or none, counting how often it is read.
class FakeMediaSession final : public platform::MediaSession {
 public:
  Result<std::unique_ptr<platform::MediaPlayer>> current_player(platform::PlayerUse) override {
    std::lock_guard lock(mutex_);
    // The lookup is counted before the failure check, so failing lookups are counted too.
    ++lookups_;
    // A configured failure takes precedence over any reading.
    if (failure_) return fail(*failure_);
    // Success with an empty pointer: the session has no player.
    if (!reading_) return std::unique_ptr<platform::MediaPlayer>();
    return std::unique_ptr<platform::MediaPlayer>(std::make_unique<Player>(*this));
  }

  void set_player(std::optional<platform::PlayerReading> reading) {
    std::lock_guard lock(mutex_);
    reading_ = std::move(reading);
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  class Player final : public platform::MediaPlayer {
   public:
    // Holds the session by reference, so it must not outlive the session.
    explicit Player(FakeMediaSession& session) : session_(session) {}
    Result<platform::PlayerReading> read() override {
      std::lock_guard lock(session_.mutex_);
      return *session_.reading_;
    }
    // Always reports success and ignores the action and its argument.
    Result<bool> send(platform::PlayerAction, std::int64_t) override { return true; }

   private:
    FakeMediaSession& session_;
  };

  mutable std::mutex mutex_;
  std::optional<platform::PlayerReading> reading_;
  std::optional<std::string> failure_;
  int lookups_ = 0;
};

}  // namespace quenlark::fake
