// A site for the docs view's browser tests: the real server (env ZZ_SERVER or
// ../build/zedorazed), or, only when asked with ZZ_DOCS_SITE=node, a node server
// that serves the built app page and script and a stand-in for the example API
// on the same origin. A real server that does not serve the example API fails
// the tests rather than being replaced.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createHmac } from 'node:crypto';
import http from 'node:http';
import { join, resolve } from 'node:path';
import { startServer, webDir, sendJSON } from './harness.mjs';
import { exampleDocs, exampleDescriptor } from '../fixtures/example-docs.mjs';

/** Builds the app page and script into ../assets/web. */
export function buildApp() {
  execFileSync(process.execPath, [join(webDir, 'build.mjs')], { stdio: 'inherit' });
}

/**
 * Answers the example API's calls the way the server does, for the functions
 * that the tests call.
 * @param {string} name
 * @param {any[]} params
 * @param {http.IncomingMessage} req
 * @returns {Promise<any>}
 */
async function exampleCall(name, params, req) {
  switch (name) {
    case 'echo':
      return { result: params[0] };
    case 'sum':
      return { result: params[0] + params[1] };
    case 'identity':
      return { result: params };
    case 'explain': {
      const [status, flag] = params;
      if (!['new', 'pending', 'active', 'completed', 'failed'].includes(status))
        return { result: null, error: { code: 'user:error', message: 'unknown status value' } };
      if (flag !== 1 && flag !== 2) return { result: null, error: { code: 'user:error', message: 'unknown flag value' } };
      return { result: ['', flag === 1 ? 'read' : 'write'] };
    }
    case 'hmacSign':
      return { result: createHmac('sha256', params[0]).update(params[1]).digest('base64') };
    case 'hmacVerify':
      if (createHmac('sha256', params[0]).update(params[1]).digest('base64') === params[2]) return { result: null };
      return { result: null, error: { code: 'badSig', message: 'signature mismatch' } };
    case 'sleep':
      await new Promise((r) => {
        const timer = setTimeout(r, params[0] * 1000);
        req.socket.once('close', () => {
          clearTimeout(timer);
          r(undefined);
        });
      });
      return { result: null };
    default:
      return undefined;
  }
}

/** The node stand-in for the server: the app's files and the example API. */
async function startNodeSite() {
  const assets = resolve(webDir, '..', 'assets', 'web');
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const url = new URL(req.url || '/', 'http://x');
      const path = url.pathname;
      if (path === '/1/' || path === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(readFileSync(join(assets, path === '/' ? 'index.html' : '1/index.html')));
        return;
      }
      if (path === '/favicon.svg') {
        res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
        res.end(readFileSync(join(assets, 'favicon.svg')));
        return;
      }
      if (path === '/1/zedorazed.js') {
        res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
        res.end(readFileSync(join(assets, '1', 'zedorazed.js')));
        return;
      }
      if (path.startsWith('/1/example/')) {
        const name = path.slice('/1/example/'.length);
        res.setHeader('Access-Control-Allow-Origin', '*');
        if (name === 'dazevo.json') return sendJSON(res, exampleDescriptor(`http://${req.headers.host}/1/example/`));
        if (name === '_docs') return sendJSON(res, { result: exampleDocs() });
        let params = [];
        try {
          params = JSON.parse(body || '{"params":[]}').params || [];
        } catch {}
        const answer = await exampleCall(name, params, req);
        if (answer === undefined) return sendJSON(res, { result: null, error: { code: 'dazevo:badFunction', message: `function "${name}" does not exist` } }, 404);
        return sendJSON(res, answer);
      }
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('404 page not found\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', () => r(undefined)));
  const addr = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    origin: `http://127.0.0.1:${addr.port}`,
    real: false,
    stop: () => new Promise((r) => server.close(() => r(undefined))),
  };
}

/** The real server; it must serve the app and the example API. */
async function startRealSite() {
  const bin = resolve(webDir, process.env.ZZ_SERVER || join('..', 'build', 'zedorazed'));
  if (!existsSync(bin)) throw new Error(`no server executable at ${bin}: build it, or set ZZ_DOCS_SITE=node`);
  const srv = await startServer();
  try {
    const resp = await fetch(srv.origin + '/1/example/_docs');
    const app = await fetch(srv.origin + '/1/');
    if (resp.ok && app.ok && (await resp.json()).result) return { origin: srv.origin, real: true, stop: srv.stop };
  } catch {}
  await srv.stop();
  throw new Error(`${bin} does not serve the app page and the example API`);
}

/**
 * The site for a test file. ZZ_DOCS_SITE=node uses the stand-in.
 * @returns {Promise<{origin: string, real: boolean, stop: () => Promise<unknown>}>}
 */
export async function startSite() {
  if (process.env.ZZ_DOCS_SITE === 'node') {
    buildApp();
    return startNodeSite();
  }
  return startRealSite();
}
