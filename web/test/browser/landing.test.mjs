// The landing page at "/": layout, alerts for every failure, the navigations it makes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { collectDialogs, freePort, launchBrowser, screenshotPath, sendJSON, startMock, startServer, waitFor, webDir } from './harness.mjs';

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof startMock>>} */
let api;
/** @type {import('playwright-core').Browser} */
let browser;

/** The landing page's origin: localhost, which is not sent on to https. */
let origin = '';

before(async () => {
  server = await startServer();
  origin = `http://localhost:${server.port}`;
  // Descriptors and failures by path: /v0/, /v1/, /v2/, /vtext/ (the text "1"), /missing/, /notjson/,
  // /null/, /nocors/ (no cross-origin permission), /gone/ (404 with its own status text).
  api = await startMock((req, res) => {
    const path = new URL(req.url ?? '', 'http://x').pathname;
    const versions = { '/v0/dazevo.json': 0, '/v1/dazevo.json': 1, '/v2/dazevo.json': 2, '/vtext/dazevo.json': '1' };
    if (path in versions) return sendJSON(res, { id: 'mock', dazevoVersion: versions[/** @type {keyof typeof versions} */ (path)] });
    if (path === '/missing/dazevo.json') return sendJSON(res, { id: 'mock' });
    if (path === '/notjson/dazevo.json') return void res.writeHead(200).end('{"dazevoVersion": 1');
    if (path === '/null/dazevo.json') return void res.writeHead(200).end('null');
    if (path === '/nocors/dazevo.json') {
      res.removeHeader('Access-Control-Allow-Origin');
      return sendJSON(res, { dazevoVersion: 1 });
    }
    res.writeHead(404, 'Gone Fishing').end();
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await api?.stop();
  await server?.stop();
});

/** A page in a fresh context, with its alerts and requests recorded. */
async function openPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  const alerts = collectDialogs(page);
  /** @type {string[]} */
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  return { context, page, alerts, requests };
}

test('layout and texts', async () => {
  const { context, page, requests } = await openPage();
  await page.goto(origin + '/');
  assert.equal(await page.title(), 'Zedorazed');
  const texts = await page.evaluate(() => {
    const $ = (/** @type {string} */ s) => /** @type {HTMLElement} */ (document.querySelector(s));
    const input = /** @type {HTMLInputElement} */ ($('#dazevoform input#dazevobaseurl'));
    const links = [...document.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]);
    return {
      heading: $('h1').textContent,
      small: $('h1 small').textContent,
      input: [input.name, input.type, input.placeholder],
      button: $('#dazevoform button').textContent,
      links,
      footer: /** @type {HTMLElement} */ ($('a[href="/1/example/"]').parentElement).textContent,
      example: $('#example').getAttribute('href'),
    };
  });
  assert.deepEqual(texts, {
    heading: 'Dazevo — simple http rpc api',
    small: '— simple http rpc api',
    input: ['baseurl', 'text', 'Enter a Dazevo API URL, https://... '],
    button: 'Show documentation!',
    links: [
      ['Example', '#'],
      ["dazevo api's", '/1/example/'],
      ['zedorazed code', texts.links[2][1]],
    ],
    footer: "dazevo api's | zedorazed code",
    example: '#',
  });
  const styles = await page.evaluate(() => {
    const cs = (/** @type {string} */ s) => getComputedStyle(/** @type {Element} */ (document.querySelector(s)));
    return {
      body: [cs('body').color, cs('body').fontSize, cs('body').lineHeight],
      heading: [cs('h1').fontSize, cs('h1').fontFamily.split(',')[0]],
      link: cs('#example').color,
      button: [cs('button').backgroundColor, cs('button').color, cs('button').cursor],
      input: [cs('input').borderTopWidth, cs('input').borderTopColor, cs('input').width === cs('.field').width],
      centred: cs('.content').textAlign,
    };
  });
  assert.deepEqual(styles, {
    body: ['rgb(51, 51, 51)', '15px', '22.5px'],
    heading: ['22.5px', 'Palatino'],
    link: 'rgb(0, 123, 255)',
    button: ['rgb(0, 123, 255)', 'rgb(255, 255, 255)', 'pointer'],
    input: ['1px', 'rgb(204, 204, 204)', true],
    centred: 'center',
  });
  // The form sits in the middle of the viewport.
  const box = await page.locator('#dazevoform').boundingBox();
  const viewport = page.viewportSize();
  assert.ok(box && viewport);
  assert.ok(Math.abs(box.y + box.height / 2 - viewport.height / 2) < viewport.height / 5, `form at y=${box.y}`);
  await page.screenshot({ path: screenshotPath('landing.png') });
  assert.deepEqual(requests, [origin + '/'], 'the page loads nothing else');
  await context.close();
});

