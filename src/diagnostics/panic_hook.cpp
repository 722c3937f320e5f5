#include "diagnostics/panic_hook.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <string>

#include "diagnostics/crash_record.h"

namespace quenlark {
namespace {

// What the hook needs, prepared when diagnostics start, so that a panic under memory
// exhaustion or while any lock of the host is held can still write its record.
struct PanicHookContext {
  std::array<char, PATH_MAX> record_path{};
  std::array<char, PATH_MAX> pending_path{};
  bool paths_fit = false;
  MonotonicInstant started_at{};
  // Only the panic holding `record_in_progress` formats into it.
  std::array<char, crash_record_limit + 1> record{};
};

// A panic can strike on any thread before or after the host's objects exist, so the context
// lives beside the foundation's hook slot, process-wide, and is written once before it is
// published.
PanicHookContext hook_context;
std::atomic<bool> context_claimed{false};
std::atomic<const PanicHookContext*> published_context{nullptr};
// Concurrent panics do not share the pending file: the one that finds it taken leaves the
// record to the other and prints only its line.
std::atomic_flag record_in_progress = ATOMIC_FLAG_INIT;

bool copy_path(std::array<char, PATH_MAX>& target, const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.size() >= target.size()) return false;
  text.copy(target.data(), text.size());
  target[text.size()] = '\0';
  return true;
}

void print_failure_line() noexcept {
  std::string_view line = native_failure_line;
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

void write_record_for(const PanicHookContext& context, const PanicInfo& info) noexcept {
  const CrashTimes times{
      .recorded_unix_ms = unix_ms(std::chrono::system_clock::now()),
      .uptime_ms = elapsed_ms(context.started_at, std::chrono::steady_clock::now()),
  };
  if (!context.paths_fit || record_in_progress.test_and_set()) return;
  auto& buffer = hook_context.record;
  const std::size_t length = format_crash_record(buffer, times, info);
  if (length > 0 && length <= crash_record_limit)
    write_crash_record(context.record_path.data(), context.pending_path.data(),
                       std::string_view(buffer.data(), length));
  record_in_progress.clear();
}

}  // namespace

bool install_crash_record_hook(const std::filesystem::path& directory, MonotonicInstant started_at) {
  if (context_claimed.exchange(true)) return false;
  hook_context.started_at = started_at;
  hook_context.paths_fit = copy_path(hook_context.record_path, directory / crash_record_name) &&
                           copy_path(hook_context.pending_path, directory / crash_pending_name);
  published_context.store(&hook_context);
  set_panic_hook(&record_panic);
  return true;
}

void record_panic(const PanicInfo& info) noexcept {
  if (const PanicHookContext* context = published_context.load()) write_record_for(*context, info);
  print_failure_line();
}

}  // namespace quenlark
