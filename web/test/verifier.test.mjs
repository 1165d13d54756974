import { test } from 'node:test';
import assert from 'node:assert/strict';
import { verifyArg, typeKind } from '../src/verifier.js';

const field = (name, ...tw) => ({ Name: name, Docs: '', Typewords: tw });
const types = new Map([
  ['T', { Name: 'T', Docs: '', Fields: [field('ID', 'int32'), field('Name', 'string')] }],
  ['A', { Name: 'A', Docs: '', Fields: [field('ID', 'int32'), field('Rest', 'any')] }],
  ['Outer', { Name: 'Outer', Docs: '', Fields: [field('Nested', 'T'), field('List', '[]', 'T')] }],
  ['Empty', { Name: 'Empty', Docs: '', Fields: [] }],
  ['S', { Name: 'S', Docs: '', Values: [{ Name: 'SNew', Value: 'new', Docs: '' }, { Name: 'SActive', Value: 'active', Docs: '' }] }],
  ['I', { Name: 'I', Docs: '', Values: [{ Name: 'One', Value: 1, Docs: '' }, { Name: 'Two', Value: 2, Docs: '' }] }],
  ['None', { Name: 'None', Docs: '', Values: [] }],
  ['__proto__', { Name: '__proto__', Docs: '', Fields: [field('constructor', 'nullable', 'string')] }],
]);

const ok = Symbol('same');

/**
 * Cases: path, value, typewords, then the JSON text of the copy (ok: the
 * value's own JSON text), or an Error carrying the failure message.
 * @type {[string, any, string[], any][]}
 */
const cases = [
  // prefixes
  ['', 1, [], new Error('bad typewords')],
  ['result', 1, [], new Error('result: bad typewords')],
  ['', null, ['nullable', 'int32'], ok],
  ['', 3, ['nullable', 'int32'], ok],
  ['', undefined, ['nullable', 'int32'], new Error('got undefined, expected integer')],
  ['', null, ['nullable'], ok],
  ['', 1, ['nullable'], new Error('bad typewords')],
  ['', [1, 2], ['[]', 'int32'], ok],
  ['', [], ['[]', 'T'], ok],
  ['', null, ['[]', 'int32'], new Error('got null, expected array')],
  ['result[1]', null, ['[]', 'string'], new Error('result[1]: got null, expected array')],
  ['', { a: 1 }, ['[]', 'int32'], new Error('got {"a":1}, expected array')],
  ['', [1, 'x'], ['[]', 'int32'], new Error('[1]: got "x", expected integer')],
  ['', [[1], [2, true]], ['[]', '[]', 'int32'], new Error('[1][1]: got true, expected integer')],
  ['', { a: true, b: null }, ['{}', 'nullable', 'bool'], ok],
  ['', {}, ['{}', 'T'], ok],
  ['', null, ['{}', 'any'], new Error('got null, expected object')],
  ['', null, ['nullable', '{}', 'any'], ok],
  ['', 'x', ['{}', 'any'], new Error('got "x", expected object')],
  ['', [true, 1], ['{}', 'bool'], new Error('.1: got 1, expected bool')],
  ['', { k: { ID: 1 } }, ['{}', 'T'], new Error('.k.Name: got undefined, expected string')],
  // words after a basic or named word
  ['', 1, ['int32', 'string'], new Error('got 1, expected empty typewords')],
  ['', 1, ['any', 'any'], new Error('got 1, expected empty typewords')],
  ['', 1, ['Missing', 'int32'], new Error('got 1, expected empty typewords')],
  ['', [1], ['[]', 'T', 'int32'], new Error('[0]: got 1, expected empty typewords')],
  // basic words
  ['', undefined, ['any'], undefined],
  ['', { x: [null] }, ['any'], ok],
  ['', true, ['bool'], ok],
  ['', 0, ['bool'], new Error('got 0, expected bool')],
  ['', 'true', ['bool'], new Error('got "true", expected bool')],
  ['', 300, ['int8'], ok],
  ['', -1, ['uint8'], ok],
  ['', 1e20, ['int8'], ok],
  ['', 1.5, ['int32'], new Error('got 1.5, expected integer')],
  ['', '1', ['int64'], new Error('got "1", expected integer')],
  ['', null, ['uint64'], new Error('got null, expected integer')],
  ['', 1.5, ['float32'], ok],
  ['', 2, ['float64'], ok],
  ['', '2', ['float64'], new Error('got "2", expected float')],
  ['', 5, ['int64s'], '"5"'],
  ['', -9007199254740992, ['uint64s'], '"-9007199254740992"'],
  ['', 1e21, ['int64s'], '"1000000000000000000000"'],
  ['', 'abc', ['int64s'], ok],
  ['', 1.5, ['int64s'], new Error('got 1.5, expected integer fitting in float without precision loss, or string')],
  ['', null, ['uint64s'], new Error('got null, expected integer fitting in float without precision loss, or string')],
  ['', '', ['string'], ok],
  ['', 1, ['string'], new Error('got 1, expected string')],
  ['', '2024-02-03T04:05:06Z', ['timestamp'], '"2024-02-03T04:05:06.000Z"'],
  ['', '2024-02-03T04:05:06.123456789+02:00', ['timestamp'], '"2024-02-03T02:05:06.123Z"'],
  ['', 'yesterday', ['timestamp'], new Error('invalid date yesterday')],
  ['result', 0, ['timestamp'], new Error('result: got 0, expected string, with timestamp')],
  // named types
  ['', 1, ['Missing'], new Error('unknown type Missing')],
  ['', 1, ['One'], new Error('unknown type One')],
  ['', null, ['T'], new Error('bad value null for named type T')],
  ['', null, ['S'], new Error('bad value null for named type S')],
  ['', { ID: 1, Name: 'n' }, ['T'], ok],
  ['', { Name: 'n', ID: 1 }, ['T'], '{"ID":1,"Name":"n"}'],
  ['', { ID: 1 }, ['T'], new Error('.Name: got undefined, expected string')],
  ['', { ID: 1 }, ['A'], '{"ID":1}'],
  ['', { ID: 1, Rest: null }, ['A'], '{"ID":1,"Rest":null}'],
  ['', { ID: 1, Name: 'n', X: 2 }, ['T'], new Error('unknown key X for struct T')],
  ['', { X: 2, Name: 1 }, ['T'], new Error('.ID: got undefined, expected integer')],
  ['', 5, ['T'], new Error('bad value 5 for struct T')],
  ['', 'a,b', ['T'], new Error('bad value a,b for struct T')],
  ['', [1, 2], ['T'], new Error('.ID: got undefined, expected integer')],
  ['', {}, ['Empty'], ok],
  ['', { Nested: { ID: 1, Name: '' }, List: [{ ID: 2, Name: 'x' }, { ID: true }] }, ['Outer'], new Error('.List[1].ID: got true, expected integer')],
  ['', { List: [] }, ['Outer'], new Error('.Nested: bad value undefined for struct T')],
  ['[0]', { ID: true }, ['T'], new Error('[0].ID: got true, expected integer')],
  ['', { toString: 1 }, ['T'], new Error('.ID: got undefined, expected integer')],
  ['', JSON.parse('{"constructor":"c","__proto__":1}'), ['__proto__'], new Error('unknown key __proto__ for struct __proto__')],
  ['', 'active', ['S'], ok],
  ['', 'pending', ['S'], new Error('unknkown value pending for named strings S')],
  ['', 'New', ['S'], new Error('unknkown value New for named strings S')],
  ['', 1, ['S'], new Error('mistyped value 1 for named strings S')],
  ['', ['new'], ['S'], new Error('mistyped value new for named strings S')],
  ['', 2, ['I'], ok],
  ['', 3, ['I'], new Error('unknkown value 3 for named ints I')],
  ['', '1', ['I'], new Error('mistyped value 1 for named ints I')],
  ['', 1.5, ['I'], new Error('mistyped value 1.5 for named ints I')],
  ['', { a: 1 }, ['I'], new Error('mistyped value [object Object] for named ints I')],
  ['', 1, ['None'], new Error('bad value 1 for named type None, which documents no values')],
  ['result', 'x', ['None'], new Error('result: bad value x for named type None, which documents no values')],
  ['', [null, 'new'], ['[]', 'nullable', 'S'], ok],
];