test('every failure ends in one alert and the page stays', async (t) => {
  const closed = `http://127.0.0.1:${await freePort()}/`;
  const cases = [
    { input: '', alert: 'Please fill in a dazevo API baseURL.' },
    { input: '127.0.0.1/x/', alert: 'baseURL must start with https:// or http://' },
    { input: 'HTTP://127.0.0.1/x/', alert: 'baseURL must start with https:// or http://' },
    { input: ' ' + api.url + 'v1/', alert: 'baseURL must start with https:// or http://' },
    { input: 'ftp://127.0.0.1/', alert: 'baseURL must start with https:// or http://' },
    { input: api.url + 'gone/', alert: 'Error loading baseURL: 404 - Gone Fishing' },
    { input: api.url + 'v2/', alert: 'Remote API returned unrecognized dazevo API version 2' },
    { input: api.url + 'vtext/', alert: 'Remote API returned unrecognized dazevo API version 1' },
    { input: api.url + 'missing/', alert: 'Invalid dazevo.json from API, missing field "dazevoVersion".' },
    { input: api.url + 'notjson/', alert: /^Error parsing dazevo\.json: \S/ },
    { input: api.url + 'null/', alert: /^Error parsing dazevo\.json: \S/ },
    { input: api.url + 'nocors/', alert: 'Error fetching dazevo.json: Failed to fetch\n\nCommon causes: no network connectivity, bad URL, server not running, or no CORS configured at URL.' },
    { input: closed, alert: 'Error fetching dazevo.json: Failed to fetch\n\nCommon causes: no network connectivity, bad URL, server not running, or no CORS configured at URL.' },
  ];
  const { context, page, alerts } = await openPage();
  /** @type {string[]} */
  const consoleErrors = [];
  page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
  await page.goto(origin + '/');
  for (const c of cases) {
    await t.test(JSON.stringify(c.input), async () => {
      alerts.length = 0;
      await page.fill('#dazevobaseurl', c.input);
      await page.click('button');
      await waitFor(() => alerts.length > 0);
      await page.waitForFunction(() => !document.getElementById('dazevoform')?.hasAttribute('aria-busy'));
      assert.equal(alerts.length, 1, `alerts: ${JSON.stringify(alerts)}`);
      if (typeof c.alert === 'string') assert.equal(alerts[0], c.alert);
      else assert.match(alerts[0], c.alert);
      assert.equal(page.url(), origin + '/');
    });
  }
  assert.ok(consoleErrors.some((e) => e.startsWith('fetch error')), `console: ${JSON.stringify(consoleErrors)}`);
  await context.close();
});

test('Enter submits the field as typed; a missing final slash is added', async () => {
  const { context, page, alerts } = await openPage();
  await page.goto(origin + '/');
  await page.fill('#dazevobaseurl', api.url + 'v2');
  await page.press('#dazevobaseurl', 'Enter');
  await waitFor(() => alerts.length > 0);
  assert.deepEqual(alerts, ['Remote API returned unrecognized dazevo API version 2']);
  assert.equal(api.requests.at(-1), 'GET /v2/dazevo.json');
  assert.equal(page.url(), origin + '/');
  await context.close();
});

test('protocol versions 0 and 1 lead to their app pages', async (t) => {
  const cases = [
    { name: 'version 1, base URL encoded', input: api.url + 'v1/', url: `${origin}/1/#${encodeURIComponent(api.url + 'v1/')}` },
    { name: 'version 0, base URL as it is', input: api.url + 'v0', url: `${origin}/0/#${api.url}v0/` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { context, page, alerts } = await openPage();
      await page.goto(origin + '/');
      await page.fill('#dazevobaseurl', c.input);
      await Promise.all([page.waitForURL(c.url), page.click('button')]);
      assert.deepEqual(alerts, []);
      await context.close();
    });
  }
  await t.test('/0/ has no page', async () => {
    const { context, page } = await openPage();
    const resp = await page.goto(`${origin}/0/`);
    assert.equal(resp?.status(), 404);
    await context.close();
  });
});

