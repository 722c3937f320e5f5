#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/panic.h"

namespace quenlark {

inline constexpr std::string_view crash_record_name = "last-crash.json";
inline constexpr std::string_view crash_pending_name = "last-crash.pending";
inline constexpr std::size_t crash_record_limit = 65'536;

// Everything below runs inside the panic hook: no allocation, no lock, no exception.

// The last component of a source path, split at `/` and `\`, or "unknown" when the path names
// no file (empty, a root, ending in `..`) or the name is not UTF-8. Directories never leak.
std::string_view crash_source_file(std::string_view path) noexcept;

struct CrashTimes {
  std::uint64_t recorded_unix_ms;
  std::uint64_t uptime_ms;
};

// The compact crash record for a panic at `info`'s location, keys in byte order. Gives the
// length written, or 0 when the record does not fit the buffer.
std::size_t format_crash_record(std::span<char> buffer, const CrashTimes& times,
                                const PanicInfo& info) noexcept;

// Writes the record to the pending file, flushes it and renames it over the record, so a reader
// sees the previous record or this one. Silent on failure.
void write_crash_record(const char* record_path, const char* pending_path,
                        std::string_view record) noexcept;

}  // namespace quenlark
