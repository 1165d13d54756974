import { test } from 'node:test';
import assert from 'node:assert/strict';
import { packState, parseState } from '../src/state.js';

const example = 'http://localhost:8080/1/example/';

test('packState', async (t) => {
  const cases = [
    { name: 'empty state', state: [], hash: '' },
    { name: 'base URL and entry', state: [example, 's=Example'], hash: '#http%3A%2F%2Flocalhost%3A8080%2F1%2Fexample%2F s%3DExample' },
    { name: 'a space is %20', state: ['a b'], hash: '#a%20b' },
    { name: 'nested lists', state: ['x', ['y', 'z'], 'w'], hash: '#x [ y z ] w' },
    { name: 'empty nested list', state: ['x', []], hash: '#x [ ]' },
    { name: 'deeper nesting', state: [['a', ['b']]], hash: '#[ a [ b ] ]' },
    { name: 'unreserved characters stay', state: ["-_.!~*'()"], hash: "#-_.!~*'()" },
    { name: 'brackets inside a word are encoded', state: ['[a]'], hash: '#%5Ba%5D' },
    { name: 'non-ASCII as UTF-8 bytes', state: ['é'], hash: '#%C3%A9' },
  ];
  for (const c of cases) await t.test(c.name, () => assert.equal(packState(c.state), c.hash));
});

test('parseState', async (t) => {
  const cases = [
    { name: 'empty hash', hash: '', state: [] },
    { name: 'base URL and entry', hash: '#http%3A%2F%2Flocalhost%3A8080%2F1%2Fexample%2F s%3DExample', state: [example, 's=Example'] },
    { name: 'nested list', hash: '#x [ y z ] w', state: ['x', ['y', 'z'], 'w'] },
    { name: 'nested in nested', hash: '#[ a [ b ] c ] d', state: [['a', ['b'], 'c'], 'd'] },
    { name: 'empty nested list', hash: '#x [ ] y', state: ['x', [], 'y'] },
    { name: 'a packed space separates words', hash: '#a%20b', state: ['a', 'b'] },
    { name: 'consecutive spaces give empty words', hash: '#a  b', state: ['a', '', 'b'] },
    { name: 'a top-level "]" ends the parse', hash: '#a ] b', state: ['a'] },
    { name: 'packed brackets are bracket words', hash: '#%5B a %5D b', state: [['a'], 'b'] },
    { name: 'unclosed nested list runs to the end', hash: '#a [ b', state: ['a', ['b']] },
    { name: 'a base URL not encoded', hash: '#' + example, state: [example] },
    { name: 'a base URL encoded whole, as the landing page sends it', hash: '#' + encodeURIComponent(example), state: [example] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(parseState(c.hash), c.state));
});

test('parseState refuses bad percent-encoding', () => {
  assert.throws(() => parseState('#%E0%A4%A'), URIError);
});

test('states of words without spaces or bracket words come back intact', () => {
  const states = [[example, 's=Example'], ['a', ['b', ['c', []]], 'd'], ['f=echo', 't=a%b', 'ü/?#&']];
  for (const s of states) assert.deepEqual(parseState(packState(s)), s);
});