test('a base URL in the hash is loaded, not decoded', async (t) => {
  await t.test('plain', async () => {
    const { context, page, alerts } = await openPage();
    await page.goto(`${origin}/#${api.url}v2/`);
    await waitFor(() => alerts.length > 0);
    assert.deepEqual(alerts, ['Remote API returned unrecognized dazevo API version 2']);
    await context.close();
  });
  await t.test('percent-encoded stays encoded', async () => {
    const { context, page, alerts } = await openPage();
    await page.goto(`${origin}/#${encodeURIComponent(api.url + 'v2/')}`);
    await waitFor(() => alerts.length > 0);
    assert.deepEqual(alerts, ['baseURL must start with https:// or http://']);
    await context.close();
  });
  await t.test('version 1 goes on to the app', async () => {
    const { context, page } = await openPage();
    await page.goto(`${origin}/#${api.url}v1/`);
    await page.waitForURL(`${origin}/1/#${encodeURIComponent(api.url + 'v1/')}`);
    await context.close();
  });
});

test('Example on localhost opens the example API in the app', async () => {
  const { context, page, alerts } = await openPage();
  await page.goto(origin + '/');
  assert.equal(page.url(), origin + '/', 'no redirect on localhost');
  await Promise.all([page.waitForURL(`${origin}/1/#http%3A%2F%2Flocalhost%3A${server.port}%2F1%2Fexample%2F`), page.click('#example')]);
  assert.deepEqual(alerts, []);
  await context.close();
});

test('over plain http on the default port, other hosts go to https', async (t) => {
  const landing = readFileSync(join(webDir, '..', 'assets', 'web', 'index.html'), 'utf8');
  const cases = [
    { name: 'no hash', from: 'http://zz.test/index.html', to: 'https://zz.test/' },
    { name: 'hash with an https base URL', from: 'http://zz.test/#https://api.test/x/', to: 'https://zz.test/#https://api.test/x/' },
    { name: 'hash without a scheme', from: 'http://zz.test/#api.test', to: 'https://zz.test/#api.test' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { context, page } = await openPage();
      await context.route('http://zz.test/**', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: landing }));
      await context.route('https://**', (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: 'secure' }));
      await Promise.all([page.waitForURL(c.to), page.goto(c.from, { waitUntil: 'commit' })]);
      await context.close();
    });
  }
});

test('a page on an explicit port or on this machine stays and works', async (t) => {
  const cases = [
    { name: 'the start-up address, 127.0.0.1 with its port', host: `127.0.0.1:${server.port}` },
    { name: 'another host name with its port', host: `zz.test:${server.port}` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { context, page, alerts } = await openPage();
      await context.route('https://**', (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: 'secure' }));
      await page.goto(`http://${c.host}/`);
      const example = encodeURIComponent(`http://${c.host}/1/example/`);
      await Promise.all([page.waitForURL(`http://${c.host}/1/#${example}`), page.click('#example')]);
      assert.deepEqual(alerts, []);
      await context.close();
    });
  }
  await t.test('a hash with an http base URL is loaded', async () => {
    const { context, page, alerts } = await openPage();
    const host = `zz.test:${server.port}`;
    await page.goto(`http://${host}/#${api.url}v2/`);
    await waitFor(() => alerts.length > 0);
    assert.deepEqual(alerts, ['Remote API returned unrecognized dazevo API version 2']);
    assert.equal(page.url(), `http://${host}/#${api.url}v2/`);
    await context.close();
  });
});

test('from an https page, an http API sends the browser to the plain-http landing page', async () => {
  const { context, page, requests } = await openPage();
  const landing = readFileSync(join(webDir, '..', 'assets', 'web', 'index.html'), 'utf8');
  await context.route('https://zz.test/', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: landing }));
  await context.route('http://zz.test/', (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: 'plain' }));
  await page.goto('https://zz.test/');
  await page.fill('#dazevobaseurl', api.url + 'v1');
  await Promise.all([page.waitForURL(`http://zz.test/#${api.url}v1/`), page.click('button')]);
  assert.ok(!requests.some((u) => u.includes('dazevo.json')), 'no fetch from the secure page');
  await context.close();
});
