/*
 * Runs one work item, turning any escaping exception into exit code 101.
 */
#include "core/main_thread.h"

#include <cstdlib>

#include "core/panic.h"

namespace quenlark {

void run_main_thread_work(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (const Panic&) {
    // A Panic already ran the hook when thrown.
    std::_Exit(panic_exit_code);
  } catch (...) {
    panic_and_exit("unexpected exception on the main thread");
  }
}

}  // namespace quenlark
