// Jump to in Chromium on a generated API of 10,000 functions: "/" and Ctrl+K open the box over the
// navigation, typing ranks the entries, Enter opens one, Escape closes. The time from each key press to
// the shown result is recorded, not asserted.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { generatedAPI, launchBrowser } from './harness.mjs';
import { startSite } from './docs-site.mjs';
import { docsAPI, hashOf, openApp, waitPane } from './app-page.mjs';

/** @type {Awaited<ReturnType<typeof startSite>>} */
let site;
/** @type {import('playwright-core').Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof docsAPI>>} */
let api;

before(async () => {
  site = await startSite();
  browser = await launchBrowser();
  api = await docsAPI(generatedAPI());
});

after(async () => {
  await browser?.close();
  await api?.stop();
  await site?.stop();
});

/** @param {import('playwright-core').Page} page */
const box = (page) =>
  page.evaluate(() => {
    const d = document.querySelector('[role=dialog][aria-label="Jump to"]');
    return {
      open: !!d,
      options: d ? [...d.querySelectorAll('[role=option]')].map((o) => o.firstChild?.textContent) : [],
      chosen: d?.querySelector('[aria-selected=true]')?.firstChild?.textContent ?? null,
      focusInBox: !!d && d.contains(document.activeElement),
    };
  });
/** The box's word on a search that matches nothing. @param {import('playwright-core').Page} page */
const noMatch = (page) => page.$eval('[role=dialog][aria-label="Jump to"] [role=status]', (e) => e.textContent);
/** @param {import('playwright-core').Page} page */
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent);

test('jump to on 10,000 functions: keys, ranking, Enter, Escape', async (t) => {
  const { page, errors } = await openApp(browser, site.origin, hashOf(api.url));
  await page.addInitScript(() => {});
  await waitPane(page, 'A generated API.');
  // Time from each key press in the box to the next frame after its list changed; long tasks meanwhile.
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.keyTimes = [];
    w.longTasks = 0;
    new PerformanceObserver((l) => (w.longTasks += l.getEntries().length)).observe({ type: 'longtask' });
    let pressed = 0;
    document.addEventListener('keydown', (e) => { if (e.target instanceof HTMLInputElement && e.target.type === 'search') pressed = performance.now(); }, true);
    new MutationObserver((records) => {
      if (pressed && records.some((r) => r.target instanceof Element && r.target.getAttribute('role') === 'listbox')) {
        const at = pressed;
        pressed = 0;
        requestAnimationFrame(() => w.keyTimes.push(performance.now() - at));
      }
    }).observe(document.body, { subtree: true, childList: true });
  });

  await page.keyboard.press('/');
  assert.deepEqual(await box(page), { open: true, options: [], chosen: null, focusInBox: true });
  await page.keyboard.type('fn99');
  const ranked = await box(page);
  assert.deepEqual(ranked.options.slice(0, 12), ['fn99', 'fn990', 'fn991', 'fn992', 'fn993', 'fn994', 'fn995', 'fn996', 'fn997', 'fn998', 'fn999', 'fn9900']);
  assert.equal(ranked.options.length, 50);
  assert.equal(ranked.chosen, 'fn99');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowUp');
  assert.equal((await box(page)).chosen, 'fn990');
  await page.keyboard.press('Enter');
  await waitPane(page, 'fn990(p int32)');
  assert.equal(await page.evaluate(() => decodeURIComponent(location.hash).split(' ')[1]), 'f=fn990');
  assert.equal((await box(page)).open, false);
  assert.equal(await focusedText(page), 'fn990');

  // Ctrl+K, a type; then docs match after names; Escape gives the focus back
  await page.keyboard.press('Control+k');
  await page.keyboard.type('type7');
  assert.deepEqual((await box(page)).options.slice(0, 3), ['Type7', 'Type70', 'Type71']);
  await page.keyboard.press('Control+a');
  await page.keyboard.type('number 4242');
  assert.deepEqual((await box(page)).options, ['fn4242']);
  assert.equal(await noMatch(page), '');
  // nothing matches: the box says so, until something does
  await page.keyboard.type('x');
  assert.deepEqual((await box(page)).options, []);
  assert.equal(await noMatch(page), 'No entry matches "number 4242x"');
  await page.keyboard.press('Backspace');
  assert.equal(await noMatch(page), '');
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Backspace');
  assert.equal(await noMatch(page), '', 'an empty field is no search');
  await page.keyboard.type('number 4242');
  await page.keyboard.press('Escape');
  assert.equal((await box(page)).open, false);
  assert.equal(await focusedText(page), 'fn990');
  assert.equal(await page.evaluate(() => decodeURIComponent(location.hash).split(' ')[1]), 'f=fn990');

  // "/" in a console field is a character
  await page.locator('form input').focus();
  await page.keyboard.press('/');
  assert.equal((await box(page)).open, false);
  assert.equal(await page.locator('form input').inputValue(), '0/');

  const m = await page.evaluate(() => ({ times: /** @type {any} */ (window).keyTimes, longTasks: /** @type {any} */ (window).longTasks }));
  t.diagnostic(`key to result (ms, per key, 10,000 functions): ${m.times.map((/** @type {number} */ x) => x.toFixed(1)).join(' ')}`);
  t.diagnostic(`long tasks while typing and opening: ${m.longTasks}`);
  assert.equal(m.times.length, 'fn99'.length + 'type7'.length + 2 * 'number 4242'.length + 3);
  assert.deepEqual(errors, []);
  await page.close();
});
