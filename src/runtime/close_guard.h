#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/window_system.h"

namespace quenlark {

class App;

inline constexpr std::string_view close_requested_event = "quenlark://close-requested";

// Holds a guarded window's close back until the pages have saved, unless the host is already
// stopping the runtime or closes the workspace itself.
platform::CloseDecision on_close_requested(App& app, platform::Window& window,
                                           const platform::WindowEvent& event);

// Registers on_close_requested on the window for as long as the window lives.
void install_close_guard(App& app, const std::shared_ptr<platform::Window>& window);

// Asks every page to save before the host closes.
void request_app_close(App& app);

// A page that begins to listen for close requests hears the one still waiting for an answer: a
// close asked before the page had loaded would otherwise go unheard until its deadline.
void catch_up_close_listener(App& app, platform::Window& page, std::uint64_t listener);

// The pages' answer: true when the host now stops the runtime and exits.
Result<bool> complete_app_close(App& app, const platform::Window& caller, std::string_view request_id,
                                bool flush_succeeded, bool flush_timed_out);

// The detached tasks of the handshake.
void close_flush_deadline_task(App& app, std::string request_id, std::stop_token stop);
void complete_close_task(App& app, bool flush_succeeded, bool flush_timed_out);
void quit_without_flush_task(App& app);

// What "Quit Quenlark" does: ask the pages through the main window, or quit at once when no
// window is open. A quit that the pages leave unanswered keeps the host running, as a close does.
void quit_from_tray(App& app);

}  // namespace quenlark
