#include "windows/renderer_recovery.h"

#include <limits>

#include "diagnostics/diagnostics_store.h"
#include "shared/app.h"
#include "windows/launcher_fallback.h"

namespace quenlark {
namespace {

constexpr std::string_view recovery_kind = "renderer";

void record_recovery_step(App& app, std::string_view stage, std::string_view status,
                          json details = json::object()) {
  record_diagnostic_event(app.desktop().diagnostics_store, recovery_kind, stage, status, std::move(details));
}

std::uint64_t next_generation(RendererRegistry& registry) {
  if (registry.renderer_generation < std::numeric_limits<std::uint64_t>::max()) ++registry.renderer_generation;
  return registry.renderer_generation;
}

// Silence counts only while the user is looking at the window: shown, not minimized, focused.
// A question the window cannot answer counts against acting on visibility and focus.
bool user_sees(const platform::Window& window) {
  const auto visible = window.is_visible();
  if (!visible || !*visible) return false;
  const auto minimized = window.is_minimized();
  if (minimized && *minimized) return false;
  const auto focused = window.is_focused();
  return focused && *focused;
}

// The registration a request is about, while the request still holds: the same generation and,
// for a silence, the same silence.
RendererRegistration* still_meant(RendererRegistry& registry, const RecoveryRequest& request) {
  const auto found = registry.registrations.find(request.label);
  if (found == registry.registrations.end() || found->second.generation != request.generation) return nullptr;
  if (request.silent_since && found->second.last_seen != *request.silent_since) return nullptr;
  return &found->second;
}

// Looks at a silent window that nobody sees again one stall period later.
void defer_stall(App& app, const RecoveryRequest& request) {
  const MonotonicInstant now = app.clock().monotonic_now();
  auto registry = app.desktop().renderer_recovery.lock();
  if (registry.poisoned()) return;
  if (RendererRegistration* registration = still_meant(*registry, request)) registration->last_seen = now;
}

enum class Budget { spent_before, reload, stale, unavailable };

// Spends one step of the registration's budget: its single reload, then giving up. The reload
// replaces `shown_page`, whose late heartbeats must not take the restore.
Budget spend_recovery_budget(App& app, const RecoveryRequest& request, std::uint64_t shown_page) {
  const MonotonicInstant now = app.clock().monotonic_now();
  auto registry = app.desktop().renderer_recovery.lock();
  if (registry.poisoned()) return Budget::unavailable;
  RendererRegistration* meant = still_meant(*registry, request);
  if (!meant || meant->exhausted) return Budget::stale;
  RendererRegistration& registration = *meant;
  registration.last_seen = now;
  if (registration.reload_attempted) {
    registration.exhausted = true;
    return Budget::spent_before;
  }
  registration.reload_attempted = true;
  registration.restore_pending = true;
  registration.replaced_page = shown_page;
  return Budget::reload;
}

void exhaust_after_failed_reload(App& app, const RecoveryRequest& request) {
  auto registry = app.desktop().renderer_recovery.lock();
  if (registry.poisoned()) return;
  const auto found = registry->registrations.find(request.label);
  if (found != registry->registrations.end() && found->second.generation == request.generation)
    found->second.exhausted = true;
}

}  // namespace

Status register_renderer_recovery(App& app, platform::Window& window) {
  const MonotonicInstant now = app.clock().monotonic_now();
  std::string label = window.label();
  std::uint64_t generation = 0;
  {
    auto registry = app.desktop().renderer_recovery.lock();
    if (registry.poisoned()) return fail(unavailable::renderer_recovery);
    generation = next_generation(*registry);
    RendererRegistration fresh;
    fresh.last_seen = now;
    fresh.generation = generation;
    registry->registrations.insert_or_assign(label, std::move(fresh));
  }
  if (!app.windows().main_thread().post(
          [&app, label, generation] { install_renderer_failure_hook(app, label, generation); })) {
    unregister_renderer(app.desktop(), label);
    return fail(recovery_hook_unscheduled_text);
  }
  return ok();
}

void unregister_renderer(DesktopRuntime& runtime, std::string_view label) {
  auto registry = runtime.renderer_recovery.lock();
  if (registry.poisoned()) return;
  if (const auto found = registry->registrations.find(label); found != registry->registrations.end())
    registry->registrations.erase(found);
}

void install_renderer_failure_hook(App& app, const std::string& label, std::uint64_t generation) {
  Status hooked = fail("The window is gone.");
  if (auto window = app.windows().find_window(label))
    hooked = window->on_process_failed(
        [&app, label, generation] { on_renderer_process_failed(app, label, generation); });
  if (hooked) return;
  // The window goes unwatched; its later heartbeats are refused as unregistered.
  unregister_renderer(app.desktop(), label);
  record_recovery_step(app, "recovery_hook", "unavailable", json{{"reason", "webkitgtk_hook_install_failed"}});
}

void on_renderer_process_failed(App& app, const std::string& label, std::uint64_t generation) {
  post_renderer_process_failure(app, label, generation);
}

void post_renderer_process_failure(App& app, std::string label, std::uint64_t generation) {
  (void)app.windows().main_thread().post([&app, request = RecoveryRequest{std::move(label), generation, true}] {
    recover_renderer(app, request);
  });
}

void recover_renderer(App& app, const RecoveryRequest& request) {
  auto window = app.windows().find_window(request.label);
  if (!window) {
    unregister_renderer(app.desktop(), request.label);
    return;
  }
  if (!request.process_failed && !user_sees(*window)) {
    defer_stall(app, request);
    return;
  }
  switch (spend_recovery_budget(app, request, window->page_load())) {
    case Budget::stale:
      return;
    case Budget::unavailable:
    case Budget::spent_before:
      record_recovery_step(app, "process_recovery", "terminal");
      fall_back_to_launcher(app);
      return;
    case Budget::reload:
      break;
  }
  record_recovery_step(app, "process_recovery", "reloading");
  // A silent page may sit in a content process that no longer answers, behind which a plain
  // reload would wait for good; its end here is the stall's reload, not a second failure.
  if (request.process_failed ? window->reload() : window->restart_content_process()) return;
  exhaust_after_failed_reload(app, request);
  record_recovery_step(app, "process_recovery", "failed");
  fall_back_to_launcher(app);
}

}  // namespace quenlark
