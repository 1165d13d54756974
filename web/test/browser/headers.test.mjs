// The headers block in Chromium: rows for a bearer token and an API key, masked until shown, sent with
// every call of the API (a mock that answers with what it received), kept in the session or on this device,
// never in the hash, the history or the page's log; the answer's headers; the hint when a cross-origin call
// with extra headers is refused before an answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, sendJSON, startMock } from './harness.mjs';
import { startSite } from './docs-site.mjs';
import { hashOf, openApp, responseText, waitIdle, waitPane } from './app-page.mjs';

/** @type {Awaited<ReturnType<typeof startSite>>} */
let site;
/** @type {import('playwright-core').Browser} */
let browser;
/** Allows the headers of the test in preflights. @type {Awaited<ReturnType<typeof startMock>>} */
let open;
/** Allows only Content-Type, as the server does by default. @type {Awaited<ReturnType<typeof startMock>>} */
let strict;

const docs = {
  Name: 'Headers',
  Docs: 'Answers with the headers it received.',
  Functions: [
    { Name: 'received', Docs: '', Params: [], Returns: [{ Name: 'r0', Typewords: ['any'] }] },
    { Name: 'other', Docs: '', Params: [{ Name: 'n', Typewords: ['int32'] }], Returns: [{ Name: 'r0', Typewords: ['any'] }] },
    { Name: 'unshared', Docs: '', Params: [], Returns: [] },
  ],
  Sections: [],
  Structs: [],
  Ints: [],
  Strings: [],
};

/** @param {string} allowHeaders */
function headersAPI(allowHeaders) {
  const api = startMock(
    (req, res) => {
      const name = (req.url || '').slice(1);
      if (name === 'dazevo.json') return sendJSON(res, { id: 'mock', title: 'Headers', functions: [], baseurl: '', version: '1', dazevoVersion: 1, vovovovarVersion: 1 });
      if (name === '_docs') return sendJSON(res, { result: docs });
      // an answer that this page may not read: a refusal before an answer, without extra headers
      if (name === 'unshared') return void res.removeHeader('Access-Control-Allow-Origin'), sendJSON(res, { result: null });
      sendJSON(res, { result: req.headers });
    },
    { allowHeaders },
  );
  return api;
}

before(async () => {
  site = await startSite();
  browser = await launchBrowser();
  open = await headersAPI('Content-Type, Authorization, X-Custom-Key');
  strict = await headersAPI('Content-Type');
});

after(async () => {
  await browser?.close();
  await open?.stop();
  await strict?.stop();
  await site?.stop();
});

/** The rows of the headers block as name, value, field type. @param {import('playwright-core').Page} page */
const rowsShown = (page) =>
  page.$$eval('details[aria-label=Headers] input[aria-label="header name"]', (names) =>
    names.map((n) => {
      const v = /** @type {HTMLInputElement} */ (n.nextElementSibling);
      return [/** @type {HTMLInputElement} */ (n).value, v.value, v.type];
    }),
  );
/** Opens the headers block, folded while it has no rows. @param {import('playwright-core').Page} page */
const unfold = async (page) => {
  if (!(await page.$eval('details[aria-label=Headers]', (d) => /** @type {HTMLDetailsElement} */ (d).open))) await page.click('details[aria-label=Headers] > summary');
};
/** @param {import('playwright-core').Page} page */
const call = async (page) => {
  await page.click('form button >> text=call');
  await waitIdle(page);
};
/** @param {import('playwright-core').Page} page */
const bearer = async (page, /** @type {string} */ token) => {
  await unfold(page);
  await page.click('button >> text=+ Authorization: Bearer');
  await page.keyboard.type(token);
};

