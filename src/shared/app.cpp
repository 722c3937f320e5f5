#include "shared/app.h"

namespace quenlark {

App::App(AppServices services)
    : services_(std::move(services)),
      started_(services_.program_started.value_or(services_.clock.monotonic_now())),
      desktop_(started_, services_.clock.monotonic_now()),
      tasks_(services_.windows.main_thread()) {}

bool App::keeps_running() {
  // The close's id first: an allowed close begins the quit before it lets its id go.
  const bool close_asked = desktop_.close_request.lock()->has_value();
  return !close_asked && updates_ending_.load() == 0 && !quit_begun_.load();
}

}  // namespace quenlark
