#pragma once

#include <chrono>

namespace quenlark {

using std::chrono::milliseconds;

// Every wait, deadline and interval of the host, with its production value. Tests build a
// record with shorter values; counts of attempts and polls are not timings and stay fixed.
struct Timings {
  // Runtime supervision.
  milliseconds runtime_event_wait{30'000};        // silence allowed before the launch attestation
  milliseconds relaunch_pause_unit{1'000};        // pause before attempt n is n - 1 units
  milliseconds exhaustion_report_pause{250};      // between the launcher's return and `fatal`
  milliseconds stop_watchdog{7'000};              // forced stop after a `shutdown` line
  milliseconds exit_stop_poll{100};               // between the polls of the stop before exit
  milliseconds stdin_write_timeout{2'000};        // a runtime that stops reading its input

  // Save handshakes.
  milliseconds flush_deadline{10'000};            // pages answer a save request within this

  // Renderer recovery.
  milliseconds renderer_watchdog_interval{4'000};  // between the watchdog's looks at the pages
  milliseconds renderer_heartbeat_stall{12'000};   // silence after which a seen page is stalled

  // Installed-app proof.
  milliseconds smoke_stop_poll{100};
  milliseconds smoke_exit_delay{750};             // from the shutdown line to the exit request

  // Updates.
  milliseconds update_check_timeout{15'000};
  milliseconds update_check_deadline{30'000};
  milliseconds update_download_limit{1'200'000};   // a download since its claim
  // Each request of an install's client may take update_download_limit and this much more, so
  // that a download too slow to finish ends on the watch's limit, never on the client's.
  milliseconds update_install_timeout_margin{5'000};
  milliseconds update_download_idle{45'000};       // a download without a received chunk
  milliseconds update_progress_interval{200};      // between the download watch's ticks

  // Media lease.
  milliseconds music_mutex_wait{5'000};
  milliseconds music_lease_life{20'000};
  milliseconds music_claim_grace{5'000};

  // Media session. The bus, the choice of the current player and its reading end within
  // `media_command_limit`: the players are asked side by side, so one that hangs costs the limit
  // once, and every answer within it counts, so a slow playing player is current beside a fast
  // paused one. A request follows the choice and gets the limit again of its own. The limit
  // stays below `music_mutex_wait`: a claim reads the player while holding the lease, and
  // another process's claim must not time out behind it.
  milliseconds media_command_limit{4'000};
};

static_assert(Timings{}.media_command_limit < Timings{}.music_mutex_wait);

}  // namespace quenlark
