// The launcher's behaviour, apart from the document: it takes the command bridge, the page's
// location and storage, timers and a view, so it runs the same in the window and under test.
import { buildSnapshot, restoreSnapshot } from './recovery_snapshot.js';
import { INITIAL_RUNTIME, runtimeStatusFor } from './runtime_status.js';
import { answerSaveRequests } from './save_requests.js';

export const HEARTBEAT_INTERVAL_MS = 3000;
export const AGENTS = Object.freeze([Object.freeze({ id: 'fabrin', name: 'Fabrin' })]);
const MODES = new Set(['starting', 'switching', 'recovery']);

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return 'Something went wrong.';
}

export function readLaunchQuery(search) {
  const query = new URLSearchParams(search);
  const desktop = query.get('desktop');
  return {
    mode: MODES.has(desktop) ? desktop : 'starting',
    agent: query.get('agent'),
  };
}

const UPDATE_STATUS_TEXT = {
  no_update: 'Quenlark is up to date.',
};

export function startLauncher({ bridge, view, page, timers = globalThis, saveHandlers = [] }) {
  const launch = readLaunchQuery(page.search);
  let state = {
    mode: launch.mode,
    agent: launch.agent,
    runtime: INITIAL_RUNTIME,
    // Whether the window is seen: nothing moves on a page that nobody can see.
    visible: typeof page.isVisible === 'function' ? page.isVisible() : true,
    update: { phase: 'idle' },
    diagnostics: { phase: 'idle' },
    agents: { list: AGENTS, selected: launch.agent ?? AGENTS[0].id, phase: 'idle' },
  };
  let updateGeneration = 0;
  const stops = [];

  function update(changes) {
    state = { ...state, ...changes };
    view.render(state);
  }

  async function heartbeat() {
    const snapshot = buildSnapshot(page.pathname, page.storage);
    let answer;
    try {
      answer = await bridge.invoke('renderer_heartbeat', { snapshot });
    } catch {
      return;  // the host's watchdog decides what a missed heartbeat means
    }
    if (answer && answer.restore) {
      const path = restoreSnapshot(answer.restore, page.storage);
      if (path !== null && path !== page.pathname) page.navigate(path);
    }
  }

  function onRuntimeEvent(event) {
    const runtime = runtimeStatusFor(event);
    if (runtime !== null) update({ runtime });
  }

  function onUpdateProgress(progress) {
    if (!progress || !Number.isInteger(progress.generation) || progress.generation < updateGeneration) return;
    updateGeneration = progress.generation;
    if (progress.state === 'installing') {
      update({ update: { phase: 'installing' } });
    } else if (progress.state === 'downloading') {
      const total = Number.isInteger(progress.total) && progress.total > 0 ? progress.total : null;
      const percent = total === null ? null : Math.min(100, Math.floor((progress.downloaded * 100) / total));
      update({ update: { ...state.update, phase: 'downloading', percent } });
    }
  }

  // Only the download this page handed on is reported; the host knows when its file is complete.
  function onPageDownload(download) {
    if (state.diagnostics.phase !== 'handed' || !download) return;
    if (download.state === 'saved' && typeof download.file_name === 'string') {
      update({ diagnostics: { phase: 'saved', filename: download.file_name } });
    } else if (download.state === 'failed') {
      const reason = typeof download.reason === 'string' ? ` ${download.reason}` : '';
      update({ diagnostics: { phase: 'failed', text: `The diagnostics report was not saved.${reason}` } });
    }
  }

  const actions = {
    async retry() {
      update({ runtime: { phase: 'starting', text: 'Starting the local runtime…' } });
      try {
        await bridge.invoke('restart_runtime', { openDirectory: false });
      } catch (error) {
        update({ runtime: { phase: 'fatal', text: 'Quenlark could not restart its local runtime.', detail: errorText(error), canRetry: true } });
      }
    },

    async checkForUpdate() {
      update({ update: { phase: 'checking' } });
      try {
        const result = await bridge.invoke('check_for_update', {});
        if (result.status === 'available') {
          update({ update: { phase: 'available', version: result.release.version, notes: result.release.notes } });
        } else {
          update({ update: { phase: 'checked', text: UPDATE_STATUS_TEXT[result.status] ?? result.message } });
        }
      } catch (error) {
        update({ update: { phase: 'failed', text: errorText(error) } });
      }
    },

    async installUpdate() {
      update({ update: { ...state.update, phase: 'downloading', percent: null } });
      try {
        const installed = await bridge.invoke('install_update', {});
        if (installed === false) update({ update: { phase: 'checked', text: 'No update is offered right now.' } });
      } catch (error) {
        update({ update: { phase: 'failed', text: errorText(error) } });
      }
    },

    async cancelUpdate() {
      try {
        await bridge.invoke('cancel_update', {});
      } catch (error) {
        update({ update: { phase: 'failed', text: errorText(error) } });
      }
    },

    async exportDiagnostics() {
      update({ diagnostics: { phase: 'exporting' } });
      try {
        const bundle = await bridge.invoke('export_diagnostics_bundle', {});
        view.saveFile(bundle.filename, bundle.contents);
        // The page only hands the file to the download; the host tells whether it was saved.
        update({ diagnostics: { phase: 'handed', filename: bundle.filename } });
      } catch (error) {
        update({ diagnostics: { phase: 'failed', text: errorText(error) } });
      }
    },

    async selectAgent(agentId) {
      update({ agents: { ...state.agents, selected: agentId, phase: 'selecting' } });
      try {
        const selection = await bridge.invoke('select_agent', { agentId });
        update({ agents: { ...state.agents, phase: selection.status } });
      } catch (error) {
        update({ agents: { ...state.agents, phase: 'failed', text: errorText(error) } });
      }
    },

    // Pages of the bundled origin open in place; every other address goes to the browser.
    async openLink(href) {
      let target;
      let base;
      try {
        base = new URL(page.origin);
        target = new URL(href, base);
      } catch {
        return;
      }
      // Compared by scheme and host: a scheme of our own has an opaque origin in some engines.
      if (target.protocol === base.protocol && target.host === base.host) {
        page.navigate(target.pathname + target.search + target.hash);
        return;
      }
      if (target.protocol !== 'https:' && target.protocol !== 'http:') return;
      try {
        await bridge.invoke('open_external_url', { url: target.href });
      } catch (error) {
        update({ notice: errorText(error) });
      }
    },

    stop() {
      for (const stopOne of stops.splice(0)) stopOne();
    },
  };

  const listening = Promise.all([
    bridge.listen('quenlark-runtime', onRuntimeEvent),
    bridge.listen('quenlark-update-progress', onUpdateProgress),
    bridge.listen('quenlark-page-download', onPageDownload),
    answerSaveRequests({ bridge, event: 'quenlark://close-requested', command: 'complete_app_close', handlers: saveHandlers, timers }),
    answerSaveRequests({ bridge, event: 'quenlark://update-flush-requested', command: 'complete_update_flush', handlers: saveHandlers, timers }),
  ]).then((unlisteners) => {
    for (const unlisten of unlisteners) if (typeof unlisten === 'function') stops.push(unlisten);
  });

  const interval = timers.setInterval(heartbeat, HEARTBEAT_INTERVAL_MS);
  stops.push(() => timers.clearInterval(interval));
  stops.push(page.onVisible(heartbeat));
  if (typeof page.onVisibilityChange === 'function') {
    stops.push(page.onVisibilityChange((visible) => update({ visible })));
  }

  view.render(state);
  if (state.mode === 'starting') {
    bridge.invoke('record_startup_milestone', { milestone: 'auth_screen_interactive' }).catch(() => {});
  }
  heartbeat();

  return { actions, listening, state: () => state };
}
