/*
 * Runs at most one update download per process and keeps the pages informed. A claim takes the
 * process-wide active flag and a new generation number, and clears any earlier cancel. The watch
 * runs the client's download on its own thread and queues a progress event on the main thread for
 * each chunk. It polls for the outcome once per progress interval and ends the transfer on a stop,
 * a cancel of its generation, the whole time limit or inactivity. cancel_update only records the
 * current generation as cancelled; the watch acts on that at its next tick.
 */
#include "update/update_download.h"

#include <atomic>
#include <limits>
#include <thread>

#include "core/channel.h"
#include "diagnostics/diagnostics_store.h"
#include "shared/app.h"
#include "shared/command_authorization.h"
#include "update/install_error.h"

namespace quenlark {
namespace {

// Emits on the calling thread; the claim uses it for the opening event. The emit result is
// ignored.
void send_progress(App& app, const UpdateProgress& progress) {
  (void)app.windows().emit_all(update_progress_event, to_json(progress));
}

// The transfer never waits for the pages: the event joins the main thread's queue, which sends
// the events in the order they were queued.
void queue_progress(App& app, const UpdateProgress& progress) {
  // The payload is serialized now and captured by value, so the queued task does not depend on
  // `progress` outliving this call.
  platform::WindowSystem& windows = app.windows();
  (void)windows.main_thread().post(
      [&windows, payload = to_json(progress)] { (void)windows.emit_all(update_progress_event, payload); });
}

void record_download_step(App& app, std::string_view status) {
  record_diagnostic_event(app.desktop().diagnostics_store, "update", "download", status, json::object());
}

// A poisoned lock gives nothing, which judge_download_tick treats as inactive, so the download
// ends.
std::optional<MonotonicInstant> read_last_progress(Guarded<MonotonicInstant>& last_progress) {
  auto instant = last_progress.lock();
  if (instant.poisoned()) return std::nullopt;
  return *instant;
}

// go_on never gets here because the caller filters it out, so the default covers only inactive.
std::string tick_text(DownloadTick tick) {
  switch (tick) {
    case DownloadTick::cancelled: return kDownloadCancelled;
    case DownloadTick::too_long: return kDownloadTooLong;
    default: return kDownloadInactive;
  }
}

}  // namespace

json to_json(const UpdateProgress& progress) {
  return json{{"downloaded", progress.downloaded},
              {"generation", progress.generation},
              {"state", progress.installing ? "installing" : "downloading"},
              {"total", progress.total ? json(*progress.total) : json(nullptr)}};
}

// Gives nothing when the active flag is already claimed. The generation is the counter after the
// increment: a counter at 4 gives generation 5. Resetting the cancelled generation keeps a cancel
// aimed at an earlier download from ending this one.
std::optional<UpdateDownloadClaim> UpdateDownloadClaim::claim(App& app) {
  DesktopRuntime& desktop = app.desktop();
  if (!claim_flag(desktop.update_download_active)) return std::nullopt;
  const std::uint64_t generation = desktop.update_generation.fetch_add(1) + 1;
  desktop.cancelled_update_generation.exchange(0);
  UpdateDownloadClaim claimed(app, generation, app.clock().monotonic_now());
  send_progress(app, {.generation = generation});
  return claimed;
}

// last_progress is on the heap so that its address survives a move of the claim, because the chunk
// callback holds a reference to it.
UpdateDownloadClaim::UpdateDownloadClaim(App& app, std::uint64_t generation, MonotonicInstant now)
    : app_(&app),
      generation_(generation),
      download_started_(now),
      last_progress_(std::make_unique<Guarded<MonotonicInstant>>(now)) {}

// A moved-from claim has a null app_, so its destructor releases nothing.
UpdateDownloadClaim::UpdateDownloadClaim(UpdateDownloadClaim&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)),
      generation_(other.generation_),
      download_started_(other.download_started_),
      last_progress_(std::move(other.last_progress_)) {}

UpdateDownloadClaim::~UpdateDownloadClaim() {
  if (app_ == nullptr) return;
  DesktopRuntime& desktop = app_->desktop();
  // An older claim dropped after a newer one began leaves the newer download's flag set.
  if (desktop.update_generation.load() == generation_) desktop.update_download_active.exchange(false);
}

