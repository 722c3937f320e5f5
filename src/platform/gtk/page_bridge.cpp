/*
 * Builds the scripts that link a page to the host. page_half_script defines __QUENLARK_INTERNALS__
 * with invoke and listen. It sends each command as a "quenlark:invoke" DOM event, either directly
 * or relayed through a sandboxed isolation iframe, and matches "quenlark:reply" events to pending
 * promises by id. host_half_script, the other half, turns each invoke event into a post to the
 * "quenlark" message handler and dispatches the answer back as a reply. The halves share only DOM
 * events whose detail is a string: the id, a line feed, then JSON. The delivery scripts dispatch
 * "quenlark:event" for the page half's listeners.
 */
#include "platform/gtk/page_bridge.h"

namespace quenlark::platform::gtk {

// The frame address is spliced in as a JSON string literal; an empty one gives "", which is falsy,
// so commands are then sent directly.
std::string page_half_script(std::string_view isolation_frame_url, bool freeze_prototype) {
  // The frame's address is the one value written into the script; JSON is a valid literal.
  const std::string frame_url = json(std::string(isolation_frame_url)).dump();
  // Ahead of everything else, so that no page script has changed the prototype the bridge's own
  // objects inherit from.
  const std::string freeze = freeze_prototype ? "Object.freeze(Object.prototype);\n" : "";
  // Returns early when the internals object already exists, so a second run adds no second set of
  // listeners. Commands and listeners draw ids from one counter, so a listener's id never equals a
  // pending command's. With a frame, sends wait until it posts isolationReady, and messages from
  // any other source are ignored. A reply for an unknown id, or one without a line feed, is
  // dropped; an unparsable reply rejects its promise. Arguments that cannot be stringified reject
  // before anything is sent.
  return freeze + "(() => {\n  const frameUrl = " + frame_url + ";\n" + R"JS(
  if (Object.prototype.hasOwnProperty.call(window, "__QUENLARK_INTERNALS__")) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  // The command goes to the host's half as one text: the id, a line feed, and the request as the
  // host reads it, so that the host's half passes it on without reading it.
  const toHost = (id, command, args) =>
    document.dispatchEvent(new CustomEvent("quenlark:invoke",
      { detail: id + "\n" + JSON.stringify({ command, arguments: args }) }));
  let send = (id, command, args) => Promise.resolve().then(() => toHost(id, command, args));
  if (frameUrl) {
    // The frame is sandboxed to scripts only, so its origin is opaque: its messages are told by
    // the window they come from, and ours go to that window alone.
    const frame = document.createElement("iframe");
    frame.setAttribute("data-quenlark-isolation", "");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.src = frameUrl;
    let frameReady;
    const ready = new Promise((resolve) => { frameReady = resolve; });
    window.addEventListener("message", (event) => {
      if (event.source === null || event.source !== frame.contentWindow) return;
      event.stopImmediatePropagation();
      const message = event.data;
      if (message && message.isolationReady === true) { frameReady(); return; }
      if (!message || typeof message.cmd !== "string") return;
      toHost(message.callback, message.cmd, message.payload);
    }, true);
    const attach = () => (document.body || document.documentElement).appendChild(frame);
    if (document.documentElement) attach();
    else document.addEventListener("readystatechange", attach, { once: true });
    send = (id, command, args) => ready.then(() => frame.contentWindow.postMessage(
      { cmd: command, callback: id, error: id, payload: args }, "*"));
  }
  // The reply comes back the same way: the id, a line feed, and the host's answer.
  document.addEventListener("quenlark:reply", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const cut = detail.indexOf("\n");
    const id = Number(detail.slice(0, cut));
    const entry = pending.get(id);
    if (cut < 0 || !entry) return;
    pending.delete(id);
    let reply;
    try { reply = JSON.parse(detail.slice(cut + 1)); } catch (_) { entry.reject("The host's reply is unreadable."); return; }
    if (reply.ok) entry.resolve(reply.value); else entry.reject(reply.error);
  });
  // An event for one listener catches it up on what was sent before it listened; one that has
  // heard the event since it began needs no catching up, and hearing it twice would be wrong.
  document.addEventListener("quenlark:event", (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    let hearing = [...(listeners.get(message.event) || [])];
    if (message.listener !== undefined)
      hearing = hearing.filter((entry) => entry.handler === message.listener && !entry.heard);
    for (const entry of hearing) {
      entry.heard = true;
      try { entry.callback(message.payload); } catch (error) { console.error(error); }
    }
  });
  const invoke = (command, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    try { JSON.stringify(args); } catch (error) { reject(String(error)); return; }
    pending.set(id, { resolve, reject });
    send(id, String(command), args).catch((error) => {
      pending.delete(id);
      reject(String(error));
    });
  });
  const api = Object.freeze({
    invoke,
    // Listens at once, so that nothing sent while the host answers is missed; the host gives
    // the listener its id, and a refusal takes the listener away again. Stopping it stays in the
    // page.
    listen(event, callback) {
      const name = String(event);
      const entry = { handler: nextId++, heard: false, callback: (payload) => callback(payload) };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      const stop = () => { listeners.get(name).delete(entry); };
      return invoke("plugin:event|listen", { event: name, handler: entry.handler }).then(
        () => stop,
        (error) => { stop(); throw error; });
    },
  });
  Object.defineProperty(window, "__QUENLARK_INTERNALS__", { value: api, enumerable: false });
})();)JS";
}

