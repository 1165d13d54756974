// The call as curl, fetch and client-script text: run through a shell, a fake fetch and a fake client
// object, each must send exactly the console's body to the function's URL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { callBody, clientText, curlText, fetchText, shellQuote } from '../src/copyas.js';

/** Parameter lists whose texts are hard to quote. */
const cases = [
  ['nothing', []],
  ['a single quote', ["it's"]],
  ['quotes, backslashes and shell syntax', ['"; rm -rf / #', "a\\'b", '$(id) `id` $HOME !! *']],
  ['newlines and tabs', ['line 1\nline 2\t|']],
  ['non-ASCII and a NUL', ['grüße ☃ \u2028', '\u0000']],
  ['nested values', [{ ID: 1, Nested: { Name: "o'k" } }, [null, true, 1.5], '9007199254740993']],
];
const url = "http://127.0.0.1:1/1/it's/echo";

test('curl: the shell hands curl exactly the method, headers, body and URL', () => {
  for (const [name, params] of cases) {
    const line = curlText(url, callBody(params));
    assert.ok(line.startsWith('curl '), name);
    // The shell splits the line into curl's arguments; print them in place of running curl.
    const out = execFileSync('sh', ['-c', 'printf "%s\\0" ' + line.slice('curl '.length)], { encoding: 'utf8' });
    assert.deepEqual(out.split('\0').slice(0, -1), [
      '-sS', '-X', 'POST',
      '-H', 'Accept: application/json',
      '-H', 'Content-Type: application/json',
      '--data-binary', JSON.stringify({ params }),
      url,
    ], name);
  }
});

test('shellQuote leaves nothing for the shell to expand', () => {
  for (const s of ['', "'", "''", '$x', "a'b'c", '\\']) {
    assert.equal(execFileSync('sh', ['-c', 'printf "%s" ' + shellQuote(s)], { encoding: 'utf8' }), s);
  }
});

test('fetch: the text calls fetch with the console request', async () => {
  for (const [name, params] of cases) {
    /** @type {any[]} */
    const calls = [];
    const logged = [];
    const fakeFetch = (/** @type {any[]} */ ...args) => {
      calls.push(args);
      return Promise.resolve({ json: () => Promise.resolve({ result: 'r' }) });
    };
    const fakeConsole = { log: (/** @type {any} */ v) => logged.push(v) };
    await new Function('fetch', 'console', 'return ' + fetchText(url, callBody(params)))(fakeFetch, fakeConsole);
    assert.deepEqual(calls, [[url, { method: 'POST', headers: { Accept: 'application/json', 'Content-Type': 'application/json' }, body: JSON.stringify({ params }) }]], name);
    assert.deepEqual(logged, [{ result: 'r' }], name);
  }
});

test('client script: the text calls the function of the global with the parameters in order', () => {
  for (const [name, params] of cases) {
    /** @type {any[]} */
    const got = [];
    const client = { echo: (/** @type {any[]} */ ...args) => (got.push(args), { then: () => {} }) };
    new Function('mock', clientText('mock', 'echo', params))(client);
    assert.deepEqual(got, [params], name);
  }
  assert.match(clientText('api', 'now', []), /^api\.now\(\)\n\.then\(/);
  // dates go as the JSON text the console sends
  assert.match(clientText('api', 'add', [new Date(0), '5']), /^api\.add\("1970-01-01T00:00:00\.000Z", "5"\)/);
});
