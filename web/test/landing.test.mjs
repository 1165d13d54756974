// The landing page's script in node: which locations it sends on to the https form of their host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';

const page = readFileSync(join(import.meta.dirname, '..', 'page', 'index.html'), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(page)?.[1] ?? '';

/**
 * Runs the page's script at the URL and gives the navigations it starts while it runs.
 * @param {string} url
 */
function navigations(url) {
  const u = new URL(url);
  /** @type {string[]} */
  const assigned = [];
  const element = { value: '', addEventListener() {}, setAttribute() {}, removeAttribute() {} };
  const location = {
    protocol: u.protocol,
    hostname: u.hostname,
    host: u.host,
    port: u.port,
    hash: u.hash,
    /** @param {string} to */
    assign: (to) => assigned.push(to),
  };
  vm.runInNewContext(script, {
    location,
    document: { getElementById: () => element },
    alert() {},
    console: { error() {} },
    fetch: () => new Promise(() => {}),
  });
  return assigned;
}

test('the secure-origin redirect', async (t) => {
  assert.notEqual(script, '', 'the page has an inline script');
  const cases = [
    // A public site on the default port, as behind a TLS proxy: the https form of the host, path /.
    { url: 'http://docs.example/', to: 'https://docs.example/' },
    { url: 'http://docs.example/index.html', to: 'https://docs.example/' },
    { url: 'http://docs.example:80/', to: 'https://docs.example/' },
    { url: 'http://docs.example/#https://api.example/x/', to: 'https://docs.example/#https://api.example/x/' },
    { url: 'http://docs.example/#api.example', to: 'https://docs.example/#api.example' },
    { url: 'http://127.0.0.1.example/', to: 'https://127.0.0.1.example/' },
    { url: 'http://128.0.0.1/', to: 'https://128.0.0.1/' },
    // An explicit port: the server itself, which speaks plain http only.
    { url: 'http://docs.example:8080/', to: null },
    { url: 'http://192.168.1.5:8080/', to: null },
    { url: 'http://127.0.0.1:8080/', to: null },
    { url: 'http://docs.example:443/', to: null },
    // This machine, on any port.
    { url: 'http://localhost/', to: null },
    { url: 'http://127.0.0.1/', to: null },
    { url: 'http://127.45.6.7/', to: null },
    { url: 'http://[::1]/', to: null },
    { url: 'http://[::1]:8080/', to: null },
    // Already secure, or a plain-http API in the hash, which a secure page may not fetch.
    { url: 'https://docs.example/', to: null },
    { url: 'http://docs.example/#http://api.example/x/', to: null },
  ];
  for (const c of cases) {
    await t.test(c.url, () => assert.deepEqual(navigations(c.url), c.to === null ? [] : [c.to]));
  }
});
