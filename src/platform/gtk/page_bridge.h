#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

// The bridge between a page and the host, injected into the top frame of every document.
//
// What a page sees (its whole API), as `window.__QUENLARK_INTERNALS__`:
//   invoke(command, args)   -> Promise; resolves with the command's JSON value, rejects with
//                              the host's error text (a string).
//   listen(event, handler)  -> Promise of a function that removes the listener, once the
//                              host has given the listener its id (`plugin:event|listen`);
//                              rejects with the host's refusal, which also removes it.
//                              handler receives the event's payload: every one sent while it
//                              listens, and what the host hands it alone to catch it up.
//
// With the prototype freeze, `Object.freeze(Object.prototype)` runs before any of this.
//
// How it works: the page's half lives in the page's own script world and only exchanges text
// through DOM events with the host's half, which runs in a script world of its own. Only that
// world can reach the host's message handler, and its script is injected into the top frame
// alone, so a sub-frame (another origin inside the page) can never send a command.
//
// With an isolation frame, the page's half hands each command to a hidden frame sandboxed to
// scripts only (so of an opaque origin of its own), which seals the arguments with a key the page
// never sees; only the sealed command goes on to the host, which opens it. The message the host
// receives is always {"command": <name>, "arguments": <the arguments, or the frame's sealed
// payload>}. Between the two halves each request and each reply travels as one text, the
// caller's id and a line feed before it, so that the host's half passes both on unread.
namespace quenlark::platform::gtk {

inline constexpr const char* bridge_world = "quenlark-bridge";
inline constexpr const char* bridge_handler = "quenlark";

// `isolation_frame_url` empty: commands go to the host as the page wrote them.
std::string page_half_script(std::string_view isolation_frame_url, bool freeze_prototype);
const char* host_half_script();

// The script, run in the bridge world, that delivers a named event to the page.
std::string event_delivery_script(std::string_view event, const json& payload);
// The same for the one listener the page numbered `listener`, unless it has heard the event.
std::string listener_delivery_script(std::string_view event, std::uint64_t listener, const json& payload);

}  // namespace quenlark::platform::gtk