test('verify into the app, undocumented keys refused', async (t) => {
  for (const [path, value, words, want] of cases) {
    await t.test(`${path || '""'} ${JSON.stringify(value)} ${JSON.stringify(words)}`, () => {
      const frozen = Object.freeze([...words]);
      if (want instanceof Error) {
        assert.throws(() => verifyArg(path, value, frozen, true, false, types), { message: want.message });
        return;
      }
      const got = verifyArg(path, value, frozen, true, false, types);
      assert.equal(JSON.stringify(got), want === ok ? JSON.stringify(value) : want);
    });
  }
});

test('copies are new values; timestamps become dates', () => {
  const value = { Nested: { ID: 1, Name: 'n', Extra: 1 }, List: [{ ID: 2, Name: 'x' }] };
  const got = verifyArg('result', value, ['Outer'], true, true, types);
  assert.notEqual(got, value);
  assert.notEqual(got.List, value.List);
  assert.deepEqual(got, { Nested: { ID: 1, Name: 'n' }, List: [{ ID: 2, Name: 'x' }] });
  const d = verifyArg('', '2024-02-03T04:05:06+01:00', ['timestamp'], true, false, types);
  assert.ok(d instanceof Date);
  assert.equal(d.toISOString(), '2024-02-03T03:05:06.000Z');
  const m = verifyArg('', JSON.parse('{"__proto__":{"ID":1,"Name":""}}'), ['{}', 'T'], true, false, types);
  assert.deepEqual(Object.keys(m), ['__proto__']);
  assert.equal(Object.getPrototypeOf(m), Object.prototype);
});

test('undocumented keys in results pass and are dropped', () => {
  const got = verifyArg('result', { ID: 1, Name: 'n', X: 2 }, ['T'], true, true, types);
  assert.equal(JSON.stringify(got), '{"ID":1,"Name":"n"}');
  // field faults still come first
  assert.throws(() => verifyArg('result', { X: 2 }, ['T'], true, true, types), { message: 'result.ID: got undefined, expected integer' });
});

test('named types are classified by their first value', () => {
  /** @type {[any, string][]} */
  const kinds = [
    [{ Fields: [] }, 'struct'],
    [{ Fields: [], Values: [{ Value: 'x' }] }, 'struct'],
    [{ Values: [{ Value: 'x' }, { Value: 1 }] }, 'strings'],
    [{ Values: [{ Value: 0 }] }, 'ints'],
    [{ Values: [] }, 'empty'],
    [{ Name: 'x' }, 'unknown'],
  ];
  for (const [t, want] of kinds) assert.equal(typeKind(t), want, JSON.stringify(t));
});
