// Console fields in Chromium against the real server: text that arrives without a key release (filled,
// inserted as by an input method, pasted) reaches the request, the call and the history just as typed
// text does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hashOf, siteAndBrowser, openApp, responseText, waitIdle, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';
/** @param {import('playwright-core').Page} page */
const sent = (page) => page.$eval('[ui=Split] > div:last-child [class*=transcript]', (e) => JSON.parse(e.textContent || '').params);

/** Ways of putting a text into field i that release no key. @type {[string, (page: import('playwright-core').Page, i: number, text: string) => Promise<void>][]} */
const entries = [
  ['fill', (page, i, text) => page.locator('form input').nth(i).fill(text)],
  [
    'insertText',
    async (page, i, text) => {
      const f = page.locator('form input').nth(i);
      await f.evaluate((e) => /** @type {HTMLInputElement} */ (e).select());
      await page.keyboard.insertText(text);
    },
  ],
  [
    'paste',
    (page, i, text) =>
      page.locator('form input').nth(i).evaluate((e, text) => {
        // what a paste from the context menu does: the text arrives with an input event of its kind
        const f = /** @type {HTMLInputElement} */ (e);
        const data = new DataTransfer();
        data.setData('text/plain', text);
        f.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }));
        f.value = text;
        f.dispatchEvent(new InputEvent('input', { inputType: 'insertFromPaste', data: text, bubbles: true }));
      }, text),
  ],
];

test('sum with values entered without a key release sends them', async (t) => {
  for (const [name, enter] of entries) {
    await t.test(name, async () => {
      const context = await env.browser.newContext();
      const { page, errors } = await openApp(context, env.site.origin, hashOf(exampleBase(), 'f=sum'));
      await waitPane(page, 'sum(');
      await enter(page, 0, '40');
      await enter(page, 1, '2');
      assert.deepEqual(await sent(page), [40, 2]);
      await page.click('form button >> text=call');
      await waitIdle(page);
      assert.deepEqual(JSON.parse((await responseText(page)) || ''), { result: 42 });
      // a value that fails the check disables the call at once
      await enter(page, 1, 'two');
      assert.equal(await page.locator('form button >> text=call').isDisabled(), true);
      assert.equal(await page.locator('form input').nth(1).getAttribute('aria-invalid'), 'true');
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

test('a 10,000-character value filled at once is sent whole', async () => {
  const { page, errors } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 'f=echo'));
  await waitPane(page, 'echo(');
  const long = 'ab'.repeat(5000);
  await page.locator('form input').fill(JSON.stringify(long));
  assert.deepEqual(await sent(page), [long]);
  await page.click('form button >> text=call');
  await waitIdle(page);
  assert.equal(JSON.parse((await responseText(page)) || '').result, long);
  assert.deepEqual(errors, []);
  await page.close();
});