test('rows for a credential are masked, sent with every call, and kept out of the hash, history and log', async () => {
  const context = await browser.newContext();
  const { page, errors } = await openApp(context, site.origin, hashOf(open.url, 'f=received'));
  /** @type {string[]} */
  const logged = [];
  page.on('console', (m) => logged.push(m.text()));
  await waitPane(page, 'received(');
  await bearer(page, 'tok-3141');
  await page.click('button >> text=+ API key');
  // the key row's name is selected for the user's own naming
  await page.keyboard.type('X-Custom-Key');
  await page.keyboard.press('Tab');
  await page.keyboard.type('key-2718');
  assert.deepEqual(await rowsShown(page), [
    ['Authorization', 'Bearer tok-3141', 'password'],
    ['X-Custom-Key', 'key-2718', 'password'],
  ]);
  await page.getByRole('button', { name: 'show Authorization' }).click();
  assert.deepEqual((await rowsShown(page)).map((r) => r[2]), ['text', 'password']);
  assert.equal(await page.getByRole('button', { name: 'hide Authorization' }).getAttribute('aria-pressed'), 'true');

  await call(page);
  const got = JSON.parse((await responseText(page)) || '').result;
  assert.equal(got.authorization, 'Bearer tok-3141');
  assert.equal(got['x-custom-key'], 'key-2718');
  assert.equal(got.accept, 'application/json');
  assert.equal(got['content-type'], 'application/json');
  assert.match(await page.$eval('[data-copy=curl]', (e) => e.textContent || ''), /-H 'Authorization: Bearer tok-3141' -H 'X-Custom-Key: key-2718'/);

  // the answer's headers, folded under the answer line
  const folded = page.locator('details >> summary >> text=Answer headers');
  assert.equal(await page.locator('[data-answer-headers]').isVisible(), false);
  await folded.click();
  const lines = ((await page.textContent('[data-answer-headers]')) || '').split('\n');
  assert.equal(lines[0], 'HTTP 200 OK');
  assert.ok(lines.includes('content-type: application/json'), lines.join('|'));

  // another function of the API: the same rows, sent again
  await page.click('[class*=nav-function] >> text="other"');
  await waitPane(page, 'other(');
  assert.deepEqual((await rowsShown(page)).map((r) => r.slice(0, 2)), [['Authorization', 'Bearer tok-3141'], ['X-Custom-Key', 'key-2718']]);
  await call(page);
  assert.equal(JSON.parse((await responseText(page)) || '').result['x-custom-key'], 'key-2718');

  // a row that cannot be sent stops calls until it is mended
  await page.click('button >> text=+ header');
  await page.keyboard.type('Bad Name');
  assert.equal(await page.locator('form button >> text=call').isDisabled(), true);
  assert.match((await page.textContent('details[aria-label=Headers]')) || '', /not a header name: "Bad Name"/);
  await page.getByRole('button', { name: 'remove header' }).last().click();
  assert.equal(await page.locator('form button >> text=call').isDisabled(), false);

  const kept = await page.evaluate(() => ({
    hash: decodeURIComponent(location.hash),
    local: JSON.stringify({ ...localStorage }),
    session: JSON.stringify({ ...sessionStorage }),
  }));
  for (const secret of ['tok-3141', 'key-2718']) {
    assert.ok(!kept.hash.includes(secret), 'not in the hash');
    assert.ok(!kept.local.includes(secret), 'not in local storage: neither history nor rows');
    assert.ok(kept.session.includes(secret), 'the rows are in the session');
    assert.ok(!logged.some((l) => l.includes(secret)), 'not in the log');
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('kept per tab in the session; on this device when remembered', async () => {
  const context = await browser.newContext();
  const at = hashOf(open.url, 'f=received');
  const { page } = await openApp(context, site.origin, at);
  await waitPane(page, 'received(');
  await bearer(page, 'session-1');
  await page.reload();
  await waitPane(page, 'received(');
  assert.deepEqual((await rowsShown(page)).map((r) => r[1]), ['Bearer session-1'], 'a reload keeps the session rows');
  assert.equal(await page.$eval('details[aria-label=Headers]', (d) => /** @type {HTMLDetailsElement} */ (d).open), true, 'unfolded with rows');
  const other = await openApp(context, site.origin, at);
  await waitPane(other.page, 'received(');
  assert.deepEqual(await rowsShown(other.page), [], 'another tab has a session of its own');
  assert.equal(await other.page.$eval('details[aria-label=Headers]', (d) => /** @type {HTMLDetailsElement} */ (d).open), false, 'folded without rows');
  await other.page.close();
  const fresh = await browser.newContext({ storageState: await context.storageState() });
  const f1 = await openApp(fresh, site.origin, at);
  await waitPane(f1.page, 'received(');
  assert.deepEqual(await rowsShown(f1.page), [], 'a session row does not outlive the session');
  await fresh.close();

  await unfold(page);
  await page.getByLabel('remember on this device').check();
  await page.reload();
  await waitPane(page, 'received(');
  assert.equal(await page.getByLabel('remember on this device').isChecked(), true);
  assert.deepEqual((await rowsShown(page)).map((r) => r[1]), ['Bearer session-1']);
  assert.deepEqual(await page.evaluate(() => Object.keys(sessionStorage).filter((k) => k.startsWith('zedorazed-headers'))), []);
  const device = await browser.newContext({ storageState: await context.storageState() });
  const d1 = await openApp(device, site.origin, at);
  await waitPane(d1.page, 'received(');
  assert.deepEqual((await rowsShown(d1.page)).map((r) => r[1]), ['Bearer session-1'], 'remembered on this device');
  await call(d1.page);
  assert.equal(JSON.parse((await responseText(d1.page)) || '').result.authorization, 'Bearer session-1');
  // forgetting takes them off the device
  await unfold(d1.page);
  await d1.page.getByLabel('remember on this device').uncheck();
  const later = await browser.newContext({ storageState: await device.storageState() });
  const l1 = await openApp(later, site.origin, at);
  await waitPane(l1.page, 'received(');
  assert.deepEqual(await rowsShown(l1.page), []);
  await later.close();
  await device.close();
  // other APIs have rows of their own
  const s1 = await openApp(context, site.origin, hashOf(strict.url, 'f=received'));
  await waitPane(s1.page, 'received(');
  assert.deepEqual(await rowsShown(s1.page), []);
  await context.close();
});

test('a cross-origin call refused for its headers says which headers the API must allow', async () => {
  const { page, errors } = await openApp(browser, site.origin, hashOf(strict.url, 'f=received'));
  await waitPane(page, 'received(');
  await bearer(page, 'x');
  await call(page);
  const text = (await responseText(page)) || '';
  assert.match(text, /^call failed: /);
  assert.match(text, /The API may not allow the headers Authorization from this page's origin \(http:\/\/127\.0\.0\.1:\d+\): its "Access-Control-Allow-Headers" must name them\.$/);
  assert.equal(await page.locator('[data-answer-headers]').count(), 0, 'no answer, no headers');
  // without extra headers a refusal is only the browser's message
  await page.getByRole('button', { name: 'remove header' }).click();
  await page.click('[class*=nav-function] >> text="unshared"');
  await waitPane(page, 'unshared(');
  await call(page);
  const plain = (await responseText(page)) || '';
  assert.match(plain, /^call failed: /);
  assert.ok(!plain.includes('Access-Control-Allow-Headers'), plain);
  assert.deepEqual(errors, []);
  await page.close();
});
