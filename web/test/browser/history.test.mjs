// Call history in Chromium against the real server: kept across a reload, listed per function, filling
// the fields only when chosen, and cleared.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hashOf, siteAndBrowser, openApp, typeInto, waitIdle, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';
/** @param {import('playwright-core').Page} page */
const history = (page) =>
  page.evaluate(() => {
    const h = [...document.querySelectorAll('h2')].find((e) => e.firstChild?.textContent === 'History')?.parentElement;
    return { shown: !!h && !h.hidden, calls: h ? [...h.querySelectorAll('li')].map((l) => /** @type {HTMLElement} */ (l).innerText) : [] };
  });
/** @param {import('playwright-core').Page} page */
const fields = (page) => page.$$eval('form input, form textarea', (els) => els.map((e) => /** @type {HTMLInputElement} */ (e).value));
/** @param {import('playwright-core').Page} page */
const request = (page) => page.$eval('[ui=Split] > div:last-child [class*=transcript]', (e) => JSON.parse(e.textContent || ''));

test('history across a reload: per function, chosen calls fill the fields, clear empties it', async () => {
  const context = await env.browser.newContext();
  const { page, errors } = await openApp(context, env.site.origin, hashOf(exampleBase(), 'f=echo'));
  await waitPane(page, 'echo(');
  assert.deepEqual(await history(page), { shown: false, calls: [] });
  for (const text of ['"one"', '"two, \\"2\\""']) {
    await typeInto(page, 0, text);
    await page.click('form button >> text=call');
    await waitIdle(page);
  }
  await page.click('[class*=nav-function] >> text="sum"');
  await waitPane(page, 'sum(');
  await typeInto(page, 1, '3');
  await page.click('form button >> text=call');
  await waitIdle(page);

  await page.evaluate((h) => (location.hash = h), hashOf(exampleBase(), 'f=echo'));
  await page.reload();
  await waitPane(page, 'echo(');
  // the specified prefill stays: nothing is filled in on open
  assert.deepEqual(await fields(page), ['""']);
  const listed = await history(page);
  assert.equal(listed.shown, true);
  assert.equal(listed.calls.length, 2);
  assert.match(listed.calls[0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · HTTP 200 · \d+\.\d{3}s\s+\("two, \\"2\\""\)$/);
  assert.match(listed.calls[1], /· HTTP 200 · .*\("one"\)$/);

  await page.locator('li button').nth(1).click();
  assert.deepEqual(await fields(page), ['"one"']);
  assert.deepEqual((await request(page)).params, ['one']);
  await page.locator('li button').nth(0).click();
  assert.deepEqual((await request(page)).params, ['two, "2"']);

  // sum has its own list; clearing echo's leaves it
  await page.click('button >> text=clear');
  assert.deepEqual(await history(page), { shown: false, calls: [] });
  await page.reload();
  await waitPane(page, 'echo(');
  assert.deepEqual(await history(page), { shown: false, calls: [] });
  await page.click('[class*=nav-function] >> text="sum"');
  await waitPane(page, 'sum(');
  assert.equal((await history(page)).calls.length, 1);
  await page.locator('li button').click();
  assert.deepEqual(await fields(page), ['0', '3']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('history rows: error codes, calls too large to keep, chosen anywhere by mouse and keyboard', async () => {
  const context = await env.browser.newContext();
  const { page, errors } = await openApp(context, env.site.origin, hashOf(exampleBase(), 'f=hmacVerify'));
  await waitPane(page, 'hmacVerify(');
  await typeInto(page, 2, '"bad"');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const code = JSON.parse((await page.$$eval('[class*=transcript]', (e) => e[1].textContent)) || '').error.code;
  assert.ok(code, 'the answer holds an error record');
  await typeInto(page, 0, '"k"');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const rows = (await history(page)).calls;
  assert.match(rows[0], new RegExp(`· HTTP 200 · error ${code} · .*\\("k", "", "bad"\\)$`));
  assert.match(rows[1], new RegExp(`· HTTP 200 · error ${code} · .*\\("", "", "bad"\\)$`));

  // by mouse on the values and on the time; by keyboard with Enter and Space
  const row = (/** @type {number} */ i) => page.locator('li').nth(i);
  await row(1).locator('span').last().click();
  assert.deepEqual(await fields(page), ['""', '""', '"bad"']);
  await row(0).locator('span').first().click();
  assert.deepEqual(await fields(page), ['"k"', '""', '"bad"']);
  await typeInto(page, 0, '"other"');
  await row(1).locator('button').focus();
  await page.keyboard.press('Enter');
  assert.deepEqual(await fields(page), ['""', '""', '"bad"']);
  await row(0).locator('button').focus();
  await page.keyboard.press('Space');
  assert.deepEqual((await request(page)).params, ['k', '', 'bad']);

  // a call over 64 KB of parameters is listed as not kept and fills nothing
  await page.click('[class*=nav-function] >> text="echo"');
  await waitPane(page, 'echo(');
  const field = page.locator('form input');
  await field.fill(JSON.stringify('z'.repeat(65 * 1024)));
  await field.press('End');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const listed = await history(page);
  assert.equal(listed.calls.length, 1);
  assert.match(listed.calls[0], /· HTTP 200 · \d+\.\d{3}s \(parameters over 64 KB, not kept\)$/);
  assert.equal(await page.locator('li button').count(), 0);
  await page.reload();
  await waitPane(page, 'echo(');
  assert.match((await history(page)).calls[0], /not kept/);
  assert.deepEqual(errors, []);
  await context.close();
});
