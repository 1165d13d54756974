// Opens the hello API's start-up address in Chromium: the documentation app lists its three
// functions, and "greet" is called from its console with the answer shown.
// Usage: node app.mjs ADDRESS (run with web/node_modules reachable: the web/ harness is imported)
import assert from 'node:assert/strict';
import { launchBrowser } from '../../web/test/browser/harness.mjs';

const address = process.argv[2];
const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  /** @type {string[]} */
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(address);
  await page.waitForSelector('text=A dazevo API of three functions', { timeout: 10000 });
  const names = await page.$$eval('[class*=nav-function]', (els) => els.map((e) => e.textContent?.trim()));
  assert.deepEqual([...names].sort(), ['greet', 'secret', 'wait'], `functions listed: ${names}`);

  await page.click('[class*=nav-function] >> text="greet"');
  await page.waitForFunction(() => document.querySelector('[ui=Split] > div:last-child h1')?.textContent?.startsWith('greet('));
  const field = page.locator('form input, form textarea').first();
  await field.fill('');
  await field.press('Backspace');
  await field.pressSequentially('"browser"');
  await page.click('button >> text=call');
  await page.waitForFunction(() => /^\d+\.\d{3}s$/.test(document.querySelector('[class*=duration]')?.textContent || ''));
  const answer = await page.$$eval('[ui=Split] > div:last-child [class*=transcript]', (els) => els[1].textContent);
  assert.equal(answer, '{\n\t"result": "Hello, browser!"\n}');
  assert.deepEqual(errors, []);
  console.log('app: functions listed, greet answered in the console');
} finally {
  await browser.close();
}
