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

test('enumeration values are offered under their fields and picked by mouse or keyboard', async () => {
  const { page, errors } = await openApp(env.browser, env.site.origin, hashOf(exampleBase(), 'f=explain'));
  await waitPane(page, 'explain(');
  const choices = (/** @type {string} */ name) =>
    page.$$eval(`[role=listbox][aria-label="Values of ${name}"] [role=option]`, (os) => os.map((o) => o.textContent));
  assert.deepEqual(await choices('status'), ['"new" StatusNew', '"pending" StatusPending', '"active" StatusActive', '"completed" StatusCompleted', '"failed" StatusFailed']);
  assert.deepEqual(await choices('flag'), ['1 FlagRead – Read', '2 FlagWrite – Write']);
  // other fields have none
  assert.equal(await page.locator('[role=listbox][aria-label^="Values of"]').count(), 2);

  await page.locator('form input').first().fill('"nope"');
  assert.equal(await page.locator('form input').first().getAttribute('aria-invalid'), 'true');
  await page.click('[aria-label="Values of status"] [role=option]:has-text("StatusActive")');
  assert.equal(await page.locator('form input').first().inputValue(), '"active"');
  assert.equal(await page.locator('form input').first().getAttribute('aria-invalid'), null, 'checked as typed');
  assert.equal(await page.getAttribute('[aria-label="Values of status"] [aria-selected=true]', 'id'), await page.getAttribute('[aria-label="Values of status"]', 'aria-activedescendant'));
  // by keyboard: the focus on the list marks its first value; arrows move, Enter and Space pick
  await page.locator('[aria-label="Values of flag"]').focus();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.deepEqual(await sent(page), ['active', 2]);
  await page.keyboard.press('Home');
  await page.keyboard.press(' ');
  assert.deepEqual(await sent(page), ['active', 1]);
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  assert.deepEqual(await sent(page), ['active', 2]);
  await page.click('form button >> text=call');
  await waitIdle(page);
  assert.deepEqual(JSON.parse((await responseText(page)) || '').result[1], 'write');
  // the field stays a text field: a typed value counts as before
  await page.locator('form input').nth(1).fill('1');
  assert.deepEqual(await sent(page), ['active', 1]);
  await page.locator('form input').nth(1).fill('3');
  assert.equal(await page.locator('form input').nth(1).getAttribute('aria-invalid'), 'true');
  assert.deepEqual(errors, []);
  await page.close();
});
