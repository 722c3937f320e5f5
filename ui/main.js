import { desktopBridge } from './bridge.js';
import { startLauncher } from './launcher.js';
import { documentView } from './view.js';

const page = {
  origin: `${window.location.protocol}//${window.location.host}`,
  search: window.location.search,
  pathname: window.location.pathname,
  storage: window.sessionStorage,
  navigate(path) {
    window.location.assign(new URL(path, window.location.href).href);
  },
  onVisible(callback) {
    const listener = () => {
      if (document.visibilityState === 'visible') callback();
    };
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
  isVisible: () => document.visibilityState === 'visible',
  onVisibilityChange(callback) {
    const listener = () => callback(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
};

// Scripts of this page that hold unsaved work add a save handler here; both save requests of the
// host (before a close and before an update) run every one of them.
const saveHandlers = [];
window.quenlarkSaveHandlers = saveHandlers;

const launcher = startLauncher({ bridge: desktopBridge(), view: documentView(document), page, saveHandlers });
const { actions } = launcher;

const byId = (id) => document.getElementById(id);
byId('retry').addEventListener('click', () => actions.retry());
byId('check-update').addEventListener('click', () => actions.checkForUpdate());
byId('install-update').addEventListener('click', () => actions.installUpdate());
byId('cancel-update').addEventListener('click', () => actions.cancelUpdate());
byId('export-diagnostics').addEventListener('click', () => actions.exportDiagnostics());
byId('select-agent').addEventListener('click', () => actions.selectAgent(byId('agent-choice').value));

// Links never navigate the window away from the bundled pages on their own.
document.addEventListener('click', (event) => {
  const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
  if (link === null || link.hasAttribute('download')) return;
  event.preventDefault();
  actions.openLink(link.getAttribute('href'));
});
