// The OpenAPI documents of the example API and of the forms test API, served by the real
// listeners, pass Redocly's recommended rules and the validator of swagger-parser. Redocly runs
// with its telemetry off and a local configuration, and must not try to reach the network.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import SwaggerParser from '@apidevtools/swagger-parser';
import { guardPath, guardThisProcess, startForms, startServer, webDir } from './servers.mjs';

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof startForms>>} */
let forms;
/** @type {string} */
let dir;
/** @type {ReturnType<typeof guardThisProcess>} */
let guard;
/** @type {{name: string, url: string, file: string}[]} */
const docs = [];

before(async () => {
  guard = guardThisProcess();
  // One after the other, so that the one started is stopped when the other fails to start.
  server = await startServer();
  forms = await startForms();
  dir = mkdtempSync(join(tmpdir(), 'zz-openapi-lint-'));
  for (const [name, url] of [
    ['example', server.origin + '/1/example/openapi.json'],
    ['forms', forms.origin + '/1/forms/openapi.json'],
  ]) {
    const text = await (await fetch(url)).text();
    const file = join(dir, name + '.json');
    writeFileSync(file, text);
    docs.push({ name, url, file });
  }
});

after(async () => {
  await server?.stop();
  await forms?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  guard?.remove();
});

/**
 * Runs the redocly command of the project's packages in dir, with the network guard loaded.
 * @param {string[]} args
 * @param {Record<string, string>} env
 * @returns {Promise<{code: number, stdout: string, stderr: string}>}
 */
function redocly(args, env) {
  return new Promise((resolve) => {
    execFile(
      join(webDir, 'node_modules', '.bin', 'redocly'),
      args,
      { cwd: dir, env: { ...process.env, ...env, NODE_OPTIONS: `--require ${guardPath}` }, timeout: 120_000 },
      (err, stdout, stderr) => resolve({ code: err ? Number(err.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

test('Redocly lint with its recommended rules finds no errors, offline', async () => {
  const config = join(dir, 'redocly.yaml');
  writeFileSync(config, 'extends:\n  - recommended\ntelemetry: off\n');
  const log = join(dir, 'redocly-network.log');
  for (const d of docs) {
    const r = await redocly(['lint', '--config', config, '--format', 'json', d.file], {
      REDOCLY_TELEMETRY: 'off',
      REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true',
      ZZ_NETWORK_LOG: log,
    });
    const report = JSON.parse(r.stdout);
    const errors = report.problems.filter((/** @type {any} */ p) => p.severity === 'error');
    assert.deepEqual(errors, [], d.name);
    assert.equal(report.totals.errors, 0, d.name);
    assert.equal(r.code, 0, r.stderr);
    // What is left are warnings that the documentation cannot answer (it names no licence).
    const warned = new Set(report.problems.map((/** @type {any} */ p) => p.ruleId));
    assert.deepEqual([...warned], ['info-license'], d.name);
  }
  assert.equal(existsSync(log) ? readFileSync(log, 'utf8') : '', '', 'redocly tried to reach the network');
});

test('swagger-parser validates both documents and resolves every reference', async () => {
  for (const d of docs) {
    const doc = JSON.parse(readFileSync(d.file, 'utf8'));
    const api = /** @type {any} */ (await SwaggerParser.validate(structuredClone(doc)));
    assert.equal(api.openapi, '3.1.0', d.name);
    const $refs = await SwaggerParser.resolve(structuredClone(doc));
    for (const path of $refs.paths()) assert.ok(path !== undefined);
    const deref = /** @type {any} */ (await SwaggerParser.dereference(structuredClone(doc)));
    const first = Object.keys(deref.paths)[0];
    assert.ok(deref.paths[first].post.requestBody.content['application/json'].schema.properties.params, d.name);
  }
  // A document that breaks the rules is refused: the tool looks.
  const broken = JSON.parse(readFileSync(docs[0].file, 'utf8'));
  broken.paths['/echo'].post.responses = 'none';
  await assert.rejects(SwaggerParser.validate(broken));
  assert.deepEqual(guard.attempts(), []);
});
