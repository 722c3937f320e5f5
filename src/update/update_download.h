#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/guarded.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/window_system.h"
#include "update/update_client.h"

namespace quenlark {

class App;
struct Timings;

inline constexpr std::string_view update_progress_event = "quenlark-update-progress";

inline constexpr const char* kDownloadAlreadyRunning = "An update download is already running.";
inline constexpr const char* kDownloadCancelled = "Update download cancelled.";
inline constexpr const char* kDownloadTooLong = "The update download exceeded its safe time limit.";
inline constexpr const char* kDownloadInactive =
    "The update download stopped because the connection became inactive.";

// The payload of a progress event: the opening {gen, downloading, 0, null}, one per chunk with
// the running count and the announced size, and the closing {gen, installing, 0, null}.
struct UpdateProgress {
  std::uint64_t generation = 0;
  bool installing = false;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// Keys in alphabetical order: downloaded, generation, state, total.
json to_json(const UpdateProgress& progress);

// The one download of the process, held by an install from its claim to its end. Dropping it
// releases the slot unless a later claim has taken a newer generation meanwhile.
class UpdateDownloadClaim {
 public:
  // Claims the slot, takes the next generation, resets the cancel request and tells every page
  // that the download begins; nothing when a download is claimed already.
  static std::optional<UpdateDownloadClaim> claim(App& app);

  UpdateDownloadClaim(UpdateDownloadClaim&& other) noexcept;
  UpdateDownloadClaim& operator=(UpdateDownloadClaim&&) = delete;
  ~UpdateDownloadClaim();

  std::uint64_t generation() const { return generation_; }
  MonotonicInstant download_started() const { return download_started_; }
  // Shared with the chunk callback: the instant the last chunk arrived.
  Guarded<MonotonicInstant>& last_progress() { return *last_progress_; }

 private:
  UpdateDownloadClaim(App& app, std::uint64_t generation, MonotonicInstant now);

  App* app_;
  std::uint64_t generation_;
  MonotonicInstant download_started_;
  std::unique_ptr<Guarded<MonotonicInstant>> last_progress_;
};

void touch_download_progress(Guarded<MonotonicInstant>& last_progress, const Clock& clock);

enum class DownloadTick { go_on, cancelled, too_long, inactive };

// What the watch does at a tick, from the instants it is given; `last_progress` is nothing when
// its lock is poisoned. Tested in this order: cancel, the whole limit, the inactivity limit.
DownloadTick judge_download_tick(std::uint64_t generation, std::uint64_t cancelled_generation,
                                 MonotonicInstant download_started, std::optional<MonotonicInstant> last_progress,
                                 MonotonicInstant now, const Timings& timings);

// Downloads the offered package with a progress event per chunk and "installing" after the last
// byte, while a watch ticks to end it on a cancel, after the whole limit or when no chunk came
// for the inactivity limit. Gives the verified bytes, or the sentence for the page.
Result<Bytes> watch_update_download(App& app, UpdateDownloadClaim& claim, const UpdateClient& client,
                                    const OfferedRelease& release, std::stop_token stop = {});

// The page command: asks the running download to stop at its next tick. True when a download
// was claimed at the time of the call.
Result<bool> cancel_update(App& app, const platform::Window& caller);

}  // namespace quenlark