void touch_download_progress(Guarded<MonotonicInstant>& last_progress, const Clock& clock) {
  auto instant = last_progress.lock();
  if (instant.poisoned()) return;
  *instant = clock.monotonic_now();
}

// A cancel wins even past the limits. Both comparisons use >=, so hitting a limit exactly ends the
// download. For example, with an idle limit of 30000 ms, a last chunk at 100000 and now at 131000,
// the idle time is 31000 and the tick is inactive.
DownloadTick judge_download_tick(std::uint64_t generation, std::uint64_t cancelled_generation,
                                 MonotonicInstant download_started, std::optional<MonotonicInstant> last_progress,
                                 MonotonicInstant now, const Timings& timings) {
  if (cancelled_generation == generation) return DownloadTick::cancelled;
  if (elapsed_ms(download_started, now) >= static_cast<std::uint64_t>(timings.update_download_limit.count()))
    return DownloadTick::too_long;
  if (!last_progress ||
      elapsed_ms(*last_progress, now) >= static_cast<std::uint64_t>(timings.update_download_idle.count()))
    return DownloadTick::inactive;
  return DownloadTick::go_on;
}

Result<Bytes> watch_update_download(App& app, UpdateDownloadClaim& claim, const UpdateClient& client,
                                    const OfferedRelease& release, std::stop_token stop) {
  const std::uint64_t generation = claim.generation();
  // Once the watch has ended the download, a piece still in flight tells the pages nothing.
  std::atomic<bool> ended{false};
  std::uint64_t downloaded = 0;
  const DownloadObserver observer{
      .on_chunk =
          [&](std::size_t length, std::optional<std::uint64_t> announced) {
            touch_download_progress(claim.last_progress(), app.clock());
            // The count stops at the uint64 maximum instead of wrapping.
            const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
            downloaded += std::min<std::uint64_t>(length, room);
            // Once the watch has set `ended`, chunks still arriving before the join queue no more
            // events.
            if (!ended) queue_progress(app, {.generation = generation, .downloaded = downloaded, .total = announced});
          },
      .on_finish =
          [&] {
            if (!ended) queue_progress(app, {.generation = generation, .installing = true});
          }};

  Channel<UpdaterResult<Bytes>> outcome;
  // The download gets the jthread's own stop token, so request_stop cancels the transfer. Leaving
  // the function stops and joins the thread before the captured locals go away.
  std::jthread download([&](std::stop_token download_stop) {
    outcome.send(client.download(release, observer, download_stop));
  });
  // `ended` is set before the stop, and the join comes before the return, because the observer
  // refers to this frame's locals.
  const auto end_download = [&](std::string text) -> Result<Bytes> {
    ended = true;
    download.request_stop();
    download.join();
    return fail(std::move(text));
  };

  for (;;) {
    // A received value is the download's final outcome. Otherwise the status tells whether the
    // caller stopped or the interval simply ran out.
    auto received = outcome.receive_for(app.timings().update_progress_interval, stop);
    if (received) {
      if (!*received.value) return fail(install_error_text(received.value->error()));
      return *std::move(*received.value);
    }
    if (received.status == ReceiveStatus::stopped) return end_download(kDownloadCancelled);
    // The cancelled generation is read afresh at every tick, so a cancel takes effect within one
    // progress interval.
    const DownloadTick tick = judge_download_tick(
        generation, app.desktop().cancelled_update_generation.load(), claim.download_started(),
        read_last_progress(claim.last_progress()), app.clock().monotonic_now(), app.timings());
    if (tick != DownloadTick::go_on) return end_download(tick_text(tick));
  }
}

// True only when a download is claimed at the time of the call. Stopping happens later, when the
// watch's tick sees the recorded generation.
Result<bool> cancel_update(App& app, const platform::Window& caller) {
  if (auto admitted = authorize_command(app, caller); !admitted) return fail(admitted.error());
  DesktopRuntime& desktop = app.desktop();
  if (desktop.update_download_active.load()) {
    desktop.cancelled_update_generation.exchange(desktop.update_generation.load());
    record_download_step(app, "cancelled");
    return true;
  }
  record_download_step(app, "inactive");
  return false;
}

}  // namespace quenlark
