#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

// The bridge between a page and the host, injected into the top frame of every document.
//
// What a page sees (its whole API):
//   window.quenlark.invoke(command, args)  -> Promise; resolves with the command's JSON value,
//                                            rejects with the host's error text (a string).
//   window.quenlark.listen(event, callback) -> a function that removes the listener; callback
//                                            receives the event's payload.
//
// How it works: the page's half lives in the page's own script world and only exchanges text
// through DOM events with the host's half, which runs in a script world of its own. Only that
// world can reach the host's message handler, and its script is injected into the top frame
// alone, so a sub-frame (another origin inside the page) can never send a command.
namespace quenlark::platform::gtk {

inline constexpr const char* bridge_world = "quenlark-bridge";
inline constexpr const char* bridge_handler = "quenlark";

const char* page_half_script();
const char* host_half_script();

// The script, run in the bridge world, that delivers a named event to the page.
std::string event_delivery_script(std::string_view event, const json& payload);

}  // namespace quenlark::platform::gtk
