#pragma once

#include <filesystem>
#include <stop_token>

namespace quenlark {

class App;

// The one task that launches, watches and relaunches the runtime until it gives up, an orderly
// stop is under way or the host ends. Started only by `start_runtime_supervisor`, which has set
// `supervisor_running`; the task clears it when it ends, also when it ends by a panic.
void supervise_runtime_task(App& app, std::filesystem::path resource_root, std::stop_token stop);

}  // namespace quenlark
