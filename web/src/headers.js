// Request headers per API that every console call sends, such as a credential: the rows the user entered,
// which of them to mask, where they are kept, and the header list of a call. Rows are kept in the
// session's storage unless the user asks to remember them on this device; storage contents are checked on
// reading, since other pages and versions write there too.

/**
 * A row of the headers block. A secret row's value is masked; rows made for a credential are secret.
 * @typedef {{name: string, value: string, secret: boolean}} HeaderRow
 * @typedef {{rows: HeaderRow[], remember: boolean}} HeaderSet
 * @typedef {Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>} Store
 */

/** The headers of every call, which rows cannot replace. */
export const callDefaults = /** @type {const} */ ([
  ['Accept', 'application/json'],
  ['Content-Type', 'application/json'],
]);

/** @param {string} baseURL */
export function headersKey(baseURL) {
  return 'zedorazed-headers ' + baseURL;
}

/**
 * Whether a row's value is masked: credential rows, and headers whose names say they carry one.
 * @param {HeaderRow} row
 */
export function masked(row) {
  return row.secret || /authorization|key|token|secret|password/i.test(row.name);
}

/** @param {any} r @returns {r is HeaderRow} */
function isRow(r) {
  return r !== null && typeof r === 'object' && typeof r.name === 'string' && typeof r.value === 'string' && typeof r.secret === 'boolean';
}

/**
 * @param {Store | null} store
 * @param {string} baseURL
 * @returns {HeaderRow[] | null}
 */
function readRows(store, baseURL) {
  try {
    const text = store && store.getItem(headersKey(baseURL));
    if (!text) return null;
    const rows = JSON.parse(text);
    return Array.isArray(rows) && rows.every(isRow) ? rows.map((r) => ({ name: r.name, value: r.value, secret: r.secret })) : null;
  } catch {
    return null;
  }
}

/**
 * The rows of a base URL: those remembered on this device, else those of the session, else none.
 * @param {{local: Store | null, session: Store | null}} stores
 * @param {string} baseURL
 * @returns {HeaderSet}
 */
export function readHeaders(stores, baseURL) {
  const local = readRows(stores.local, baseURL);
  if (local) return { rows: local, remember: true };
  return { rows: readRows(stores.session, baseURL) || [], remember: false };
}

/**
 * Keeps the rows where the set says, and removes them from the other store. A storage that refuses
 * leaves the rows for this showing only.
 * @param {{local: Store | null, session: Store | null}} stores
 * @param {string} baseURL
 * @param {HeaderSet} set
 */
export function writeHeaders(stores, baseURL, set) {
  const [keep, drop] = set.remember ? [stores.local, stores.session] : [stores.session, stores.local];
  const key = headersKey(baseURL);
  try {
    drop?.removeItem(key);
  } catch {}
  try {
    // A remembered empty list stays, so that the choice to remember does.
    if (set.rows.length === 0 && !set.remember) keep?.removeItem(key);
    else keep?.setItem(key, JSON.stringify(set.rows));
  } catch {}
}

/** Names a page may not set on a request: the browser drops them. */
const forbidden = new Set([
  'accept-charset', 'accept-encoding', 'access-control-request-headers', 'access-control-request-method', 'connection',
  'content-length', 'cookie', 'cookie2', 'date', 'dnt', 'expect', 'host', 'keep-alive', 'origin', 'referer', 'set-cookie',
  'te', 'trailer', 'transfer-encoding', 'upgrade', 'via',
]);

/**
 * Why a row cannot be sent, or "" when it can. Rows without a name are left out of calls and are no fault.
 * @param {HeaderRow} row
 */
export function rowProblem(row) {
  const name = row.name.trim();
  if (name === '') return '';
  if (!/^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/.test(name)) return 'not a header name: ' + JSON.stringify(name);
  const lower = name.toLowerCase();
  if (callDefaults.some(([n]) => n.toLowerCase() === lower)) return name + ' is set by the console';
  if (forbidden.has(lower) || lower.startsWith('proxy-') || lower.startsWith('sec-')) return name + ' cannot be sent from a page';
  // Printable ASCII only: other characters go out in different encodings from the browser and from the
  // copied programs.
  if (/[^\t\x20-\x7e]/.test(row.value)) return 'the value of ' + name + ' holds a character other than printable ASCII';
  return '';
}

/**
 * The rows' headers of a call, in row order: named rows only, names trimmed, values without surrounding
 * white space, rows of one name (in any case) joined into one header by ", " under the first row's
 * spelling. Throws the first row's problem.
 * @param {HeaderRow[]} rows
 * @returns {[string, string][]}
 */
export function extraHeaders(rows) {
  /** @type {Map<string, [string, string]>} */
  const byName = new Map();
  for (const row of rows) {
    const problem = rowProblem(row);
    if (problem) throw new Error(problem);
    const name = row.name.trim();
    if (name === '') continue;
    const value = row.value.trim();
    const seen = byName.get(name.toLowerCase());
    if (seen) seen[1] += ', ' + value;
    else byName.set(name.toLowerCase(), [name, value]);
  }
  return [...byName.values()];
}

/**
 * All headers of a call: the console's own, then the rows'.
 * @param {HeaderRow[]} rows
 * @returns {[string, string][]}
 */
export function callHeaders(rows) {
  return [...callDefaults.map(([n, v]) => /** @type {[string, string]} */ ([n, v])), ...extraHeaders(rows)];
}

/** The page's session storage, or null where the browser refuses it. */
export function sessionStore() {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}
