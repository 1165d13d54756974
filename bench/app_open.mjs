// Opening the example API in the documentation app over a slow network, for one or more server
// executables, interleaved: headless Chromium (Debian's, from the PATH) with the network throttled
// through the DevTools protocol, a fresh profile each time. Prints, per server, the median bytes
// received (bodies and headers of every response) and the median time from navigation to the first
// rendered section. Run by hand, after web's npm packages are installed:
//
//   node bench/app_open.mjs [--rounds N] [--mbit 10] [--rtt 40] EXECUTABLE...
import { spawn } from 'node:child_process';
import net from 'node:net';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from '../web/node_modules/playwright-core/index.mjs';
import { chromiumPath, freePort } from '../web/test/browser/harness.mjs';

const { values, positionals } = parseArgs({
  allowPositionals: true,
  options: { rounds: { type: 'string', default: '5' }, mbit: { type: 'string', default: '10' }, rtt: { type: 'string', default: '40' } },
});
if (!positionals.length) {
  console.error('usage: node bench/app_open.mjs [--rounds N] [--mbit M] [--rtt MS] EXECUTABLE...');
  process.exit(2);
}
const rounds = Number(values.rounds);
const bytesPerSecond = (Number(values.mbit) * 1e6) / 8;
const rtt = Number(values.rtt);

/** @param {number} port */
const accepts = (port) =>
  new Promise((res) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => (s.destroy(), res(true)));
    s.once('error', () => res(false));
  });

/** @param {string} bin */
async function start(bin) {
  const port = await freePort();
  const admin = await freePort();
  const proc = spawn(resolve(bin), ['-addr', `127.0.0.1:${port}`, '-admin-addr', `127.0.0.1:${admin}`], { stdio: 'ignore' });
  for (let i = 0; i < 200 && !(await accepts(port)); i++) await new Promise((r) => setTimeout(r, 25));
  return { origin: `http://127.0.0.1:${port}`, stop: () => proc.kill('SIGTERM') };
}

/** One opening: bytes received and milliseconds to the first section. @param {import('playwright-core').Browser} browser @param {string} origin */
async function open(browser, origin) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: rtt,
    downloadThroughput: bytesPerSecond,
    uploadThroughput: bytesPerSecond,
  });
  let bytes = 0;
  /** @type {string[]} */
  const urls = [];
  cdp.on('Network.responseReceived', (e) => urls.push(`${e.response.status} ${e.response.headers['Content-Encoding'] ?? e.response.headers['content-encoding'] ?? '-'} ${e.response.url}`));
  cdp.on('Network.loadingFinished', (e) => (bytes += e.encodedDataLength));
  const api = origin + '/1/example/';
  const docs = await (await fetch(api + '_docs')).json();
  const first = String(docs.result.Docs).slice(0, 40);
  const t0 = Date.now();
  await page.goto(origin + '/1/#' + encodeURIComponent(api), { waitUntil: 'commit' });
  await page.waitForFunction(
    (t) => (document.querySelector('[ui=Split] > div:last-child')?.textContent ?? '').includes(t),
    first,
    { timeout: 60000, polling: 'raf' },
  );
  const ms = Date.now() - t0;
  await page.waitForLoadState('networkidle');
  await context.close();
  return { bytes, ms, urls };
}

const median = (/** @type {number[]} */ xs) => [...xs].sort((a, b) => a - b)[Math.floor((xs.length - 1) / 2)];

const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args: ['--disable-gpu'] });
const servers = [];
for (const bin of positionals) servers.push({ bin, ...(await start(bin)), bytes: /** @type {number[]} */ ([]), ms: /** @type {number[]} */ ([]), urls: /** @type {string[]} */ ([]) });
try {
  for (const s of servers) await open(browser, s.origin); // warm-up
  for (let r = 0; r < rounds; r++) {
    for (const s of servers) {
      const o = await open(browser, s.origin);
      s.bytes.push(o.bytes);
      s.ms.push(o.ms);
      s.urls = o.urls;
    }
  }
  console.log(`${values.mbit} Mbit/s, ${rtt} ms round trip, ${rounds} rounds, medians`);
  for (const s of servers) {
    console.log(`${s.bin}: ${median(s.bytes)} bytes, first section after ${median(s.ms)} ms (each: ${s.ms.join(' ')})`);
    for (const u of s.urls) console.log(`  ${u}`);
  }
} finally {
  for (const s of servers) s.stop();
  await browser.close();
}
