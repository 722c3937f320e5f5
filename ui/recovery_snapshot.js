// The renderer recovery snapshot the host keeps for this page while it is alive, and hands back
// after it reloaded a crashed or stalled page. The limits mirror the host's, so a snapshot the
// page sends is never refused for its size.
export const SNAPSHOT_CONTRACT = 'quenlark.renderer-recovery.v1';
export const SETTINGS_SECTION_KEY = 'quenlark.settings.section';

const MAX_ENTRIES = 4;
const MAX_KEY_CHARS = 160;
const MAX_VALUE_CHARS = 8192;
const MAX_TOTAL_CHARS = 16384;
const MAX_PATH_CHARS = 512;
const DRAFT_SEPARATOR = '-prompt-draft:';
const DRAFT_SCOPE = /^[A-Za-z0-9._-]{1,64}$/;
const DRAFT_NAME = /^[A-Za-z0-9_-]{1,80}$/;

function charCount(text) {
  return Array.from(text).length;
}

export function isRecoverableKey(key) {
  if (key === SETTINGS_SECTION_KEY) return true;
  const at = key.indexOf(DRAFT_SEPARATOR);
  if (at < 0) return false;
  const scope = key.slice(0, at);
  const rest = key.slice(at + DRAFT_SEPARATOR.length);
  if (!rest.endsWith('-v1')) return false;
  return DRAFT_SCOPE.test(scope) && DRAFT_NAME.test(rest.slice(0, -3));
}

export function isRecoverablePath(path) {
  return typeof path === 'string' && path.startsWith('/') && !path.startsWith('//') &&
    charCount(path) <= MAX_PATH_CHARS && !/[#?\\\u0000]/.test(path);
}

function storageEntries(storage) {
  const entries = [];
  for (let i = 0; i < storage.length; i += 1) {
    const key = storage.key(i);
    if (key !== null) entries.push({ key, value: storage.getItem(key) ?? '' });
  }
  return entries;
}

// The open settings section first, then the prompt drafts, within the host's limits.
export function buildSnapshot(path, storage) {
  const candidates = storageEntries(storage)
    .filter((entry) => isRecoverableKey(entry.key))
    .sort((a, b) => Number(b.key === SETTINGS_SECTION_KEY) - Number(a.key === SETTINGS_SECTION_KEY));
  const session = [];
  let total = 0;
  for (const entry of candidates) {
    if (session.length === MAX_ENTRIES) break;
    const keyChars = charCount(entry.key);
    const valueChars = charCount(entry.value);
    if (keyChars > MAX_KEY_CHARS || valueChars > MAX_VALUE_CHARS) continue;
    if (total + keyChars + valueChars > MAX_TOTAL_CHARS) continue;
    total += keyChars + valueChars;
    session.push({ key: entry.key, value: entry.value });
  }
  return { contract: SNAPSHOT_CONTRACT, path: isRecoverablePath(path) ? path : '/', session };
}

// Writes the entries back and says where the page should return to, if anywhere.
export function restoreSnapshot(snapshot, storage) {
  if (snapshot === null || typeof snapshot !== 'object' || snapshot.contract !== SNAPSHOT_CONTRACT) {
    return null;
  }
  for (const entry of Array.isArray(snapshot.session) ? snapshot.session : []) {
    if (entry && typeof entry.key === 'string' && typeof entry.value === 'string' &&
        isRecoverableKey(entry.key)) {
      storage.setItem(entry.key, entry.value);
    }
  }
  return isRecoverablePath(snapshot.path) ? snapshot.path : null;
}
