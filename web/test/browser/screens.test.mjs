// Dark and narrow screens in Chromium: the dark colour preference gives the app and the landing page dark
// colours; below 700 px the navigation list is a drawer opened from the title bar. Screenshots go to
// test-results for a look; at desktop width with the light preference the colours stay the specified ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { screenshotPath } from './harness.mjs';
import { hashOf, siteAndBrowser, waitPane } from './app-page.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';

/**
 * @param {{width: number, height: number}} viewport
 * @param {'light' | 'dark'} colorScheme
 * @param {string} path below the origin
 */
async function open(viewport, colorScheme, path) {
  const context = await env.browser.newContext({ viewport, colorScheme });
  const page = await context.newPage();
  // the landing page sends plain-http visitors of other hosts than localhost to https
  await page.goto((path === '/' ? env.site.origin.replace('127.0.0.1', 'localhost') : env.site.origin) + path);
  return { context, page };
}

/** Colours of the parts that change with the preference. @param {import('playwright-core').Page} page */
const colours = (page) =>
  page.evaluate(() => {
    const c = (/** @type {string} */ sel, /** @type {string} */ prop) => {
      const e = document.querySelector(sel);
      return e ? getComputedStyle(e).getPropertyValue(prop) : null;
    };
    return {
      text: c('[ui=App]', 'color'),
      background: c('[ui=App]', 'background-color'),
      transcript: c('[class*=transcript]', 'background-color'),
      link: c('[role=navigation] a', 'color'),
      drawerButton: c('[aria-label=Navigation][aria-expanded]', 'display'),
      nav: c('[role=navigation]', 'display'),
    };
  });

test('desktop: light keeps the specified colours, dark changes them', async () => {
  /** @type {['light' | 'dark', object][]} */
  const cases = [
    ['light', { text: 'rgb(51, 51, 51)', background: 'rgba(0, 0, 0, 0)', transcript: 'rgb(248, 248, 248)', link: 'rgb(0, 123, 255)', drawerButton: 'none', nav: 'flex' }],
    ['dark', { text: 'rgb(221, 221, 221)', background: 'rgb(27, 29, 31)', transcript: 'rgb(38, 41, 44)', link: 'rgb(108, 178, 255)', drawerButton: 'none', nav: 'flex' }],
  ];
  for (const [scheme, want] of cases) {
    const { context, page } = await open({ width: 1400, height: 900 }, scheme, '/1/' + hashOf(exampleBase(), 'f=identity'));
    await waitPane(page, 'identity(');
    assert.deepEqual(await colours(page), want, scheme);
    await page.screenshot({ path: screenshotPath(`screen-desktop-${scheme}.png`) });
    await context.close();
  }
  const { context, page } = await open({ width: 1400, height: 900 }, 'dark', '/');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(27, 29, 31)');
  await page.screenshot({ path: screenshotPath('screen-landing-dark.png') });
  await context.close();
});

test('narrow: the navigation is a drawer opened by the title bar button', async () => {
  for (const scheme of /** @type {const} */ (['light', 'dark'])) {
    const { context, page } = await open({ width: 390, height: 800 }, scheme, '/1/' + hashOf(exampleBase(), 'f=echo'));
    await waitPane(page, 'echo(');
    const shut = await colours(page);
    assert.deepEqual([shut.drawerButton, shut.nav], ['block', 'none']); // floated: block
    // the content pane uses the width: no sideways scrolling
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), 'page fits the width');
    await page.screenshot({ path: screenshotPath(`screen-narrow-${scheme}.png`), fullPage: true });
    await page.click('[aria-label=Navigation][aria-expanded]');
    assert.equal((await colours(page)).nav, 'flex');
    assert.equal(await page.getAttribute('[aria-label=Navigation][aria-expanded]', 'aria-expanded'), 'true');
    await page.screenshot({ path: screenshotPath(`screen-narrow-${scheme}-drawer.png`) });
    // choosing an entry closes the drawer
    await page.click('[role=navigation] >> text="sum"');
    await waitPane(page, 'sum(');
    assert.equal((await colours(page)).nav, 'none');
    await context.close();
  }
  const { context, page } = await open({ width: 390, height: 800 }, 'light', '/');
  assert.equal(await page.evaluate(() => document.querySelector('meta[name=viewport]')?.getAttribute('content')), 'width=device-width, initial-scale=1');
  await page.screenshot({ path: screenshotPath('screen-landing-narrow.png') });
  await context.close();
});
