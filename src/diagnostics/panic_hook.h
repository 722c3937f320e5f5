#pragma once

#include <filesystem>

#include "core/clock.h"
#include "core/panic.h"

namespace quenlark {

// The line every panic leaves on standard error.
inline constexpr std::string_view native_failure_line =
    "Quenlark encountered a native failure. Export diagnostics from Settings.\n";

// The first call fixes where crash records go and the instant their uptime counts from, and
// installs `record_panic` as the process's panic hook; later calls change nothing. True for the
// call that installed it.
bool install_crash_record_hook(const std::filesystem::path& directory, MonotonicInstant started_at);

// The panic hook: writes the crash record for the panic's location (never its message) and the
// native failure line.
void record_panic(const PanicInfo& info) noexcept;

}  // namespace quenlark
