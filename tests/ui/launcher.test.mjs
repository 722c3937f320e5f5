// The launcher's logic under node with a stub bridge, as the framework runs it: after
// Object.prototype has been frozen.
Object.freeze(Object.prototype);

import { test } from 'node:test';
import assert from 'node:assert/strict';

const { startLauncher, HEARTBEAT_INTERVAL_MS } = await import('../../ui/launcher.js');
const { SAVE_BUDGET_MS } = await import('../../ui/save_requests.js');
const { progressAnimates } = await import('../../ui/view.js');

const REQUEST_ID = '0123456789abcdef0123456789abcdef';
const settle = () => new Promise((resolve) => setImmediate(resolve));

function fakeTimers() {
  let now = 0;
  let nextId = 1;
  const pending = new Map();
  const timers = {
    setTimeout(fn, ms) { const id = nextId++; pending.set(id, { at: now + ms, fn }); return id; },
    clearTimeout(id) { pending.delete(id); },
    setInterval(fn, ms) { const id = nextId++; pending.set(id, { at: now + ms, fn, every: ms }); return id; },
    clearInterval(id) { pending.delete(id); },
    async tick(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...pending.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every; else pending.delete(id);
        timer.fn();
        await settle();
      }
      now = end;
    },
    now: () => now,
  };
  return timers;
}

function stubBridge(answers = {}) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      return typeof answer === 'function' ? answer(args) : Promise.resolve(answer ?? null);
    },
    listen(event, handler) {
      listeners.set(event, handler);
      return Promise.resolve(() => listeners.delete(event));
    },
    emit(event, payload) { return listeners.get(event)(payload); },
    callsOf(command) { return calls.filter((call) => call.command === command).map((call) => call.args); },
  };
}

function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    get length() { return map.size; },
    key: (i) => [...map.keys()][i] ?? null,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => { map.set(key, String(value)); },
    map,
  };
}

function start({ search = '?desktop=starting&shell=0.2.0-preview.31&ipc=3', answers, storage, saveHandlers, visible } = {}) {
  const bridge = stubBridge(answers);
  const timers = fakeTimers();
  const rendered = [];
  const saved = [];
  const navigations = [];
  const page = {
    origin: 'quenlark-app://localhost',
    search,
    pathname: '/index.html',
    storage: storage ?? memoryStorage(),
    navigate: (path) => navigations.push(path),
    onVisible: () => () => {},
  };
  if (visible !== undefined) {
    page.isVisible = () => visible;
    page.onVisibilityChange = (callback) => { page.setVisible = callback; return () => {}; };
  }
  const view = { render: (state) => rendered.push(state), saveFile: (name, contents) => saved.push({ name, contents }) };
  const launcher = startLauncher({ bridge, view, page, timers, saveHandlers });
  return { bridge, timers, rendered, saved, navigations, launcher, page };
}

for (const [event, command, other] of [
  ['quenlark://close-requested', 'complete_app_close', 'complete_update_flush'],
  ['quenlark://update-flush-requested', 'complete_update_flush', 'complete_app_close'],
]) {
  test(`answers ${event} with ${command} at once`, async () => {
    const { bridge, launcher } = start();
    await launcher.listening;
    await bridge.emit(event, { request_id: REQUEST_ID, deadline_ms: 10000 });
    await settle();
    assert.deepEqual(bridge.callsOf(command), [{ requestId: REQUEST_ID, flushSucceeded: true, flushTimedOut: false }]);
    assert.deepEqual(bridge.callsOf(other), []);
  });
}

test('a save that hangs is reported as timed out before the host deadline', async () => {
  const { bridge, timers, launcher } = start({ saveHandlers: [() => new Promise(() => {})] });
  await launcher.listening;
  bridge.emit('quenlark://close-requested', { request_id: REQUEST_ID, deadline_ms: 10000 });
  await timers.tick(SAVE_BUDGET_MS - 1);
  assert.deepEqual(bridge.callsOf('complete_app_close'), []);
  await timers.tick(1);
  await settle();
  assert.deepEqual(bridge.callsOf('complete_app_close'),
    [{ requestId: REQUEST_ID, flushSucceeded: false, flushTimedOut: true }]);
  assert.ok(timers.now() < 10000);
});

test('a failed save is reported as not succeeded', async () => {
  const { bridge, launcher } = start({ saveHandlers: [() => { throw new Error('disk full'); }] });
  await launcher.listening;
  await bridge.emit('quenlark://close-requested', { request_id: REQUEST_ID, deadline_ms: 10000 });
  await settle();
  assert.deepEqual(bridge.callsOf('complete_app_close'),
    [{ requestId: REQUEST_ID, flushSucceeded: false, flushTimedOut: false }]);
});

test('each request id is answered once and malformed ids are ignored', async () => {
  const { bridge, launcher } = start();
  await launcher.listening;
  for (const payload of [{ request_id: REQUEST_ID }, { request_id: REQUEST_ID },
    { request_id: REQUEST_ID.toUpperCase() }, { request_id: 'abc' }, null, 'text']) {
    await bridge.emit('quenlark://close-requested', payload);
  }
  await settle();
  assert.equal(bridge.callsOf('complete_app_close').length, 1);
});

