#pragma once

// What a page script can tell of the isolation frame: its sandbox, whether the frame's document
// is handed out, and whether the frame's window gives its document away.
namespace quenlark::test {

// A script expression that gives the report as text.
inline constexpr const char* isolation_frame_report = R"JS((() => {
  const frame = document.querySelector('iframe[data-quenlark-isolation]');
  if (!frame) return 'no frame';
  let reached;
  try { reached = frame.contentWindow.document ? 'reached' : 'no document'; } catch (_) { reached = 'refused'; }
  return 'sandbox=' + frame.getAttribute('sandbox') + ' contentDocument=' + String(frame.contentDocument) +
    ' window.document=' + reached;
})())JS";

// The report of a frame sandboxed to scripts only, out of the page's reach.
inline constexpr const char* isolation_frame_out_of_reach =
    "sandbox=allow-scripts contentDocument=null window.document=refused";

}  // namespace quenlark::test
