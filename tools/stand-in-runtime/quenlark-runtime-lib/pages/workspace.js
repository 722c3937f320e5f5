// The stand-in's workspace page. Once loaded it asks its runtime what to do (the page script of
// the launch), does it through the host's page API, and reports every answer, and every event
// its listeners receive, back to the runtime, which records them.
(() => {
  'use strict';
  let sequence = 0;
  let nextUnsealed = 1;

  const pause = (ms) => new Promise((resolve) => { window.setTimeout(resolve, ms); });
  const bridge = () => window.__QUENLARK_INTERNALS__;
  const errorText = (error) => (typeof error === 'string' ? error : String(error));

  // Reports go one after another, so that the runtime records them in the order they were made.
  // A script can wait for every report made so far before it answers a save request, as a page
  // finishes its work before it lets the host stop its runtime.
  let reportsSent = Promise.resolve();
  window.__standInReportsSent = () => reportsSent;
  // Every event the listeners heard, as { index, name, payload }, for a later entry to wait on.
  const heard = [];
  window.__standInHeard = heard;

  function report(entry) {
    const body = JSON.stringify(Object.assign({ sequence: sequence++ }, entry));
    reportsSent = reportsSent.then(() => window.fetch('/page-report',
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body }).then(() => {}, () => {}));
    return reportsSent;
  }

  // A command handed straight to the host's half of the bridge, as a page that skips the
  // isolation frame would send it.
  function invokeUnsealed(command, args) {
    return new Promise((resolve, reject) => {
      const id = 1000000000 + nextUnsealed++;
      const onReply = (event) => {
        const detail = typeof event.detail === 'string' ? event.detail : '';
        const cut = detail.indexOf('\n');
        if (cut < 0 || detail.slice(0, cut) !== String(id)) return;
        document.removeEventListener('quenlark:reply', onReply);
        let reply;
        try { reply = JSON.parse(detail.slice(cut + 1)); } catch (_) { reject('The reply is unreadable.'); return; }
        if (reply.ok) resolve(reply.value); else reject(reply.error);
      };
      document.addEventListener('quenlark:reply', onReply);
      document.dispatchEvent(new CustomEvent('quenlark:invoke',
        { detail: id + '\n' + JSON.stringify({ command, arguments: args }) }));
    });
  }

  function workOf(entry, load, index) {
    if (typeof entry.command === 'string') {
      const args = entry.arguments === undefined ? {} : entry.arguments;
      const run = () => (entry.sealed === false ? invokeUnsealed(entry.command, args) : bridge().invoke(entry.command, args));
      return { kind: 'command', name: entry.command, run };
    }
    if (typeof entry.listen === 'string') {
      const name = entry.listen;
      const onEvent = (payload) => {
        heard.push({ index, name, payload });
        report({ load, index, kind: 'event', name, payload: payload === undefined ? null : payload });
      };
      return { kind: 'listen', name, run: async () => { await bridge().listen(name, onEvent); return null; } };
    }
    if (typeof entry.script === 'string') {
      return { kind: 'script', name: 'script', run: () => new Function(entry.script)() };
    }
    return null;
  }

  async function runOnce(entry, load, index, repetition) {
    const work = workOf(entry, load, index);
    if (!work) return;
    const base = { load, index, repetition, kind: work.kind, name: work.name };
    try {
      const value = await work.run();
      await report(Object.assign(base, { ok: true, value: value === undefined ? null : value }));
    } catch (error) {
      await report(Object.assign(base, { ok: false, error: errorText(error) }));
    }
  }

  async function runEntry(entry, load, index) {
    if (entry.delay_ms > 0) await pause(entry.delay_ms);
    const repeat = entry.repeat === undefined ? 1 : entry.repeat;
    for (let repetition = 0; repeat === 0 || repetition < repeat; repetition += 1) {
      if (repetition > 0 && entry.interval_ms > 0) await pause(entry.interval_ms);
      await runOnce(entry, load, index, repetition);
    }
  }

  async function main() {
    const response = await window.fetch('/page-script', { cache: 'no-store' });
    const script = await response.json();
    const entries = Array.isArray(script.entries) ? script.entries : [];
    for (let index = 0; index < entries.length; index += 1) {
      const entry = entries[index] !== null && typeof entries[index] === 'object' ? entries[index] : {};
      const running = runEntry(entry, script.load, index);
      if (!entry.background) await running;
    }
    await report({ load: script.load, kind: 'done' });
  }

  if (document.readyState === 'complete') main();
  else window.addEventListener('load', () => { main(); }, { once: true });
})();
