// Ranking of "jump to" over navigation entries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rank, searchIndex } from '../src/jump.js';

const entries = [
  ['Example', 'The example API.'],
  ['ExampleType', 'A type that shows every kind of field.'],
  ['echo', 'Returns its argument.'],
  ['Echoes', 'Signatures of echo functions.'],
  ['reEcho', ''],
  ['sum', 'Adds two numbers, like an echo of both.'],
  ['hmacSign', 'Signs a message.'],
  ['ECHO', ''],
].map(([name, docs]) => ({ name, docs, item: name }));
const index = searchIndex(entries);

test('exact names first, then prefixes, then names containing the query, then docs', () => {
  /** @type {[string, string[]][]} */
  const cases = [
    ['echo', ['echo', 'ECHO', 'Echoes', 'reEcho', 'sum']],
    ['  Echo ', ['echo', 'ECHO', 'Echoes', 'reEcho', 'sum']],
    ['ex', ['Example', 'ExampleType']],
    ['exampletype', ['ExampleType']],
    ['sign', ['hmacSign', 'Echoes']],
    ['message', ['hmacSign']],
    ['nothing like it', []],
    ['', []],
    ['   ', []],
  ];
  for (const [query, want] of cases) assert.deepEqual(rank(index, query).map((e) => e.item), want, JSON.stringify(query));
});

test('the limit keeps the best', () => {
  assert.deepEqual(rank(index, 'echo', 3).map((e) => e.item), ['echo', 'ECHO', 'Echoes']);
  assert.deepEqual(rank(index, 'e', 1).map((e) => e.item), ['echo']);
  // a large list: fn7 exact, then fn70..fn79 by length, then the longer ones in list order
  const many = searchIndex(Array.from({ length: 10000 }, (_, i) => ({ name: 'fn' + i, docs: '', item: i })));
  assert.deepEqual(rank(many, 'FN7', 12).map((e) => e.item), [7, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 700]);
});
