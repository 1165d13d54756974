// Header rows: where they are kept (the session by default, this device when asked, never both), what
// storage contents are taken back, which rows are masked, and the headers a call sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { callHeaders, extraHeaders, headersKey, masked, readHeaders, rowProblem, writeHeaders } from '../src/headers.js';

/** A storage in memory; a refusing one throws on every write. */
function memoryStore(refuse = false) {
  /** @type {Map<string, string>} */
  const m = new Map();
  return {
    m,
    getItem: (/** @type {string} */ k) => m.get(k) ?? null,
    setItem: (/** @type {string} */ k, /** @type {string} */ v) => {
      if (refuse) throw new Error('SecurityError');
      m.set(k, v);
    },
    removeItem: (/** @type {string} */ k) => {
      if (refuse) throw new Error('SecurityError');
      m.delete(k);
    },
  };
}
const A = 'http://a/api/';
const B = 'http://b/api/';
const bearer = { name: 'Authorization', value: 'Bearer t', secret: true };

test('kept in the session by default, on this device when asked, never in both', () => {
  const stores = { local: memoryStore(), session: memoryStore() };
  assert.deepEqual(readHeaders(stores, A), { rows: [], remember: false });
  writeHeaders(stores, A, { rows: [bearer], remember: false });
  assert.deepEqual([...stores.session.m.keys()], [headersKey(A)]);
  assert.equal(stores.local.m.size, 0);
  assert.deepEqual(readHeaders(stores, A), { rows: [bearer], remember: false });
  assert.deepEqual(readHeaders(stores, B), { rows: [], remember: false }, 'per base URL');

  writeHeaders(stores, A, { rows: [bearer], remember: true });
  assert.equal(stores.session.m.size, 0);
  assert.deepEqual(readHeaders(stores, A), { rows: [bearer], remember: true });
  // remembering stays chosen with no rows; forgetting with no rows leaves nothing behind
  writeHeaders(stores, A, { rows: [], remember: true });
  assert.deepEqual(readHeaders(stores, A), { rows: [], remember: true });
  writeHeaders(stores, A, { rows: [], remember: false });
  assert.deepEqual([stores.local.m.size, stores.session.m.size], [0, 0]);
});

test('storage contents that are not rows are ignored; refusing storages fail nothing', () => {
  /** @type {[string, string, boolean][]} */
  const cases = [
    ['not JSON', '{', false],
    ['not a list', '{"name":"a"}', false],
    ['a row without its flag', '[{"name":"a","value":"b"}]', false],
    ['a value that is not text', '[{"name":"a","value":1,"secret":false}]', false],
    ['rows', '[{"name":"a","value":"b","secret":false}]', true],
  ];
  for (const [name, text, taken] of cases) {
    const stores = { local: memoryStore(), session: memoryStore() };
    stores.local.m.set(headersKey(A), text);
    assert.equal(readHeaders(stores, A).remember, taken, name);
  }
  const refusing = { local: memoryStore(true), session: memoryStore(true) };
  writeHeaders(refusing, A, { rows: [bearer], remember: true });
  assert.deepEqual(readHeaders({ local: null, session: null }, A), { rows: [], remember: false });
});

test('masked: credential rows and names that say they carry one', () => {
  /** @type {[string, boolean, boolean][]} */
  const cases = [
    ['Authorization', false, true],
    ['proxy-authorization', false, true],
    ['X-API-Key', false, true],
    ['X-Auth-Token', false, true],
    ['X-Trace', false, false],
    ['X-Trace', true, true],
  ];
  for (const [name, secret, want] of cases) assert.equal(masked({ name, value: '', secret }), want, name);
});

test('rows that cannot be sent, and the headers of a call', () => {
  /** @type {[string, string, RegExp | ''][]} */
  const cases = [
    ['X-Key', 'v', ''],
    ['', 'ignored', ''],
    ['  X-Key  ', 'v', ''],
    ['X Key', 'v', /^not a header name/],
    ['Grüße', 'v', /^not a header name/],
    ['content-type', 'text/plain', /set by the console$/],
    ['Accept', '*/*', /set by the console$/],
    ['Cookie', 'a=b', /cannot be sent from a page$/],
    ['Sec-Fetch-Mode', 'cors', /cannot be sent from a page$/],
    ['Proxy-Authorization', 'x', /cannot be sent from a page$/],
    ['X-Key', 'a\r\nX-Other: b', /other than printable ASCII$/],
    ['X-Key', 'é', /other than printable ASCII$/],
  ];
  for (const [name, value, want] of cases) {
    const p = rowProblem({ name, value, secret: false });
    if (want === '') assert.equal(p, '', name);
    else assert.match(p, want, name);
  }
  assert.throws(() => extraHeaders([bearer, { name: 'X Key', value: '', secret: false }]), /not a header name/);
  assert.deepEqual(
    callHeaders([
      { name: ' X-Trace ', value: ' one ', secret: false },
      bearer,
      { name: '', value: 'nameless', secret: false },
      { name: 'x-trace', value: 'two', secret: false },
    ]),
    [['Accept', 'application/json'], ['Content-Type', 'application/json'], ['X-Trace', 'one, two'], ['Authorization', 'Bearer t']],
  );
});
