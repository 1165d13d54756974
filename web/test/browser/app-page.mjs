// Helpers for browser tests that drive the documentation app on a site: pages opened at a hash state, the
// content pane's text, and a mock dazevo API serving given documentation.
import { after, before } from 'node:test';
import { launchBrowser, sendJSON, startMock } from './harness.mjs';
import { startSite } from './docs-site.mjs';

/**
 * The site on the real server and a browser, started before the calling file's tests and stopped after
 * them; the fields are set once the before hook has run.
 */
export function siteAndBrowser() {
  const env = /** @type {{site: Awaited<ReturnType<typeof startSite>>, browser: import('playwright-core').Browser}} */ ({});
  before(async () => {
    env.site = await startSite();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.stop();
  });
  return env;
}

/** @param {string[]} words */
export const hashOf = (...words) => '#' + words.map(encodeURIComponent).join(' ');

/**
 * A new page of the app at a hash state; page errors are collected.
 * @param {import('playwright-core').Browser | import('playwright-core').BrowserContext} where
 * @param {string} origin
 * @param {string} hash
 * @param {{width?: number, height?: number}} [size]
 */
export async function openApp(where, origin, hash, size = {}) {
  const page = await where.newPage({ viewport: { width: size.width ?? 1400, height: size.height ?? 900 } });
  /** @type {string[]} */
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(origin + '/1/' + hash);
  return { page, errors };
}

/**
 * Waits until the content pane holds the text and has faded in.
 * @param {import('playwright-core').Page} page
 * @param {string} text
 */
export async function waitPane(page, text) {
  try {
    await page.waitForFunction(
      (t) => {
        const pane = document.querySelector('[ui=Split] > div:last-child');
        return !!pane && (pane.textContent || '').includes(t) && getComputedStyle(pane.firstElementChild || pane).opacity === '1';
      },
      text,
      { timeout: 10000 },
    );
  } catch {
    const seen = await page.evaluate(() => location.hash + '\n' + document.body.innerText.slice(0, 2000));
    throw new Error(`pane with ${JSON.stringify(text)} not shown; the page reads:\n${seen}`);
  }
}

/** The response block's text. @param {import('playwright-core').Page} page */
export const responseText = (page) => page.$$eval('[ui=Split] > div:last-child [class*=transcript]', (els) => els[1].textContent);
/** Waits until a call has ended (the duration shows its final time). @param {import('playwright-core').Page} page */
export const waitIdle = (page) => page.waitForFunction(() => /^\d+\.\d{3}s$/.test(document.querySelector('[class*=duration]')?.textContent || ''));

/**
 * Types a text into console field i, replacing what it holds; every key release verifies.
 * @param {import('playwright-core').Page} page
 * @param {number} i
 * @param {string} text
 */
export async function typeInto(page, i, text) {
  const f = page.locator('form input, form textarea').nth(i);
  await f.fill('');
  await f.press('Backspace');
  if (text !== '') await f.pressSequentially(text);
}

/**
 * A mock dazevo API serving the documentation; calls are answered by the handler.
 * @param {any} docs
 * @param {(name: string, params: any[], res: import('node:http').ServerResponse) => void} [call]
 */
export async function docsAPI(docs, call) {
  const api = await startMock((req, res, body) => {
    const name = (req.url || '').slice(1);
    if (name === 'dazevo.json') return sendJSON(res, { id: 'mock', title: 'Mock', functions: [], baseurl: api.url, version: '1', dazevoVersion: 1, vovovovarVersion: 1 });
    if (name === '_docs') return sendJSON(res, { result: docs });
    if (call) return call(name, JSON.parse(body || '{"params":[]}').params, res);
    sendJSON(res, { result: null });
  });
  return api;
}
