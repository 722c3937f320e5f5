#include "shared/app.h"

namespace quenlark {

App::App(AppServices services)
    : services_(std::move(services)),
      started_(services_.program_started.value_or(services_.clock.monotonic_now())),
      desktop_(started_, services_.clock.monotonic_now()),
      tasks_(services_.windows.main_thread()) {}

}  // namespace quenlark
