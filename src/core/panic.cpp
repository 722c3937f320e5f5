/*
 * Keeps the panic hook in one atomic process-wide slot, defaulting to print_panic_line. panic runs
 * the hook and throws Panic; panic_and_exit runs it and ends the process with panic_exit_code;
 * report_panic only runs it. The terminate handler sends uncaught exceptions down the exiting path
 * without running the hook twice for a Panic.
 */
#include "core/panic.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

namespace quenlark {
namespace {

std::atomic<PanicHook> installed_hook{&print_panic_line};

// Unlike the public write_all, this one neither allocates nor retries: it gives up on an error or
// a zero count, keeping the hook free of allocation and endless loops.
void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void run_hook(const PanicInfo& info) noexcept {
  installed_hook.load()(info);
}

PanicInfo info_for(std::string_view text, const std::source_location& where) noexcept {
  return PanicInfo{text, where.file_name(), where.line(), where.column()};
}

}  // namespace

void set_panic_hook(PanicHook hook) noexcept {
  // A null hook restores the default, so run_hook never calls through null.
  installed_hook.store(hook != nullptr ? hook : &print_panic_line);
}

void print_panic_line(const PanicInfo& info) noexcept {
  write_all(STDERR_FILENO, "quenlark-desktop panicked: ");
  write_all(STDERR_FILENO, info.message);
  write_all(STDERR_FILENO, "\n");
}

void report_panic(std::string_view text, std::source_location where) noexcept {
  run_hook(info_for(text, where));
}

void panic(std::string_view text, std::source_location where) {
  report_panic(text, where);
  throw Panic{std::string(text)};
}

void panic_and_exit(std::string_view text, std::source_location where) noexcept {
  run_hook(info_for(text, where));
  std::_Exit(panic_exit_code);
}

void install_terminate_handler() noexcept {
  // Any exception other than Panic, or none at all, goes through panic_and_exit so the hook
  // reports it.
  std::set_terminate([] {
    // A Panic that reaches terminate already ran the hook when it was raised.
    if (const std::exception_ptr current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const Panic&) {
        std::_Exit(panic_exit_code);
      } catch (...) {
      }
    }
    panic_and_exit("uncaught exception");
  });
}

}  // namespace quenlark
