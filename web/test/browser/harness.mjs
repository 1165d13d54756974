// Browser test harness: the real server on free loopback ports, headless Chromium from the PATH through
// playwright-core, small mock APIs, and bundles of single app modules for tests that drive them directly.
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';

export const webDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const resultsDir = join(webDir, 'test-results');

/** A port that was free a moment ago on 127.0.0.1. */
export function freePort() {
  return new Promise((res, rej) => {
    const srv = net.createServer();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = /** @type {net.AddressInfo} */ (srv.address());
      srv.close(() => res(port));
    });
  });
}

/** @param {number} port */
function accepts(port) {
  return new Promise((res) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => {
      sock.destroy();
      res(true);
    });
    sock.once('error', () => res(false));
  });
}

/**
 * Starts the server executable (env ZZ_SERVER, default ../build/zedorazed relative to web/) on free loopback
 * ports and waits until it accepts connections.
 * @param {{cwd?: string}} [opts] working directory, for an executable that serves ./assets
 */
export async function startServer(opts = {}) {
  const bin = resolve(webDir, process.env.ZZ_SERVER || join('..', 'build', 'zedorazed'));
  if (!existsSync(bin)) throw new Error(`no server executable at ${bin}; build it or set ZZ_SERVER`);
  const port = await freePort();
  const adminPort = await freePort();
  const proc = spawn(bin, ['-addr', `127.0.0.1:${port}`, '-admin-addr', `127.0.0.1:${adminPort}`], {
    cwd: opts.cwd ?? dirname(bin),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  /** @type {number | null} */
  let exited = null;
  proc.on('exit', (code) => (exited = code ?? -1));
  for (let i = 0; i < 200 && !(await accepts(port)); i++) {
    if (exited !== null) throw new Error(`server exited with ${exited}: ${log}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  if (!(await accepts(port))) {
    proc.kill('SIGKILL');
    throw new Error(`server did not accept on port ${port} within 5 s: ${log}`);
  }
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    log: () => log,
    async stop() {
      if (exited !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 2000);
      await gone;
      clearTimeout(timer);
    },
  };
}

/** Chromium from the PATH. */
export function chromiumPath() {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {}
    }
  }
  throw new Error('chromium not found on PATH');
}

/**
 * Headless Chromium. Host names ending in ".test" resolve to the loopback address, so that tests can load
 * pages from a host other than localhost.
 */
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP *.test 127.0.0.1',
    ],
  });
}

/**
 * @typedef {(req: http.IncomingMessage, res: http.ServerResponse, body: string) => void | Promise<void>} Handler
 */

/**
 * A mock HTTP server on a free loopback port. Every answer allows cross-origin reads unless the handler
 * removes the header; preflight requests are answered here. `requests` lists "METHOD path" of every other
 * request.
 * @param {Handler} handler
 * @param {{allowHeaders?: string}} [opts] the request headers that preflights allow
 */
export async function startMock(handler, opts = {}) {
  /** @type {string[]} */
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      if (req.method !== 'OPTIONS') requests.push(`${req.method} ${req.url}`);
      res.setHeader('Access-Control-Allow-Origin', '*');
      res.setHeader('Access-Control-Allow-Headers', opts.allowHeaders ?? 'Content-Type');
      if (req.method === 'OPTIONS') {
        res.writeHead(204, { 'Access-Control-Allow-Methods': 'GET, POST' }).end();
        return;
      }
      try {
        await handler(req, res, body);
      } catch (err) {
        res.writeHead(500).end(String(err));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
  const { port } = /** @type {net.AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}/`,
    port,
    requests,
    stop: () => new Promise((r) => server.close(() => r(undefined))),
  };
}

/**
 * A JSON answer.
 * @param {http.ServerResponse} res
 * @param {unknown} value
 * @param {number} [status]
 */
export function sendJSON(res, value, status = 200) {
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
}

/**
 * Bundles a test entry (source text importing app modules by their paths under web/src) into a script that
 * can be added to a page.
 * @param {string} source
 */
export async function bundleModule(source) {
  const result = await esbuild.build({
    stdin: { contents: source, resolveDir: join(webDir, 'src'), loader: 'js' },
    bundle: true,
    format: 'iife',
    write: false,
  });
  return result.outputFiles[0].text;
}

/**
 * A blank page in the browser with a bundled test script added.
 * @param {import('playwright-core').Browser} browser
 * @param {string} script
 */
export async function blankPageWith(browser, script) {
  const page = await browser.newPage();
  await page.setContent('<!DOCTYPE html><html><head></head><body></body></html>');
  await page.addScriptTag({ content: script });
  return page;
}

/** @param {string} name */
export function screenshotPath(name) {
  mkdirSync(resultsDir, { recursive: true });
  return join(resultsDir, name);
}

/**
 * Collects the texts of alerts in a page and dismisses them.
 * @param {import('playwright-core').Page} page
 */
export function collectDialogs(page) {
  /** @type {string[]} */
  const seen = [];
  page.on('dialog', (d) => {
    seen.push(d.message());
    d.dismiss().catch(() => {});
  });
  return seen;
}

/**
 * Waits until cond() is true, polling every 10 ms, for at most ms.
 * @param {() => boolean | Promise<boolean>} cond
 * @param {number} [ms]
 */
export async function waitFor(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('condition not met in time');
}

/** A generated API of 10,000 functions: 100 sections of 100, and one type per section. */
export function generatedAPI() {
  const sections = Array.from({ length: 100 }, (_, s) => ({
    Name: 'Section' + s,
    Docs: 'Section ' + s + '.',
    Functions: Array.from({ length: 100 }, (_, k) => {
      const i = s * 100 + k;
      return { Name: 'fn' + i, Docs: 'Function number ' + i + '.', Params: [{ Name: 'p', Typewords: ['int32'] }], Returns: [] };
    }),
    Sections: [],
    Structs: [{ Name: 'Type' + s, Docs: 'Type ' + s + '.', Fields: [{ Name: 'ID', Docs: '', Typewords: ['int32'] }] }],
    Ints: [],
    Strings: [],
  }));
  return { Name: 'Big', Docs: 'A generated API.', Functions: [], Sections: sections, Structs: [], Ints: [], Strings: [] };
}
