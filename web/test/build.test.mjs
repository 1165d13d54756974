import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import vm from 'node:vm';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { browsableURL, bundle, compressedVariants, fillTemplate, versionToken } from '../build.mjs';

const assets = join(import.meta.dirname, '..', '..', 'assets', 'web');

test('git remotes as links', async (t) => {
  const cases = [
    { remote: 'https://example.com/zz/zedorazed.git', want: 'https://example.com/zz/zedorazed' },
    { remote: 'https://user:secret@example.com/zz/zedorazed', want: 'https://example.com/zz/zedorazed' },
    { remote: 'http://example.com/zz', want: 'http://example.com/zz' },
    { remote: 'git@example.com:zz/zedorazed.git', want: 'https://example.com/zz/zedorazed' },
    { remote: '/srv/git/zedorazed.git', want: '' },
    { remote: 'ssh://git@example.com/zz.git', want: '' },
  ];
  for (const c of cases) await t.test(c.remote, () => assert.equal(browsableURL(c.remote), c.want));
});

test('page templates', () => {
  assert.equal(fillTemplate('<a href="{{u}}">{{u}}</a>', { u: '/x?a=1&b="2"' }), '<a href="/x?a=1&#38;b=&#34;2&#34;">/x?a=1&#38;b=&#34;2&#34;</a>');
  assert.throws(() => fillTemplate('{{a}} {{b}}', { a: '' }), /no value for \{\{b\}\}/);
});

test('the script defines the one global zedorazed with the member App, in strict mode', async () => {
  const script = await bundle('/code');
  const sandbox = vm.createContext({});
  const before = Object.getOwnPropertyNames(sandbox);
  vm.runInContext(script, sandbox);
  const added = Object.getOwnPropertyNames(sandbox).filter((n) => !before.includes(n));
  assert.deepEqual(added, ['zedorazed']);
  const z = vm.runInContext('zedorazed', sandbox);
  assert.deepEqual(Reflect.ownKeys(z), ['App']);
  assert.equal(typeof z.App, 'function');
  assert.match(script, /^var zedorazed = \(function \(\) \{\n"use strict";\n/);
  assert.ok(script.includes('"/code"'), 'the code link setting is in the script');
});

test('the build writes the pages and the script with its version token', () => {
  execFileSync(process.execPath, [join(import.meta.dirname, '..', 'build.mjs')]);
  const script = readFileSync(join(assets, '1', 'zedorazed.js'), 'utf8');
  const app = readFileSync(join(assets, '1', 'index.html'), 'utf8');
  const landing = readFileSync(join(assets, 'index.html'), 'utf8');
  const token = createHash('sha256').update(script).digest('hex').slice(0, 12);
  assert.equal(versionToken(script), token);
  assert.ok(app.includes(`<script src="zedorazed.js?v=${token}"></script>`), 'app page loads the script with its token');
  for (const page of [app, landing]) assert.doesNotMatch(page, /\{\{|\}\}/);
  assert.ok(script.length < 120 * 1024, `script is ${script.length} bytes`);
});

test('beside each page and the script the build writes its brotli and gzip forms, with its date', () => {
  execFileSync(process.execPath, [join(import.meta.dirname, '..', 'build.mjs')]);
  for (const name of ['index.html', join('1', 'index.html'), join('1', 'zedorazed.js')]) {
    const path = join(assets, name);
    const plain = readFileSync(path);
    const br = readFileSync(`${path}.br`);
    const gz = readFileSync(`${path}.gz`);
    assert.ok(brotliDecompressSync(br).equals(plain), `${name}.br holds ${name}`);
    assert.ok(gunzipSync(gz).equals(plain), `${name}.gz holds ${name}`);
    assert.ok(br.length < plain.length && gz.length < plain.length, name);
    const seconds = (/** @type {string} */ p) => Math.floor(statSync(p).mtimeMs / 1000);
    assert.equal(seconds(`${path}.br`), seconds(path), `${name}.br has the date of ${name}`);
    assert.equal(seconds(`${path}.gz`), seconds(path), `${name}.gz has the date of ${name}`);
  }
});

test('the compressed forms are the same bytes for the same text, the script a quarter of its size or less', async () => {
  const script = await bundle('/code');
  const a = compressedVariants(script);
  const b = compressedVariants(script);
  assert.ok(a.br.equals(b.br) && a.gz.equals(b.gz));
  assert.equal(a.gz.readUInt32LE(4), 0, 'no time in the gzip header');
  assert.ok(a.br.length * 4 < script.length, `brotli: ${a.br.length} of ${script.length} bytes`);
  assert.ok(a.gz.length * 3 < script.length, `gzip: ${a.gz.length} of ${script.length} bytes`);
});
