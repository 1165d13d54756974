// Keyboard and screen-reader use of the documentation app in Chromium: walks through the navigation list
// and the call console with the keyboard only, the fields' names and failures, the landmarks; axe-core's
// findings on each kind of screen, with and without the preference for more contrast.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { hashOf, siteAndBrowser, openApp, responseText, waitIdle, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';

/** The focused element: its text, role and whether it shows a focus outline. @param {import('playwright-core').Page} page */
const focused = (page) =>
  page.evaluate(() => {
    const e = /** @type {HTMLElement} */ (document.activeElement);
    return {
      text: e.textContent,
      tag: e.tagName,
      role: e.getAttribute('role'),
      inNav: !!e.closest('[role=navigation]'),
      outline: getComputedStyle(e).outlineStyle,
    };
  });

/**
 * Presses Tab until the focused element passes the test, at most ten times.
 * @param {import('playwright-core').Page} page
 * @param {(f: Awaited<ReturnType<typeof focused>>) => boolean} want
 */
async function tabTo(page, want) {
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    if (want(f)) return f;
  }
  throw new Error('Tab did not reach the element');
}

test('the navigation list from the keyboard: Tab, arrows, Home, End, Enter, Space', async () => {
  const { page, errors } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 's=Example'));
  await waitPane(page, 'shows how to use');
  const landmarks = await page.$$eval('[role=banner], [role=navigation], [role=main]', (els) => els.map((e) => [e.getAttribute('role'), e.getAttribute('aria-label')]));
  assert.deepEqual(landmarks, [['banner', null], ['navigation', 'Navigation'], ['main', null]]);

  // Tab reaches the list at its selected entry, the list's only tab stop
  const first = await tabTo(page, (f) => f.inNav && f.role === 'link');
  assert.deepEqual(first, { text: 'Example', tag: 'DIV', role: 'link', inNav: true, outline: 'solid' });
  /** @type {[string, string][]} */
  const moves = [
    ['ArrowDown', 'ExampleType'],
    ['ArrowDown', 'NestedType'],
    ['ArrowUp', 'ExampleType'],
    ['End', 'hmacVerify'],
    ['ArrowDown', 'hmacVerify'],
    ['ArrowUp', 'hmacSign'],
    ['Home', 'Example'],
    ['ArrowUp', 'Example'],
    ['ArrowDown', 'ExampleType'],
  ];
  for (const [key, want] of moves) {
    await page.keyboard.press(key);
    const f = await focused(page);
    assert.equal(f.text, want, key);
    assert.equal(f.outline, 'solid', key);
  }
  // moving does not open; the hash still names the section
  assert.equal(await page.evaluate(() => decodeURIComponent(location.hash).split(' ')[1]), 's=Example');

  /** @type {[string[], string, string, string][]} */
  const opens = [
    [['Enter'], 'ExampleType', 'var exampleType', 't=ExampleType'],
    [['End', 'ArrowUp', ' '], 'hmacSign', 'hmacSign(key string', 'f=hmacSign'],
    [['ArrowUp', 'Enter'], 'Signatures', 'Signatures', 's=Signatures'],
  ];
  for (const [keys, name, pane, word] of opens) {
    for (const k of keys) await page.keyboard.press(k);
    await waitPane(page, pane);
    assert.equal(await page.evaluate(() => decodeURIComponent(location.hash).split(' ')[1]), word);
    const nav = await page.$$eval('[role=navigation] [role=link]', (els) => ({
      current: els.filter((e) => e.getAttribute('aria-current') === 'page').map((e) => e.textContent),
      stops: els.filter((e) => /** @type {HTMLElement} */ (e).tabIndex === 0).map((e) => e.textContent),
    }));
    assert.deepEqual(nav, { current: [name], stops: [name] }, name);
    assert.equal((await focused(page)).text, name);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('PageDown and PageUp scroll the content pane once the list has opened an entry', async () => {
  const { page } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 's=Example'), { height: 400 });
  await waitPane(page, 'shows how to use');
  await tabTo(page, (f) => f.inNav && f.role === 'link');
  for (let i = 0; i < 9; i++) await page.keyboard.press('ArrowDown');
  assert.equal((await focused(page)).text, 'identity');
  await page.keyboard.press('Enter');
  await waitPane(page, 'Example JavaScript');
  const scrolled = () =>
    page.evaluate(() => {
      const main = /** @type {HTMLElement} */ (document.querySelector('[role=main]'));
      const tops = [main, ...main.querySelectorAll('*')].map((e) => e.scrollTop);
      return { content: Math.max(...tops), nav: /** @type {HTMLElement} */ (document.querySelector('[role=navigation]')).parentElement?.scrollTop };
    });
  assert.deepEqual(await scrolled(), { content: 0, nav: 0 });
  await page.keyboard.press('PageDown');
  const down = await scrolled();
  assert.ok(down.content > 200, `scrolled to ${down.content}`);
  assert.equal(down.nav, 0);
  assert.equal((await focused(page)).text, 'identity');
  await page.keyboard.press('PageUp');
  assert.deepEqual(await scrolled(), { content: 0, nav: 0 });
  await page.close();
});

