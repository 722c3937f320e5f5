// The page's way to the host: the window system's internal command channel, which it installs
// on the page before any page script runs as `__QUENLARK_INTERNALS__` with
//   invoke(command, args) -> Promise of the answer, rejected with the host's error text;
//   listen(event, handler(payload)) -> a function (or a Promise of one) that stops listening.
const UNAVAILABLE = 'The desktop host is unavailable.';

const unavailableBridge = Object.freeze({
  invoke: () => Promise.reject(UNAVAILABLE),
  listen: () => () => {},
});

export function desktopBridge(scope = globalThis) {
  const internals = scope.__QUENLARK_INTERNALS__;
  if (!internals || typeof internals.invoke !== 'function' || typeof internals.listen !== 'function') {
    return unavailableBridge;
  }
  return Object.freeze({
    invoke: (command, args) => internals.invoke(command, args),
    listen: (event, handler) => internals.listen(event, handler),
  });
}
