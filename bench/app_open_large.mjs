// Opening time of the documentation app in headless Chromium, by hand:
//
//   ZZ_SERVER=$PWD/build-rel/zedorazed node bench/app_open_large.mjs [runs]   (a relative ZZ_SERVER is taken from web/)
//
// For the example API on the real server and for a generated API of 10,000 functions (100 sections of 100,
// one struct each, served by a mock on loopback), interleaved run by run: the time from the arrival of the
// documentation answer (the second of the two fetches) to the navigation list's presence in the page,
// which includes the loading box's fade-out of three 16 ms ticks. Prints each run and the medians, and the
// size of the app's script. Needs the web/ packages (npm ci in web/).
import { statSync } from 'node:fs';
import { join } from 'node:path';
import { generatedAPI, launchBrowser, sendJSON, startMock, startServer, webDir } from '../web/test/browser/harness.mjs';

const runs = Number(process.argv[2] || 7);

const server = await startServer();
const docs = generatedAPI();
const api = await startMock((req, res) => {
  const name = (req.url || '').slice(1);
  if (name === 'dazevo.json') return sendJSON(res, { id: 'big', title: 'Big', functions: [], baseurl: api.url, version: '1', dazevoVersion: 1, vovovovarVersion: 1 });
  if (name === '_docs') return sendJSON(res, { result: docs });
  sendJSON(res, { result: null });
});
const browser = await launchBrowser();

/** @param {string} base */
async function openOnce(base) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(() => {
    /** @type {any} */ (window).navShown = 0;
    new MutationObserver(() => {
      if (!(/** @type {any} */ (window).navShown) && document.querySelector('[class*=nav-section]')) /** @type {any} */ (window).navShown = performance.now();
    }).observe(document, { subtree: true, childList: true });
  });
  await page.goto(server.origin + '/1/#' + encodeURIComponent(base));
  await page.waitForFunction(() => /** @type {any} */ (window).navShown > 0, undefined, { timeout: 20000 });
  const ms = await page.evaluate(() => {
    const e = /** @type {PerformanceResourceTiming | undefined} */ (performance.getEntriesByType('resource').find((r) => r.name.endsWith('_docs')));
    return /** @type {any} */ (window).navShown - (e ? e.responseEnd : NaN);
  });
  await page.close();
  return ms;
}

/** @param {number[]} xs */
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
/** @type {Record<string, number[]>} */
const times = { example: [], '10,000 functions': [] };
try {
  for (let i = 0; i < runs; i++) {
    times.example.push(await openOnce(server.origin + '/1/example/'));
    times['10,000 functions'].push(await openOnce(api.url));
  }
} finally {
  await browser.close();
  await api.stop();
  await server.stop();
}
for (const [name, xs] of Object.entries(times)) {
  console.log(`${name}: median ${median(xs).toFixed(1)} ms (runs: ${xs.map((x) => x.toFixed(1)).join(' ')})`);
}
console.log(`script: ${statSync(join(webDir, '..', 'assets', 'web', '1', 'zedorazed.js')).size} bytes`);
