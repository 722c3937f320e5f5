#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/guarded.h"
#include "shared/action_journal_state.h"
#include "shared/diagnostics_state.h"
#include "shared/renderer_registry.h"
#include "shared/runtime_child.h"
#include "shared/update_save_request.h"

namespace quenlark {

// The host's shared state. Each field that tasks share has its own lock; flags and counters are
// atomics with sequentially consistent exchanges. The first eleven fields own resources and keep
// this order.
struct DesktopRuntime {
  DesktopRuntime(MonotonicInstant program_started, MonotonicInstant diagnostics_started)
      : diagnostics_store(diagnostics_started), startup_timer(program_started) {}
  DesktopRuntime(const DesktopRuntime&) = delete;
  DesktopRuntime& operator=(const DesktopRuntime&) = delete;

  Guarded<std::optional<RuntimeChild>> runtime_slot;
  Guarded<std::optional<std::filesystem::path>> resource_path;
  // The launcher page and the runtime's loopback origin, as serialised URLs.
  Guarded<std::optional<std::string>> launcher_url;
  Guarded<std::optional<std::string>> trusted_runtime_origin;
  Guarded<std::string> requested_agent;
  Guarded<std::optional<std::string>> active_agent;
  Guarded<std::optional<std::string>> close_request;
  Guarded<std::optional<UpdateSaveRequest>> update_save_request;
  ActionJournal action_journal;
  Guarded<RendererRegistry> renderer_recovery;
  DiagnosticsStore diagnostics_store;

  std::atomic<std::uint64_t> launch_generation{0};
  std::atomic<std::uint64_t> update_generation{0};
  std::atomic<std::uint64_t> cancelled_update_generation{0};
  std::atomic<bool> update_download_active{false};
  Guarded<MonotonicInstant> startup_timer;
  GuardedSection acceptance_proof_lock;
  GuardedSection startup_proof_lock;
  std::atomic<bool> supervisor_running{false};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> announce_agent{false};
  std::atomic<bool> runtime_stopping{false};
  std::atomic<bool> close_allowed{false};
  std::atomic<bool> smoke_watcher_started{false};
  std::atomic<bool> workspace_presented{false};
  // The last `quenlark-runtime` message sent to the pages, for a page that listens only later.
  Guarded<std::optional<json>> last_runtime_event;
  // Builds of the update client take turns on the installation id files, so two builds at once
  // never make two ids.
  GuardedSection installation_id_lock;
};

// Accessors for the steps that cannot go on without the state: a poisoned lock ends the work
// with a panic that names the state.
Guarded<std::optional<std::filesystem::path>>::Guard lock_resource_path_state(DesktopRuntime& runtime);
Guarded<std::string>::Guard lock_requested_agent_state(DesktopRuntime& runtime);
Guarded<std::optional<std::string>>::Guard lock_launcher_url_state(DesktopRuntime& runtime);
Guarded<std::optional<std::string>>::Guard lock_trusted_origin_state(DesktopRuntime& runtime);
Guarded<std::optional<std::string>>::Guard lock_active_agent_state(DesktopRuntime& runtime);
Guarded<std::optional<RuntimeChild>>::Guard lock_runtime_state(DesktopRuntime& runtime);
Guarded<std::optional<std::string>>::Guard lock_close_request_state(DesktopRuntime& runtime);

// The sentences that steps answer with when they find a lock poisoned. The action journal's and
// the diagnostics store's own sentences live with them (kActionJournalUnavailable,
// diagnostics_unavailable_text).
namespace unavailable {
inline constexpr const char* runtime_state = "Runtime state is unavailable.";
inline constexpr const char* agent_state = "Agent state is unavailable.";
inline constexpr const char* trusted_origin = "The trusted runtime origin is unavailable.";
inline constexpr const char* runtime_child = "The desktop runtime child is unavailable.";
inline constexpr const char* runtime_shutdown = "Quenlark's runtime shutdown state is unavailable.";
inline constexpr const char* close_request = "Quenlark's close request state is unavailable.";
inline constexpr const char* update_save = "Quenlark's update save state is unavailable.";
inline constexpr const char* renderer_recovery = "The renderer recovery state is unavailable.";
inline constexpr const char* startup_timer = "the startup timer lock is poisoned";
inline constexpr const char* startup_proof = "the startup proof lock is poisoned";
inline constexpr const char* acceptance_proof = "the acceptance proof lock is poisoned";
inline constexpr const char* music_lease = "The music lease is unavailable.";
inline constexpr const char* pending_confirmations = "Pending confirmations are unavailable.";
}  // namespace unavailable

// Takes a step of the supervisor exactly once: true for the one caller that found it clear.
inline bool claim_flag(std::atomic<bool>& flag) { return !flag.exchange(true); }
// Consumes a request: true when it was set.
inline bool take_flag(std::atomic<bool>& flag) { return flag.exchange(false); }

}  // namespace quenlark