// A request holding a NUL or an unpaired surrogate is answered with an error instead of posted,
// because the engine would pass on only the part before it. An invoke detail without a line feed
// is ignored. The handler's reply text is forwarded unread; a rejection is wrapped as {ok:false}
// so the page half can parse it.
const char* host_half_script() {
  return R"JS((() => {
  const handler = window.webkit.messageHandlers.quenlark;
  const answer = (id, reply) =>
    document.dispatchEvent(new CustomEvent("quenlark:reply", { detail: id + "\n" + reply }));
  // The engine hands the host a text only up to its first NUL or lone surrogate, and what is
  // left of a captured request with such a tail still reads as that request.
  const cutShort = /\u0000|[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?:^|[^\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  document.addEventListener("quenlark:invoke", (event) => {
    const detail = event.detail;
    if (typeof detail !== "string") return;
    const cut = detail.indexOf("\n");
    if (cut < 0) return;
    const id = detail.slice(0, cut);
    const request = detail.slice(cut + 1);
    if (cutShort.test(request)) {
      answer(id, JSON.stringify({ ok: false, error: "The command request is invalid." }));
      return;
    }
    handler.postMessage(request).then(
      (reply) => answer(id, reply),
      (error) => answer(id, JSON.stringify({ ok: false, error: String(error) })));
  });
})();)JS";
}

namespace {

// Dumped twice: the message becomes text, then a JSON string literal of that text, which the page
// half parses back with JSON.parse.
std::string delivery_script(const json& message) {
  // The detail travels as a string: objects do not cross between script worlds.
  return "document.dispatchEvent(new CustomEvent(\"quenlark:event\", { detail: " +
         json(message.dump()).dump() + " }));";
}

}  // namespace

// With no listener key, every listener for the event hears it and is marked as having heard it.
std::string event_delivery_script(std::string_view event, const json& payload) {
  return delivery_script(json{{"event", event}, {"payload", payload}});
}

// Reaches only the entry with this handler id, and only if it has not yet heard the event; a
// listener that already heard a broadcast skips this catch-up.
std::string listener_delivery_script(std::string_view event, std::uint64_t listener, const json& payload) {
  return delivery_script(json{{"event", event}, {"listener", listener}, {"payload", payload}});
}

}  // namespace quenlark::platform::gtk
