// The icon of the landing page and the app page against the real server: both pages hold the archive's
// icon as a data URL, so that they load nothing more from the server; the archive serves the same file as
// SVG under the same caching rules as the other files (kept for 31 days under a version query,
// revalidated without it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { webDir } from './harness.mjs';
import { siteAndBrowser } from './app-page.mjs';

const env = siteAndBrowser();

test('both pages show the archive\'s icon, cached like the other files', async () => {
  const icon = readFileSync(join(webDir, 'page', 'favicon.svg'), 'utf8');
  /** @type {string[]} */
  const links = [];
  /** @type {string[]} */
  const drawn = [];
  for (const path of ['/', '/1/']) {
    const page = await env.browser.newPage();
    // the landing page sends plain-http visitors of other hosts than localhost to https
    await page.goto(env.site.origin.replace('127.0.0.1', 'localhost') + path);
    const shown = await page.evaluate(async () => {
      const link = /** @type {HTMLLinkElement | null} */ (document.querySelector('link[rel=icon]'));
      if (!link) return null;
      const img = new Image();
      img.src = link.href;
      await img.decode();
      const body = await (await fetch(link.href)).text();
      return { href: link.getAttribute('href'), type: link.type, width: img.naturalWidth, body };
    });
    assert.ok(shown, path + ' links an icon');
    assert.equal(shown.type, 'image/svg+xml');
    assert.ok(shown.width > 0, 'the icon is an image the browser draws');
    links.push(String(shown.href));
    drawn.push(shown.body.trim());
    await page.close();
  }
  for (const l of links) assert.match(l, /^data:image\/svg\+xml,/);
  assert.deepEqual(drawn, [icon.trim(), icon.trim()], 'the archive\'s icon on both pages');

  const script = await fetch(env.site.origin + '/1/');
  const scriptSrc = /src="(zedorazed\.js\?v=[0-9a-f]{12})"/.exec(await script.text())?.[1];
  /** @type {[string, string][]} */
  const cases = [
    ['/favicon.svg?v=0123456789ab', (await fetch(env.site.origin + '/1/' + scriptSrc)).headers.get('Cache-Control') || ''],
    ['/favicon.svg', (await fetch(env.site.origin + '/index.html')).headers.get('Cache-Control') || ''],
  ];
  for (const [path, like] of cases) {
    const resp = await fetch(env.site.origin + path);
    assert.equal(resp.status, 200, path);
    assert.equal(resp.headers.get('Content-Type'), 'image/svg+xml', path);
    assert.equal(resp.headers.get('Cache-Control'), like, path);
    assert.equal(await resp.text(), icon, path);
  }
});
