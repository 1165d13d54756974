// The call history store: bounds per base URL, separation of APIs and functions, and what it makes of
// storage contents it did not write or cannot write to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { addCall, clearCalls, historyKey, maxCalls, maxTextLength, readHistory } from '../src/history.js';

/** A storage in memory; full ones refuse to store. */
function memoryStore(full = false) {
  /** @type {Map<string, string>} */
  const m = new Map();
  return {
    m,
    getItem: (/** @type {string} */ k) => m.get(k) ?? null,
    setItem: (/** @type {string} */ k, /** @type {string} */ v) => {
      if (full) throw new Error('QuotaExceededError');
      m.set(k, v);
    },
    removeItem: (/** @type {string} */ k) => void m.delete(k),
  };
}
const call = (/** @type {string} */ fn, /** @type {number} */ n) => ({ fn, params: [String(n)], status: 200, duration: 0.01, time: 1000 + n });
const A = 'http://a/api/';
const B = 'http://b/api/';

test('at most 50 calls per base URL, the newest kept; APIs apart', () => {
  const s = memoryStore();
  for (let i = 0; i < maxCalls + 7; i++) addCall(s, A, call('echo', i));
  addCall(s, B, call('echo', 999));
  const a = readHistory(s, A);
  assert.equal(a.length, maxCalls);
  assert.deepEqual([a[0].params, a.at(-1)?.params], [['7'], [String(maxCalls + 6)]]);
  assert.deepEqual(readHistory(s, B).map((c) => c.params[0]), ['999']);
});

test('clearing removes the calls of one function only; the last one removes the key', () => {
  const s = memoryStore();
  addCall(s, A, call('echo', 1));
  addCall(s, A, call('sum', 2));
  addCall(s, A, call('echo', 3));
  assert.deepEqual(clearCalls(s, A, 'echo').map((c) => c.fn), ['sum']);
  assert.deepEqual(clearCalls(s, A, 'sum'), []);
  assert.equal(s.m.has(historyKey(A)), false);
});

test('storage it cannot trust or use', () => {
  /** @type {[string, string | null, number][]} */
  const cases = [
    ['nothing stored', null, 0],
    ['not JSON', '{', 0],
    ['not a list', '{"fn":"echo"}', 0],
    ['bad entries dropped, good kept', JSON.stringify([call('echo', 1), { fn: 1 }, null, { ...call('x', 2), params: [3] }, { ...call('y', 3), status: '200' }, call('sum', 4)]), 2],
    ['too many kept to the newest', JSON.stringify(Array.from({ length: 80 }, (_, i) => call('f', i))), maxCalls],
  ];
  for (const [name, stored, want] of cases) {
    const s = memoryStore();
    if (stored !== null) s.m.set(historyKey(A), stored);
    assert.equal(readHistory(s, A).length, want, name);
  }
  assert.deepEqual(readHistory(null, A), []);
  // a full storage: the call is not kept and nothing fails
  assert.deepEqual(addCall(memoryStore(true), A, call('echo', 1)).map((c) => c.fn), ['echo']);
  assert.deepEqual(readHistory(memoryStore(true), A), []);
});

test('calls with very long parameter texts are kept without them, marked dropped', () => {
  const s = memoryStore();
  addCall(s, A, { ...call('echo', 1), params: ['x'.repeat(maxTextLength + 1)] });
  addCall(s, A, { ...call('echo', 2), params: ['x'.repeat(maxTextLength / 2), 'y'.repeat(maxTextLength / 2)] });
  assert.deepEqual(
    readHistory(s, A).map((c) => [c.time, c.params.map((p) => p.length), c.dropped ?? false]),
    [[1001, [], true], [1002, [maxTextLength / 2, maxTextLength / 2], false]],
  );
  assert.ok((s.m.get(historyKey(A)) || '').length < maxTextLength * 1.1, 'the dropped texts are not stored');
});

test('error codes and dropped marks: kept, and checked on reading', () => {
  const s = memoryStore();
  addCall(s, A, { ...call('echo', 1), code: 'badSig' });
  assert.equal(readHistory(s, A)[0].code, 'badSig');
  /** @type {[string, object, number][]} */
  const cases = [
    ['a code that is not text', { code: 42 }, 0],
    ['a dropped mark that is not a flag', { dropped: 'yes' }, 0],
    ['an older record without either', {}, 1],
    ['a null code', { code: null }, 1],
  ];
  for (const [name, extra, want] of cases) {
    s.m.set(historyKey(B), JSON.stringify([{ ...call('echo', 1), ...extra }]));
    assert.equal(readHistory(s, B).length, want, name);
  }
});