test('sends a heartbeat at start and every three seconds with the recovery snapshot', async () => {
  const storage = memoryStorage({
    'project-1-prompt-draft:main-v1': 'draft text',
    'unrelated': 'ignored',
    'quenlark.settings.section': 'updates',
    'x-prompt-draft:bad.name-v1': 'refused key',
  });
  const { bridge, timers } = start({ storage });
  await settle();
  assert.equal(bridge.callsOf('renderer_heartbeat').length, 1);
  await timers.tick(HEARTBEAT_INTERVAL_MS * 2);
  const beats = bridge.callsOf('renderer_heartbeat');
  assert.equal(beats.length, 3);
  assert.deepEqual(beats[2], {
    snapshot: {
      contract: 'quenlark.renderer-recovery.v1',
      path: '/index.html',
      session: [
        { key: 'quenlark.settings.section', value: 'updates' },
        { key: 'project-1-prompt-draft:main-v1', value: 'draft text' },
      ],
    },
  });
});

test('the snapshot stays within the host limits', async () => {
  const entries = { 'quenlark.settings.section': 'x'.repeat(8193) };
  for (let i = 0; i < 6; i += 1) entries[`p-prompt-draft:n${i}-v1`] = 'y'.repeat(5000);
  const { bridge } = start({ storage: memoryStorage(entries) });
  await settle();
  const { session } = bridge.callsOf('renderer_heartbeat')[0].snapshot;
  assert.equal(session.length, 3);
  const total = session.reduce((sum, entry) => sum + entry.key.length + entry.value.length, 0);
  assert.ok(total <= 16384);
});

test('restores a returned snapshot and returns to its path', async () => {
  const storage = memoryStorage();
  const restore = {
    contract: 'quenlark.renderer-recovery.v1',
    path: '/settings',
    session: [{ key: 'quenlark.settings.section', value: 'diagnostics' }, { key: 'evil', value: 'no' }],
  };
  const { navigations } = start({ storage, answers: { renderer_heartbeat: Promise.resolve({ restore }) } });
  await settle();
  assert.equal(storage.getItem('quenlark.settings.section'), 'diagnostics');
  assert.equal(storage.getItem('evil'), null);
  assert.deepEqual(navigations, ['/settings']);
});

test('a restore path outside the bundled pages is not followed', async () => {
  const restore = { contract: 'quenlark.renderer-recovery.v1', path: '//elsewhere.example/x', session: [] };
  const { navigations } = start({ answers: { renderer_heartbeat: Promise.resolve({ restore }) } });
  await settle();
  assert.deepEqual(navigations, []);
});

test('reports the start screen as interactive only when starting', async () => {
  assert.deepEqual(start().bridge.callsOf('record_startup_milestone'), [{ milestone: 'auth_screen_interactive' }]);
  assert.deepEqual(start({ search: '?desktop=switching&agent=fabrin' }).bridge.callsOf('record_startup_milestone'), []);
});

test('shows the desktop mode from the query', () => {
  for (const [search, mode] of [['?desktop=switching&agent=fabrin', 'switching'], ['?desktop=recovery', 'recovery'],
    ['?desktop=starting', 'starting'], ['', 'starting'], ['?desktop=other', 'starting']]) {
    assert.equal(start({ search }).rendered[0].mode, mode);
  }
  assert.equal(start({ search: '?desktop=switching&agent=fabrin' }).rendered[0].agent, 'fabrin');
});

test('follows the runtime events and retries after a fatal one', async () => {
  const { bridge, launcher, rendered } = start();
  await launcher.listening;
  bridge.emit('quenlark-runtime', { event: 'restarting', attempt: 2, message: 'The runtime stopped.' });
  assert.equal(rendered.at(-1).runtime.phase, 'restarting');
  assert.equal(rendered.at(-1).runtime.detail, 'The runtime stopped.');
  assert.match(rendered.at(-1).runtime.text, /attempt 2 of 3/);
  bridge.emit('quenlark-runtime', { event: 'fatal', message: 'It failed.', can_retry: true });
  assert.equal(rendered.at(-1).runtime.phase, 'fatal');
  assert.equal(rendered.at(-1).runtime.canRetry, true);

  await launcher.actions.retry();
  assert.deepEqual(bridge.callsOf('restart_runtime'), [{ openDirectory: false }]);
  assert.equal(rendered.at(-1).runtime.phase, 'starting');

  bridge.emit('quenlark-runtime', { event: 'starting', attempt: 1, stage: 'opening_agent' });
  assert.equal(rendered.at(-1).runtime.text, 'Opening your agent…');
  bridge.emit('quenlark-runtime', { event: 'recovered', stage: 'workspace_ready' });
  assert.equal(rendered.at(-1).runtime.phase, 'ready');
});

test('a refused retry shows the host error and keeps the retry', async () => {
  const { launcher, rendered } = start({ answers: { restart_runtime: () => Promise.reject('Runtime state is unavailable.') } });
  await launcher.actions.retry();
  assert.equal(rendered.at(-1).runtime.detail, 'Runtime state is unavailable.');
  assert.equal(rendered.at(-1).runtime.canRetry, true);
});

