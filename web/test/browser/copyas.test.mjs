// "Copy as" in Chromium against the real server: the curl line run by a shell, the Python and Go programs,
// the fetch call in the page and the client script on the API's home page, all with a header row, get the
// answer the console gets; the texts follow the fields; the copy buttons use the clipboard, or select the
// text without it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { hashOf, siteAndBrowser, openApp, responseText, typeInto, waitIdle, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';
/** @param {import('playwright-core').Page} page @param {string} kind */
const copyText = (page, kind) => page.$eval(`[data-copy="${kind}"]`, (e) => e.textContent || '');

test('all five texts, run for real with header rows, get the answer of the console call', async (t) => {
  /** @type {[string, string, [number, string][]][]} */
  const cases = [
    ['echo', 'a quote and shell syntax', [[0, `"it's $(id) \`x\` \\"q\\" \\n ☃ 😀"`]]],
    ['sum', 'two numbers', [[0, '40'], [1, '2']]],
    ['identity', 'a struct, null and a list', [[0, '{"ID": 3, "Nested": {"ID": 4, "Name": "o\'k"}, "Array": ["a b"], "Map": {"k": 1}, "Any": [true]}'], [1, 'null'], [2, '["x", "y"]']]],
    ['hmacVerify', 'an error record', [[2, '"bad"']]],
  ];
  const dir = mkdtempSync(join(tmpdir(), 'zz-copyas-'));
  const goEnv = { ...process.env, GOCACHE: join(dir, 'go-cache'), GOTOOLCHAIN: 'local', GOPROXY: 'off', GOFLAGS: '' };
  const exec = promisify(execFile);
  /** @type {Record<string, (text: string) => Promise<string>>} */
  const runners = {
    curl: async (text) => (await exec('sh', ['-c', text], { encoding: 'utf8', timeout: 10000 })).stdout,
    Python: async (text) => {
      writeFileSync(join(dir, 'call.py'), text);
      return (await exec('/usr/bin/python3', [join(dir, 'call.py')], { encoding: 'utf8', timeout: 10000 })).stdout;
    },
    Go: async (text) => {
      writeFileSync(join(dir, 'call.go'), text);
      return (await exec('go', ['run', join(dir, 'call.go')], { encoding: 'utf8', timeout: 60000, env: goEnv, cwd: dir })).stdout;
    },
  };
  // the client script runs on the API's home page, which loads it
  const home = await env.browser.newPage();
  await home.goto(exampleBase());
  await home.waitForFunction(() => 'example' in window);
  try {
    for (const [fn, name, edits] of cases) {
      await t.test(name, async () => {
        const { page, errors } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 'f=' + fn));
        await waitPane(page, fn + '(');
        await page.click('details[aria-label=Headers] > summary');
        await page.click('button >> text=+ Authorization: Bearer');
        await page.keyboard.type('tok-271828');
        for (const [i, text] of edits) await typeInto(page, i, text);
        await page.click('form button >> text=call');
        await waitIdle(page);
        const inPage = JSON.parse((await responseText(page)) || '');
        for (const [kind, run] of Object.entries(runners)) {
          const text = await copyText(page, kind);
          assert.ok(text.includes('Bearer tok-271828'), kind + ' carries the header row');
          assert.deepEqual(JSON.parse(await run(text)), inPage, kind);
        }
        const fetchText = await copyText(page, 'fetch');
        const byFetch = await page.evaluate((text) => new Function('return ' + text.replace('.then((answer) => console.log(answer));', ''))(), fetchText);
        assert.deepEqual(byFetch, inPage, 'fetch');
        const clientText = await copyText(page, 'client script');
        assert.match(clientText, /setRequestHeader\("Authorization", "Bearer tok-271828"\)/);
        const byClient = await home.evaluate(
          (text) =>
            new Promise((resolve) => {
              const log = (/** @type {string} */ outcome, /** @type {any} */ value) => resolve(outcome === 'success' ? { result: value } : { result: null, error: value });
              new Function('console', text)({ log });
            }),
          clientText,
        );
        assert.deepEqual(byClient, inPage, 'client script');
        assert.deepEqual(errors, []);
        await page.close();
      });
    }
  } finally {
    await home.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the texts follow the fields: the body the console would send', async () => {
  const { page } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 'f=sum'));
  await waitPane(page, 'sum(');
  await typeInto(page, 0, '5');
  const texts = {
    curl: await copyText(page, 'curl'),
    fetch: await copyText(page, 'fetch'),
    client: await copyText(page, 'client script'),
  };
  assert.ok(texts.curl.endsWith(` --data-binary '{"params":[5,0]}' '${exampleBase()}sum'`), texts.curl);
  assert.ok(texts.fetch.startsWith(`fetch(${JSON.stringify(exampleBase() + 'sum')}, {`), texts.fetch);
  assert.ok(texts.fetch.includes('body: "{\\"params\\":[5,0]}",'), texts.fetch);
  assert.ok(texts.client.startsWith('example.sum(5, 0)\n'), texts.client);
  // the fetch text, run in the page, calls the server
  const answer = await page.evaluate((text) => new Function('return ' + text.replace('.then((answer) => console.log(answer));', ''))(), texts.fetch);
  assert.deepEqual(answer, { result: 5 });
  await page.close();
});

test('copy buttons: the clipboard, and the selected text without it', async () => {
  const context = await env.browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
  const { page } = await openApp(context, env.site.origin, hashOf(exampleBase(), 'f=echo'));
  await waitPane(page, 'echo(');
  await page.getByRole('button', { name: 'copy curl' }).click();
  await page.waitForFunction(() => document.querySelector('[data-copy=curl] + button + span')?.textContent === 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await copyText(page, 'curl'));
  await context.close();

  const plain = await env.browser.newContext();
  await plain.addInitScript(() => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }));
  const { page: p2 } = await openApp(plain, env.site.origin, hashOf(exampleBase(), 'f=echo'));
  await waitPane(p2, 'echo(');
  await p2.getByRole('button', { name: 'copy fetch' }).click();
  await p2.waitForFunction(() => !!document.querySelector('[data-copy=fetch] + button + span')?.textContent);
  // a selection ends before the text's final newline
  assert.equal(await p2.evaluate(() => window.getSelection()?.toString()), (await copyText(p2, 'fetch')).trimEnd());
  await plain.close();
});
