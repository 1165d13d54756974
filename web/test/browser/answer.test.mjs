// The line above the response block in Chromium: HTTP status, the answer's size in bytes and the duration;
// the label of an error record; answers over 256 KB shown cut with "show all".
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, sendJSON } from './harness.mjs';
import { startSite } from './docs-site.mjs';
import { docsAPI, hashOf, openApp, responseText, typeInto, waitIdle, waitPane } from './app-page.mjs';

/** @type {Awaited<ReturnType<typeof startSite>>} */
let site;
/** @type {import('playwright-core').Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof docsAPI>>} */
let api;

// Answers of many lines, as large answers are; the limit answer's body is exactly 256 KiB.
const big = Array.from({ length: 8000 }, (_, i) => 'item ' + i + ' ' + 'z'.repeat(30));
const atLimit = ('y'.repeat(99) + ' ').repeat(3000).slice(0, 256 * 1024 - '{"result":""}'.length);
const notFound = JSON.stringify({ result: null, error: { code: 'dazevo:badFunction', message: 'no' } });
const fn = (/** @type {string} */ name) => ({ Name: name, Docs: '', Params: [], Returns: [{ Name: 'r', Typewords: ['any'] }] });

before(async () => {
  site = await startSite();
  browser = await launchBrowser();
  api = await docsAPI({ Name: 'Answers', Docs: 'Answers.', Functions: [fn('large'), fn('edge'), fn('gone'), fn('odd')], Sections: [], Structs: [], Ints: [], Strings: [] }, (name, _params, res) => {
    if (name === 'large') return sendJSON(res, { result: big });
    if (name === 'edge') return sendJSON(res, { result: atLimit });
    if (name === 'odd') return sendJSON(res, { result: 1, error: 'plain text' });
    res.writeHead(404, { 'Content-Type': 'application/json', 'Content-Length': String(notFound.length) }).end(notFound);
  });
});

after(async () => {
  await browser?.close();
  await api?.stop();
  await site?.stop();
});

const exampleBase = () => site.origin + '/1/example/';
/** @param {import('playwright-core').Page} page */
const answerLine = (page) =>
  page.$eval('[class*=answer-line]', (e) => ({ text: e.textContent, label: e.querySelector('[class*=error-label]')?.textContent ?? null }));

test('status, size and duration of answers of the real server; an error record gets a label', async (t) => {
  /** @type {[string, string, [number, string][], string | null][]} */
  const cases = [
    ['a result', 'echo', [[0, '"grüße"']], null],
    ['an error record', 'hmacVerify', [[2, '"bad"']], 'error badSig'],
  ];
  for (const [name, fnName, edits, label] of cases) {
    await t.test(name, async () => {
      const { page } = await openApp(browser, site.origin, hashOf(exampleBase(), 'f=' + fnName));
      await waitPane(page, fnName + '(');
      assert.deepEqual(await answerLine(page), { text: '', label: null });
      for (const [i, text] of edits) await typeInto(page, i, text);
      await page.click('form button >> text=call');
      await waitIdle(page);
      // the same call from here gives the size the page shows
      const body = JSON.parse((await page.$eval('[ui=Split] > div:last-child [class*=transcript]', (e) => e.textContent)) || '');
      const resp = await fetch(exampleBase() + fnName, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const bytes = Buffer.byteLength(await resp.text());
      const duration = await page.$eval('[class*=duration]', (e) => e.textContent);
      const line = await answerLine(page);
      assert.equal(line.label, label);
      assert.equal(line.text, `HTTP 200 OK · ${bytes} bytes · ${duration}` + (label ? ' ' + label : ''));
      // the record itself is shown as before
      assert.equal(JSON.parse((await responseText(page)) || '').error?.code, label ? 'badSig' : undefined);
      await page.close();
    });
  }
});

test('failures: a 404 without reading its body, an error that is not a record', async () => {
  const { page } = await openApp(browser, site.origin, hashOf(api.url, 'f=gone'));
  await waitPane(page, 'gone(');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const line404 = await answerLine(page);
  assert.match(line404.text || '', new RegExp(`^HTTP 404 Not Found · ${notFound.length} bytes · \\d+\\.\\d{3}s$`));
  assert.equal(await responseText(page), 'call failed: http status 404');

  await page.click('[class*=nav-function] >> text="odd"');
  await waitPane(page, 'odd(');
  await page.click('form button >> text=call');
  await waitIdle(page);
  assert.equal((await answerLine(page)).label, 'error "plain text"');
  assert.equal(await responseText(page), '{\n\t"result": 1,\n\t"error": "plain text"\n}');
  await page.close();
});

test('an answer over 256 KB is shown cut, with "show all"; one at the limit is shown whole', async () => {
  let { page } = await openApp(browser, site.origin, hashOf(api.url, 'f=edge'));
  await waitPane(page, 'edge(');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const edge = (await responseText(page)) || '';
  assert.deepEqual(JSON.parse(edge), { result: atLimit });
  assert.equal(await page.locator('button >> text="show all"').count(), 0);
  await page.close();

  // (an answer with long lines squeezes the navigation list: open the next function on a page of its own)
  ({ page } = await openApp(browser, site.origin, hashOf(api.url, 'f=large')));
  await waitPane(page, 'large(');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const whole = JSON.stringify({ result: big }, null, '\t');
  const cut = (await responseText(page)) || '';
  assert.equal(cut, whole.slice(0, 256 * 1024) + '\n…');
  await page.click('button >> text="show all"');
  assert.equal(await responseText(page), whole);
  assert.equal(await page.locator('button >> text="show all"').count(), 0);
  await page.close();
});
