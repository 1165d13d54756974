// The function pane's layout in Chromium against the real server: the navigation column keeps its width
// whatever the answer, long values wrap inside the Request, Response and History boxes, and in dark mode
// every code block and the title bar's border are dark. Screenshots go to test-results.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshotPath } from './harness.mjs';
import { hashOf, siteAndBrowser, openApp, waitIdle, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';
/** The width of the navigation's pane, which is what shows of it. @param {import('playwright-core').Page} page */
const navWidth = (page) =>
  page.$eval('[ui=Split] > div:first-child', (e) => {
    const nav = /** @type {Element} */ (e.querySelector('[role=navigation]'));
    // the whole navigation list shows: its pane is not narrower than the list
    return e.getBoundingClientRect().width >= nav.scrollWidth ? e.getBoundingClientRect().width : -nav.scrollWidth;
  });
/** Boxes whose content runs out of them, by their heading. @param {import('playwright-core').Page} page */
const overflowing = (page) =>
  page.evaluate(() => {
    const pane = /** @type {HTMLElement} */ (document.querySelector('[ui=Split] > div:last-child'));
    const boxes = [...pane.querySelectorAll('[class*=transcript], [class*=example-js], [data-copy], li')];
    return boxes
      .filter((b) => b.scrollWidth > b.clientWidth + 1 || b.getBoundingClientRect().right > pane.getBoundingClientRect().right + 1)
      .map((b) => b.className.split('-')[0] + ': ' + (b.textContent || '').slice(0, 40));
  });

test('the navigation keeps its width and long values wrap in their boxes', async (t) => {
  const context = await env.browser.newContext();
  const { page, errors } = await openApp(context, env.site.origin, hashOf(exampleBase()), { width: 1024, height: 800 });
  await waitPane(page, 'Example');
  const width = await navWidth(page);
  assert.ok(width >= 150, `navigation ${width}px wide`);
  await page.click('[class*=nav-function] >> text="echo"');
  await waitPane(page, 'echo(');
  /** @type {[string, string][]} */
  const cases = [
    ['300 characters without a break', 'x'.repeat(300)],
    ['a 470 KB result', 'y'.repeat(470 * 1024)],
  ];
  for (const [name, value] of cases) {
    await t.test(name, async () => {
      const field = page.locator('form input');
      await field.fill(JSON.stringify(value));
      await field.press('End');
      await page.click('form button >> text=call');
      await waitIdle(page);
      assert.equal(await navWidth(page), width);
      assert.deepEqual(await overflowing(page), []);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), 'no sideways scrolling of the page');
    });
  }
  await page.screenshot({ path: screenshotPath('layout-long-values.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('dark mode: every code block and the title bar border are dark', async () => {
  const context = await env.browser.newContext({ colorScheme: 'dark', viewport: { width: 1400, height: 900 } });
  const { page, errors } = await openApp(context, env.site.origin, hashOf(exampleBase(), 'f=identity'));
  await waitPane(page, 'identity(');
  await page.click('form button >> text=call');
  await waitIdle(page);
  const seen = await page.evaluate(() => {
    /** Relative luminance of an rgb() colour, 0 for black to 1 for white. @param {string} c */
    const light = (c) => {
      const [r, g, b] = (c.match(/\d+(\.\d+)?/g) || []).map(Number);
      return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    };
    const blocks = [...document.querySelectorAll('[class*=transcript], [class*=example-js], [data-copy]')];
    const banner = /** @type {Element} */ (document.querySelector('[role=banner]'));
    return {
      blocks: blocks.length,
      lightBlocks: blocks.filter((b) => light(getComputedStyle(b).backgroundColor) > 0.3).map((b) => b.className),
      darkText: blocks.filter((b) => light(getComputedStyle(b).color) < 0.5).map((b) => b.className),
      border: light(getComputedStyle(banner).borderBottomColor),
    };
  });
  // request, response, example and the copy blocks
  assert.ok(seen.blocks >= 5, `${seen.blocks} blocks`);
  assert.deepEqual(seen.lightBlocks, []);
  assert.deepEqual(seen.darkText, []);
  assert.ok(seen.border < 0.3, `title bar border luminance ${seen.border}`);
  await page.screenshot({ path: screenshotPath('layout-dark.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await context.close();
});
