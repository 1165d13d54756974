// Swagger UI (swagger-ui-dist, served from a page of its own on another loopback origin) opens the
// example API's document served by the real server in headless Chromium: the functions are listed
// with their summaries, and "Try it out" then "Execute" on echo and sum shows the server's answers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, screenshotPath, startMock } from '../browser/harness.mjs';
import { startServer, webDir } from './servers.mjs';

const dist = join(webDir, 'node_modules', 'swagger-ui-dist');

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof startMock>>} */
let site;
/** @type {import('playwright-core').Browser} */
let browser;
/** @type {import('playwright-core').Page} */
let page;
/** @type {any} */
let doc;
/** Requests the page made that would have left this machine. @type {string[]} */
const outside = [];

before(async () => {
  server = await startServer();
  const docURL = server.origin + '/1/example/openapi.json';
  doc = await (await fetch(docURL)).json();
  const html = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>API</title>
<link rel="stylesheet" href="/swagger-ui.css"></head><body><div id="ui"></div>
<script src="/swagger-ui-bundle.js"></script>
<script>window.ui = SwaggerUIBundle({ url: ${JSON.stringify(docURL)}, dom_id: '#ui', validatorUrl: null });</script>
</body></html>`;
  site = await startMock((req, res) => {
    const file = { '/swagger-ui.css': 'text/css', '/swagger-ui-bundle.js': 'text/javascript' }[req.url ?? ''];
    if (file) return void res.writeHead(200, { 'Content-Type': file }).end(readFileSync(join(dist, req.url ?? '')));
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' }).end(html);
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    if (host === '127.0.0.1' || host === 'localhost') return route.continue();
    outside.push(route.request().url());
    return route.abort();
  });
  await page.goto(site.url);
  await page.locator('.opblock').first().waitFor();
});

after(async () => {
  await browser?.close();
  await site?.stop();
  await server?.stop();
});

test('every function is listed with its summary', async () => {
  const listed = await page.$$eval('.opblock', (blocks) =>
    blocks.map((b) => ({
      path: b.querySelector('.opblock-summary-path')?.textContent?.replace(/\u200b/g, '') ?? '',
      summary: b.querySelector('.opblock-summary-description')?.textContent ?? '',
      method: b.querySelector('.opblock-summary-method')?.textContent ?? '',
    })),
  );
  const want = Object.entries(doc.paths).map(([path, item]) => ({ path, summary: /** @type {any} */ (item).post.summary, method: 'POST' }));
  const order = (/** @type {{path: string}} */ a, /** @type {{path: string}} */ b) => a.path.localeCompare(b.path);
  assert.deepEqual(listed.sort(order), want.sort(order));
  assert.ok(listed.some((l) => l.path === '/echo' && l.summary === 'Echo return the call parameter as its result.'));
  const tags = await page.$$eval('.opblock-tag', (t) => t.map((e) => e.getAttribute('data-tag')));
  assert.deepEqual(tags, ['Example', 'Signatures']);
});

test('Try it out, then Execute, on echo and sum shows the server\'s answer', async (t) => {
  const cases = [
    { fn: 'echo', prefilled: { params: [''] }, body: { params: ['hi'] }, want: { result: 'hi' } },
    { fn: 'sum', prefilled: { params: [0, 0] }, body: { params: [1, 2] }, want: { result: 3 } },
  ];
  for (const c of cases) {
    await t.test(c.fn, async () => {
      const op = page.locator(`#operations-Example-${c.fn}`);
      await op.locator('.opblock-summary').click();
      await op.getByRole('button', { name: 'Try it out' }).click();
      const body = op.locator('textarea.body-param__text');
      // The document's example values, not values made up from the schema.
      assert.deepEqual(JSON.parse(await body.inputValue()), c.prefilled);
      await body.fill(JSON.stringify(c.body));
      await op.getByRole('button', { name: 'Execute' }).click();
      const live = op.locator('.live-responses-table tbody tr.response');
      await live.locator('.response-col_status').waitFor();
      assert.equal((await live.locator('.response-col_status').textContent())?.trim(), '200');
      const answer = await live.locator('.response-col_description pre').first().textContent();
      assert.deepEqual(JSON.parse(answer ?? ''), c.want);
      // The request went to the server URL of the document, which is the real server's.
      const curl = await op.locator('.curl-command').textContent();
      assert.ok(curl?.includes(`${server.origin}/1/example/${c.fn}`), curl ?? '');
    });
  }
  await page.screenshot({ path: screenshotPath('openapi-swagger-ui.png'), fullPage: true });
  assert.deepEqual(outside, []);
});