test('checks for an update, installs it and follows its progress', async () => {
  const check = { contract: 'quenlark.desktop-update-check.v1', status: 'available', release: { version: '0.3.0', notes: null }, reason: 'newer_version', message: null };
  const { bridge, launcher, rendered } = start({ answers: { check_for_update: Promise.resolve(check), install_update: () => new Promise(() => {}) } });
  await launcher.listening;
  await launcher.actions.checkForUpdate();
  assert.equal(rendered.at(-1).update.phase, 'available');
  launcher.actions.installUpdate();
  bridge.emit('quenlark-update-progress', { generation: 2, state: 'downloading', downloaded: 50, total: 200 });
  assert.equal(rendered.at(-1).update.percent, 25);
  bridge.emit('quenlark-update-progress', { generation: 1, state: 'installing', downloaded: 0, total: null });
  assert.equal(rendered.at(-1).update.phase, 'downloading');
  bridge.emit('quenlark-update-progress', { generation: 2, state: 'installing', downloaded: 0, total: null });
  assert.equal(rendered.at(-1).update.phase, 'installing');
});

test('an update check without an update shows its message', async () => {
  const check = { contract: 'quenlark.desktop-update-check.v1', status: 'offline', release: null, reason: 'network_unavailable', message: 'Quenlark could not reach the update service.' };
  const { launcher, rendered } = start({ answers: { check_for_update: Promise.resolve(check) } });
  await launcher.actions.checkForUpdate();
  assert.equal(rendered.at(-1).update.text, 'Quenlark could not reach the update service.');
});

test('hands the exported diagnostics to a download without claiming it saved', async () => {
  const bundle = { contract: 'quenlark.desktop-diagnostics-bundle.v1', filename: 'quenlark-diagnostics-1.json', contents: '{}' };
  const { launcher, saved, rendered } = start({ answers: { export_diagnostics_bundle: Promise.resolve(bundle) } });
  await launcher.actions.exportDiagnostics();
  assert.deepEqual(saved, [{ name: 'quenlark-diagnostics-1.json', contents: '{}' }]);
  assert.equal(rendered.at(-1).diagnostics.phase, 'handed');
});

test('tells of the exported diagnostics only what the host reports of the download', async () => {
  const bundle = { contract: 'quenlark.desktop-diagnostics-bundle.v1', filename: 'quenlark-diagnostics-1.json', contents: '{}' };
  const cases = [
    [{ state: 'saved', file_name: 'quenlark-diagnostics-1 (1).json' }, { phase: 'saved', filename: 'quenlark-diagnostics-1 (1).json' }],
    [{ state: 'failed', reason: 'The download folder could not be created.' },
      { phase: 'failed', text: 'The diagnostics report was not saved. The download folder could not be created.' }],
    [{ state: 'unheard-of' }, { phase: 'handed', filename: 'quenlark-diagnostics-1.json' }],
  ];
  for (const [download, shown] of cases) {
    const { bridge, launcher, rendered } = start({ answers: { export_diagnostics_bundle: Promise.resolve(bundle) } });
    await launcher.listening;
    bridge.emit('quenlark-page-download', download);  // not this page's export: nothing to tell
    assert.equal(rendered.at(-1).diagnostics.phase, 'idle');
    await launcher.actions.exportDiagnostics();
    bridge.emit('quenlark-page-download', download);
    assert.deepEqual(rendered.at(-1).diagnostics, shown);
  }
});

test('selects an agent through select_agent', async () => {
  const { bridge, launcher, rendered } = start({ answers: { select_agent: Promise.resolve({ status: 'current', agent_id: 'fabrin' }) } });
  await launcher.actions.selectAgent('fabrin');
  assert.deepEqual(bridge.callsOf('select_agent'), [{ agentId: 'fabrin' }]);
  assert.equal(rendered.at(-1).agents.phase, 'current');
});

test('opens outside links in the browser and bundled ones in place', async () => {
  const { bridge, launcher, navigations } = start();
  await launcher.actions.openLink('https://example.org/help');
  await launcher.actions.openLink('/index.html?desktop=starting');
  await launcher.actions.openLink('javascript:alert(1)');
  await launcher.actions.openLink('file:///etc/passwd');
  assert.deepEqual(bridge.callsOf('open_external_url'), [{ url: 'https://example.org/help' }]);
  assert.deepEqual(navigations, ['/index.html?desktop=starting']);
});

test('the progress bar moves only while the window is seen and the runtime is on its way', async () => {
  const { bridge, rendered, page, launcher } = start({ visible: true });
  await launcher.listening;
  const animates = () => progressAnimates(rendered.at(-1));
  assert.equal(animates(), true);
  page.setVisible(false);
  assert.equal(animates(), false);
  page.setVisible(true);
  assert.equal(animates(), true);
  await bridge.emit('quenlark-runtime', { event: 'fatal', message: 'gone', can_retry: true });
  assert.equal(animates(), false);
});

test('a launcher that opens hidden starts without moving', () => {
  assert.equal(progressAnimates(start({ visible: false }).rendered.at(-1)), false);
});
