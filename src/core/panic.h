#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace quenlark {

// Thrown by panic(). It derives from nothing, so no `catch (const std::exception&)` swallows it;
// only task boundaries and the main loop catch it.
struct Panic {
  std::string message;
};

struct PanicInfo {
  std::string_view message;
  const char* file;
  std::uint32_t line;
  std::uint32_t column;
};

// Runs once per panic, before the unwinding starts. It must not allocate or lock: it also runs
// when memory is exhausted or while another thread holds every lock of the host.
using PanicHook = void (*)(const PanicInfo& info) noexcept;

// Installs the process-wide hook. A panic can happen on any thread before any object of the
// host is reachable, so the hook lives in one process-wide slot rather than in the host's state.
void set_panic_hook(PanicHook hook) noexcept;

// The default hook: one line on standard error.
void print_panic_line(const PanicInfo& info) noexcept;

// Runs the panic hook without unwinding; for boundaries that meet an unexpected exception.
void report_panic(std::string_view text,
                  std::source_location where = std::source_location::current()) noexcept;

// Runs the panic hook, then throws Panic.
[[noreturn]] void panic(std::string_view text,
                        std::source_location where = std::source_location::current());

// Runs the panic hook for a failure that cannot unwind (an exception escaping to
// std::terminate) and ends the process with exit code 101.
[[noreturn]] void panic_and_exit(std::string_view text,
                                 std::source_location where = std::source_location::current()) noexcept;

// Sends exceptions that escape every handler through the panic hook.
void install_terminate_handler() noexcept;

inline constexpr int panic_exit_code = 101;

}  // namespace quenlark
