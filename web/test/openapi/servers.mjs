// The servers the OpenAPI tools are run against: the real executable with the example API
// (env ZZ_SERVER, as for the browser tests) and the forms test API (env ZZ_FORMS_SERVER, default
// ../build-test/tests/forms_server), each on a free loopback port; and the network guard.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, startServer, webDir } from '../browser/harness.mjs';

export { startServer, webDir };

export const here = dirname(fileURLToPath(import.meta.url));
/** The preload that refuses and logs every connection off this machine. */
export const guardPath = join(here, 'no-network.cjs');

/**
 * Puts the network guard into this process, logging to a fresh file; `attempts()` reads the log.
 */
export function guardThisProcess() {
  const dir = mkdtempSync(join(tmpdir(), 'zz-net-'));
  const log = join(dir, 'attempts.log');
  process.env.ZZ_NETWORK_LOG = log;
  createRequire(import.meta.url)(guardPath);
  return {
    log,
    attempts: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

/** @param {number} port */
async function accepting(port) {
  for (let i = 0; i < 200; i++) {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      return true;
    } catch {
      await new Promise((r) => setTimeout(r, 25));
    }
  }
  return false;
}

/** Starts the forms test API; its API is at `${origin}/1/forms/`. */
export async function startForms() {
  const bin = resolve(webDir, process.env.ZZ_FORMS_SERVER || join('..', 'build-test', 'tests', 'forms_server'));
  if (!existsSync(bin)) throw new Error(`no forms test server at ${bin}; build the tests or set ZZ_FORMS_SERVER`);
  const port = await freePort();
  const proc = spawn(bin, ['-addr', `127.0.0.1:${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  if (!(await accepting(port))) {
    proc.kill('SIGKILL');
    throw new Error(`forms server did not accept on port ${port}: ${log}`);
  }
  return {
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      if (proc.exitCode !== null) return;
      const gone = new Promise((r) => proc.once('exit', r));
      proc.kill('SIGTERM');
      await gone;
    },
  };
}

/**
 * The schema at a JSON pointer of an OpenAPI document, made standalone: the document's component
 * schemas go under $defs, and references to them point there.
 * @param {any} doc
 * @param {string} pointer as in "/paths/~1sum/post/requestBody/content/application~1json/schema"
 */
export function standalone(doc, pointer) {
  let at = doc;
  for (const step of pointer.split('/').slice(1)) at = at[step.replaceAll('~1', '/').replaceAll('~0', '~')];
  if (at === undefined) throw new Error(`no schema at ${pointer}`);
  /** @param {any} v @returns {any} */
  const move = (v) => {
    if (Array.isArray(v)) return v.map(move);
    if (v === null || typeof v !== 'object') return v;
    /** @type {Record<string, any>} */
    const out = {};
    for (const [k, e] of Object.entries(v)) {
      out[k] = k === '$ref' && typeof e === 'string' ? e.replace('#/components/schemas/', '#/$defs/') : move(e);
    }
    return out;
  };
  return { ...move(at), $defs: move(doc.components.schemas) };
}
