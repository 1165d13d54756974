// The call as curl, fetch and client-script text: run through a shell, a fake fetch and a fake client
// object, each must send exactly the console's body to the function's URL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { callBody, clientText, curlText, fetchText, goString, goText, pyString, pythonText, shellQuote } from '../src/copyas.js';
import { callHeaders } from '../src/headers.js';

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

/** Header rows that are hard to quote, and the headers of a call with them. */
const rows = [
  { name: 'Authorization', value: `Bearer a"b\\c'd $x \`id\``, secret: true },
  { name: 'X-API-Key', value: '%s {} \\n', secret: true },
  { name: 'x-trace', value: 'one', secret: false },
  { name: 'X-Trace', value: 'two', secret: false },
];
const headers = callHeaders(rows);

/**
 * Runs a program text against a server that records what it receives and answers with a fixed body.
 * @param {(url: string) => Promise<string>} run gives the program's output for the URL
 * @returns {Promise<{out: string, seen: {method?: string, url?: string, headers: http.IncomingHttpHeaders, body: string}}>}
 */
async function against(run) {
  const seen = { method: '', url: '', headers: {}, body: '' };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      Object.assign(seen, { method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': 'application/json' }).end('{"result":"☃ ok"}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  try {
    return { out: await run(`http://127.0.0.1:${port}/1/it's/echo`), seen };
  } finally {
    server.close();
  }
}

test('curl, Python and Go programs send the body and the headers byte for byte', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'zz-copyas-'));
  const exec = promisify(execFile);
  const env = { ...process.env, GOCACHE: join(dir, 'go-cache'), GOTOOLCHAIN: 'local', GOPROXY: 'off', GOFLAGS: '' };
  /** @type {[string, (url: string, body: string) => Promise<string>][]} */
  const programs = [
    ['curl', async (url, body) => (await exec('sh', ['-c', curlText(url, body, headers)], { encoding: 'utf8' })).stdout],
    ['Python', async (url, body) => {
      writeFileSync(join(dir, 'call.py'), pythonText(url, body, headers));
      return (await exec('/usr/bin/python3', [join(dir, 'call.py')], { encoding: 'utf8' })).stdout;
    }],
    ['Go', async (url, body) => {
      writeFileSync(join(dir, 'call.go'), goText(url, body, headers));
      return (await exec('go', ['run', join(dir, 'call.go')], { encoding: 'utf8', env, cwd: dir })).stdout;
    }],
  ];
  try {
    for (const [kind, run] of programs) {
      await t.test(kind, async () => {
        for (const [name, params] of cases) {
          const body = callBody(params);
          const { out, seen } = await against((url) => run(url, body));
          assert.equal(out.trim(), '{"result":"☃ ok"}', name);
          assert.equal(seen.method, 'POST', name);
          assert.equal(seen.url, "/1/it's/echo", name);
          assert.equal(seen.body, body, name);
          assert.equal(seen.headers.accept, 'application/json', name);
          assert.equal(seen.headers['content-type'], 'application/json', name);
          assert.equal(seen.headers.authorization, rows[0].value, name);
          assert.equal(seen.headers['x-api-key'], rows[1].value, name);
          assert.equal(seen.headers['x-trace'], 'one, two', name);
        }
      });
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('string literals of Python and Go hold the text exactly', () => {
  const texts = ['', 'plain', '"\\', 'tab\there\nnl\r', '\u0000\u001f\u007f', 'grüße ☃ \u2028 \ufeff', '😀 astral'];
  const py = execFileSync('/usr/bin/python3', ['-c', 'import sys, json; print(json.dumps([' + texts.map(pyString).join(', ') + ']))'], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(py), texts);
  // Go: a lone surrogate, which no Go literal holds, becomes U+FFFD
  assert.equal(goString('a\ud800b'), '"a\\ufffdb"');
  assert.equal(goString('😀'), '"\\U0001f600"');
});

test('fetch and the client script carry the header rows', async () => {
  /** @type {any[]} */
  const calls = [];
  const fakeFetch = (/** @type {any[]} */ ...args) => (calls.push(args), Promise.resolve({ json: () => Promise.resolve(null) }));
  await new Function('fetch', 'console', 'return ' + fetchText(url, callBody([1]), headers))(fakeFetch, { log() {} });
  assert.deepEqual(calls[0][1].headers, Object.fromEntries(headers));

  // the client script's requests go through the page's XMLHttpRequest, which the text wraps
  /** @type {string[][]} */
  const sent = [];
  class FakeXHR {
    constructor() {
      /** @type {string[][]} */
      this.set = [];
    }
    /** @param {string} n @param {string} v */
    setRequestHeader(n, v) {
      this.set.push([n, v]);
    }
    send() {
      sent.push(...this.set);
    }
  }
  const extra = headers.slice(2);
  const client = {
    echo: () => {
      const xhr = new FakeXHR();
      xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.send();
      return { then: () => {} };
    },
  };
  new Function('mock', 'XMLHttpRequest', clientText('mock', 'echo', ['x'], extra))(client, FakeXHR);
  assert.deepEqual(sent, [['Content-Type', 'application/json'], ...extra]);
  assert.equal(clientText('mock', 'echo', ['x']), clientText('mock', 'echo', ['x'], []), 'no wrapper without rows');
  assert.ok(!clientText('mock', 'echo', ['x']).includes('XMLHttpRequest'));
});
