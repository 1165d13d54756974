// Call history per API, kept in the browser's storage: the last calls of each base URL with their
// parameter texts, status, duration and time. What storage holds is checked on reading, since other pages
// and versions write there too.

/** Calls kept per base URL. */
export const maxCalls = 50;
/** Calls whose parameter texts are longer than this, together, are not kept. */
export const maxTextLength = 64 * 1024;

/**
 * A call: its function, parameter texts, HTTP status (null without an answer), the code of the error record
 * it was answered with, duration in seconds and time. A call whose parameters were too large to keep is
 * kept without them, marked dropped.
 * @typedef {{fn: string, params: string[], status: number | null, code?: string | null, dropped?: boolean, duration: number, time: number}} Call
 * @typedef {Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>} Store
 */

/** @param {string} baseURL */
export function historyKey(baseURL) {
  return 'zedorazed-history ' + baseURL;
}

/** @param {any} c @returns {c is Call} */
function isCall(c) {
  return (
    c !== null &&
    typeof c === 'object' &&
    typeof c.fn === 'string' &&
    Array.isArray(c.params) &&
    c.params.every((/** @type {any} */ p) => typeof p === 'string') &&
    (c.status === null || Number.isInteger(c.status)) &&
    (c.code === undefined || c.code === null || typeof c.code === 'string') &&
    (c.dropped === undefined || typeof c.dropped === 'boolean') &&
    typeof c.duration === 'number' &&
    Number.isFinite(c.time)
  );
}

/**
 * The calls kept for a base URL, oldest first; nothing when storage is unavailable or holds no valid list.
 * @param {Store | null} store
 * @param {string} baseURL
 * @returns {Call[]}
 */
export function readHistory(store, baseURL) {
  try {
    const list = JSON.parse((store && store.getItem(historyKey(baseURL))) || '[]');
    return Array.isArray(list) ? list.filter(isCall).slice(-maxCalls) : [];
  } catch {
    return [];
  }
}

/**
 * @param {Store | null} store
 * @param {string} baseURL
 * @param {Call[]} calls
 */
function write(store, baseURL, calls) {
  if (!store) return;
  try {
    if (calls.length === 0) store.removeItem(historyKey(baseURL));
    else store.setItem(historyKey(baseURL), JSON.stringify(calls));
  } catch {
    // Storage full or refused: the history is a convenience, the call itself went through.
  }
}

/**
 * Adds a call, keeping the last maxCalls of the base URL; returns the kept list. A call whose parameter
 * texts are longer than maxTextLength together is kept without them, marked dropped.
 * @param {Store | null} store
 * @param {string} baseURL
 * @param {Call} call
 */
export function addCall(store, baseURL, call) {
  const calls = readHistory(store, baseURL);
  if (call.params.reduce((n, p) => n + p.length, 0) > maxTextLength) calls.push({ ...call, params: [], dropped: true });
  else calls.push(call);
  const kept = calls.slice(-maxCalls);
  write(store, baseURL, kept);
  return kept;
}

/**
 * Removes the calls of one function from a base URL's history; returns the kept list.
 * @param {Store | null} store
 * @param {string} baseURL
 * @param {string} fn
 */
export function clearCalls(store, baseURL, fn) {
  const kept = readHistory(store, baseURL).filter((c) => c.fn !== fn);
  write(store, baseURL, kept);
  return kept;
}

/** The page's local storage, or null where the browser refuses it. */
export function localStore() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}
