// Large field values in Chromium: a field over 64 KB is checked after a 200 ms pause in typing, small
// fields at every key release, and a call sends what the fields hold even while a check waits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hashOf, siteAndBrowser, responseText, waitIdle, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

/** @param {import('playwright-core').Page} page */
const sent = (page) => page.$eval('[ui=Split] > div:last-child [class*=transcript]', (e) => JSON.parse(e.textContent || '').params[0]);
/** @param {import('playwright-core').Page} page */
const invalid = (page) => page.$eval('form input', (e) => e.getAttribute('aria-invalid'));

test('a field over 64 KB is checked after a pause in typing; a small one at every key', async () => {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.clock.install();
  await page.goto(env.site.origin + '/1/' + hashOf(env.site.origin + '/1/example/', 'f=echo'));
  await waitPane(page, 'echo(');
  // from here on time moves only when the test says
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const field = page.locator('form input');

  // small: every key release
  await field.fill('"ab');
  await field.press('c');
  assert.equal(await invalid(page), 'true');
  await field.press('"');
  assert.equal(await sent(page), 'abc');

  const large = 'x'.repeat(70 * 1024);
  await field.fill('"' + large);
  await field.press('"');
  assert.equal(await sent(page), 'abc', 'not checked at the key release');
  await page.clock.runFor(150);
  await field.press('y'); // typing on: the pause starts again
  await page.clock.runFor(150);
  assert.equal(await sent(page), 'abc');
  await page.clock.runFor(49);
  assert.equal(await sent(page), 'abc');
  await page.clock.runFor(1);
  assert.equal(await invalid(page), 'true', 'a text after the closing quote is not JSON');
  assert.match(String(await sent(page)), /^\/\* verify: /);

  await field.press('Backspace');
  await page.clock.runFor(200);
  assert.equal(await sent(page), large);
  assert.equal(await invalid(page), null);

  // a call right after a key release sends the field's text, checked then
  await field.press('ArrowLeft');
  await field.press('z');
  assert.equal(await sent(page), large);
  await page.click('form button >> text=call');
  await waitIdle(page);
  assert.equal(JSON.parse((await responseText(page)) || '').result, large + 'z');
  assert.equal(await sent(page), large + 'z');
  await page.close();
});