test('the call console from the keyboard: named fields, failures as descriptions, Enter calls', async () => {
  const { page, errors } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 'f=identity'));
  await waitPane(page, 'identity(t ExampleType');
  const names = ['t ExampleType', 'intptr null or int32', 'array []string'];
  for (const name of names) assert.equal(await page.getByRole('textbox', { name, exact: true }).count(), 1, name);

  const field = (/** @type {number} */ i) => page.locator('form input, form textarea').nth(i);
  const check = (/** @type {number} */ i) =>
    field(i).evaluate((e) => [e.getAttribute('aria-invalid'), document.getElementById(e.getAttribute('aria-describedby') || '')?.textContent]);
  assert.deepEqual(await check(1), [null, '']);

  // Tab from the list into the fields; the second field is the single-line one
  await tabTo(page, (f) => f.inNav && f.role === 'link');
  const reached = await tabTo(page, (f) => f.tag === 'INPUT');
  assert.equal(reached.tag, 'INPUT');
  /** @type {[string, string | null, string][]} */
  const edits = [
    ['Backspace', 'true', 'missing value'],
    ['true', 'true', 'got true, expected integer'],
    ['1.5', 'true', 'got 1.5, expected integer'],
    ['7', null, ''],
  ];
  for (const [text, invalid, message] of edits) {
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Backspace');
    if (text !== 'Backspace') await page.keyboard.type(text);
    assert.deepEqual(await check(1), [invalid, message], text);
  }
  await page.keyboard.press('Enter');
  await waitIdle(page);
  assert.equal(JSON.parse((await responseText(page)) || '').result[1], 7);
  assert.deepEqual(errors, []);
  await page.close();
});

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/**
 * The rules that axe-core finds violated on the page, each with the number of elements.
 * @param {import('playwright-core').Page} page
 */
async function violations(page) {
  await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => (await /** @type {any} */ (window).axe.run(document)).violations.map((/** @type {any} */ v) => v.id));
  return found.sort();
}

test('axe-core: only the specified colours fail contrast, and with more contrast nothing fails', async (t) => {
  /** @type {[string, string, (page: import('playwright-core').Page) => Promise<void>][]} */
  const screens = [
    ['landing page', '/', async () => {}],
    ['intro', '/1/', async (page) => void (await page.waitForSelector('text=Show documentation!'))],
    ['section', '/1/' + hashOf('{base}', 's=Example'), (page) => waitPane(page, 'shows how to use')],
    ['type', '/1/' + hashOf('{base}', 't=ExampleType'), (page) => waitPane(page, 'Parameter for')],
    ['function after a call', '/1/' + hashOf('{base}', 'f=hmacVerify'), async (page) => {
      await waitPane(page, 'hmacVerify(');
      await page.locator('form input').nth(2).fill('"bad"');
      await page.locator('form input').nth(2).press('Enter');
      await waitIdle(page);
    }],
  ];
  for (const contrast of /** @type {const} */ (['no-preference', 'more'])) {
    for (const [name, path, ready] of screens) {
      await t.test(`${name}, contrast ${contrast}`, async () => {
        const context = await env.browser.newContext({ contrast, viewport: { width: 1400, height: 900 } });
        const page = await context.newPage();
        const origin = path === '/' ? env.site.origin.replace('127.0.0.1', 'localhost') : env.site.origin;
        await page.goto(origin + path.replace(encodeURIComponent('{base}'), encodeURIComponent(exampleBase())));
        await ready(page);
        await page.waitForFunction(() => getComputedStyle(document.body.firstElementChild || document.body).opacity === '1');
        assert.deepEqual(await violations(page), contrast === 'more' ? [] : ['color-contrast']);
        await context.close();
      });
    }
  }
});
