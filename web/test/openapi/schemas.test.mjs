// The schemas of the OpenAPI documents, read by the tools that use them: ajv (JSON Schema 2020-12)
// checks the requests the documentation app sends and the answers the real servers give, and
// openapi-typescript turns the example API's document into types that tsc --strict holds calls to.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseHTML } from 'linkedom';
import { Ajv2020 } from 'ajv/dist/2020.js';
import addFormatsModule from 'ajv-formats';
import { guardThisProcess, here, standalone, startForms, startServer, webDir } from './servers.mjs';

const { window } = parseHTML('<!doctype html><html><head></head><body></body></html>');
Object.assign(globalThis, { document: window.document, HTMLElement: window.HTMLElement, Element: window.Element });
const { exampleObject } = await import('../../src/generators.js');

const addFormats = /** @type {any} */ (addFormatsModule).default ?? addFormatsModule;

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof startForms>>} */
let forms;
/** @type {ReturnType<typeof guardThisProcess>} */
let guard;
/** @type {string} */
let dir;

before(async () => {
  guard = guardThisProcess();
  // One after the other, so that the one started is stopped when the other fails to start.
  server = await startServer();
  forms = await startForms();
  dir = mkdtempSync(join(tmpdir(), 'zz-openapi-schemas-'));
});

after(async () => {
  await server?.stop();
  await forms?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  guard?.remove();
});

/**
 * ajv as its users set it up for OpenAPI 3.1: strict, with the formats and extensions the documents
 * use. Its strict rule for tuples wants every tuple of a fixed length, which the parameters of a
 * function with a variable-length list (one element longer, or not) are not by design.
 */
function makeAjv() {
  const ajv = new Ajv2020({ strict: true, strictTuples: false, allowUnionTypes: true, allErrors: true });
  addFormats(ajv);
  for (const f of ['int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64', 'float', 'double']) {
    ajv.addFormat(f, { type: 'number', validate: () => true });
  }
  ajv.addVocabulary(['x-enum-varnames', 'x-enum-descriptions']);
  return ajv;
}

/** @param {any} section @param {Map<string, any>} map */
function typeMap(section, map = new Map()) {
  for (const t of [...(section.Structs ?? []), ...(section.Strings ?? []), ...(section.Ints ?? [])]) map.set(t.Name, t);
  for (const s of section.Sections ?? []) typeMap(s, map);
  return map;
}

/** @param {any} section @param {Map<string, any>} map */
function functionMap(section, map = new Map()) {
  for (const f of section.Functions ?? []) map.set(f.Name, f);
  for (const s of section.Sections ?? []) functionMap(s, map);
  return map;
}

const isoTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
/** Example values with the times they were made at blanked. @param {any} v @returns {any} */
function blankTimes(v) {
  if (typeof v === 'string') return isoTime.test(v) ? '<now>' : v;
  if (Array.isArray(v)) return v.map(blankTimes);
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, e]) => [k, blankTimes(e)]));
  return v;
}

/** @param {string} base @param {string} fn @param {unknown} body */
async function call(base, fn, body) {
  const res = await fetch(base + fn, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, answer: await res.json() };
}

/**
 * Every function of the API at base: the document's example request is the app's, the request
 * fits the document's request schema, and the server's answer fits its 200 schema.
 * @param {string} base
 */
async function checkEveryFunction(base) {
  const doc = await (await fetch(base + 'openapi.json')).json();
  const docs = (await call(base, '_docs', { params: [] })).answer.result;
  const types = typeMap(docs);
  const documented = functionMap(docs);
  const ajv = makeAjv();
  const checked = [];
  for (const [path, item] of Object.entries(doc.paths)) {
    const name = path.slice(1);
    const fn = documented.get(name);
    if (!fn) continue;
    const json = `/paths/${path.replaceAll('/', '~1')}/post`;
    const request = ajv.compile(standalone(doc, `${json}/requestBody/content/application~1json/schema`));
    const answer = ajv.compile(standalone(doc, `${json}/responses/200/content/application~1json/schema`));
    const sent = { params: fn.Params.map((/** @type {any} */ p) => exampleObject(types, [...p.Typewords])) };
    const example = /** @type {any} */ (item).post.requestBody.content['application/json'].example;
    assert.deepEqual(blankTimes(example), blankTimes(sent), name);
    assert.ok(request(sent), `${name}: ${ajv.errorsText(request.errors)}`);
    const got = await call(base, name, sent);
    assert.equal(got.status, 200, name);
    assert.ok(answer(got.answer), `${name}: ${JSON.stringify(got.answer)}: ${ajv.errorsText(answer.errors)}`);
    // A wrong number of parameters is answered with the error record, which fits as well.
    const refused = await call(base, name, { params: [...sent.params, 1] });
    assert.equal(refused.answer.error.code, 'dazevo:badParams', name);
    assert.ok(answer(refused.answer), `${name}: ${ajv.errorsText(answer.errors)}`);
    assert.ok(!request({ params: [...sent.params, 1] }), name);
    checked.push(name);
  }
  return { doc, ajv, checked };
}

test('ajv: the example API\'s requests and answers fit the document', async () => {
  const base = server.origin + '/1/example/';
  const { doc, ajv, checked } = await checkEveryFunction(base);
  assert.deepEqual(checked.sort(), ['add', 'echo', 'explain', 'hmacSign', 'hmacVerify', 'identity', 'now', 'requestCount', 'sleep', 'sub', 'sum']);

  const schema = (/** @type {string} */ fn) =>
    ajv.compile(standalone(doc, `/paths/~1${fn}/post/requestBody/content/application~1json/schema`));
  const t = { ID: 1, Nested: { ID: 2, Name: 'n' }, Array: ['a'], Map: { k: 1 }, Any: [1] };
  const wrong = [
    ['sum', { params: ['1', 2] }, 'a text for an int32'],
    ['sum', { params: [1] }, 'too few'],
    ['sum', { params: [2147483648, 0] }, 'beyond int32'],
    ['sum', { params: [1.5, 0] }, 'a fraction'],
    ['sum', { params: [1, 2], extra: 1 }, 'a key besides params'],
    ['echo', { params: [null] }, 'null for a text'],
    ['identity', { params: [{ ...t, Unknown: 1 }, null, []] }, 'a key the record lacks'],
    ['identity', { params: [{ ...t, Nested: { ID: 'x', Name: '' } }, null, []] }, 'a mistyped nested field'],
    ['identity', { params: [{ ID: 1 }, null, []] }, 'missing fields'],
    ['explain', { params: ['bogus', 1] }, 'not a status'],
    ['explain', { params: ['new', 3] }, 'not a flag'],
    ['add', { params: ['yesterday', '1'] }, 'not a time'],
    ['add', { params: ['2027-01-02T20:04:40Z', '1.5'] }, 'not a decimal integer'],
  ];
  for (const [fn, body, why] of wrong) assert.ok(!schema(/** @type {string} */ (fn))(body), `${fn}: ${why}`);
  for (const [fn, body] of /** @type {const} */ ([
    ['identity', { params: [t, 7, ['a', 'b']] }],
    ['add', { params: ['2027-01-02T20:04:40+01:00', 42] }],
    ['add', { params: ['2027-01-02T20:04:40.5Z', '-9223372036854775808'] }],
  ])) {
    assert.ok(schema(fn)(body), `${fn}: ${ajv.errorsText(schema(fn).errors)}`);
  }
  assert.deepEqual(guard.attempts(), []);
});

test('ajv: the forms API\'s requests and answers fit the document, failures included', async () => {
  const base = forms.origin + '/1/forms/';
  const { doc, ajv, checked } = await checkEveryFunction(base);
  assert.deepEqual(checked.sort(), ['basics', 'fail', 'join', 'nothing', 'nullables', 'records']);
  const answer = ajv.compile(standalone(doc, '/paths/~1fail/post/responses/200/content/application~1json/schema'));
  const failed = await call(base, 'fail', { params: ['error'] });
  assert.deepEqual(failed.answer, { result: null, error: { code: 'forms:failed', message: 'failed as asked' } });
  assert.ok(answer(failed.answer), ajv.errorsText(answer.errors));
  assert.ok(!answer({ result: 1 }), 'fail has no result');
  const internal = await call(base, 'fail', { params: ['internal'] });
  assert.equal(internal.status, 500);
  const five = ajv.compile(standalone(doc, '/components/responses/dazevo.InternalServerError/content/application~1json/schema'));
  assert.ok(five(internal.answer), ajv.errorsText(five.errors));
  assert.equal(internal.answer.error.code, 'internalServerError');

  // Values beyond the examples: a left-out variadic list, nulls, a nested record.
  const join = ajv.compile(standalone(doc, '/paths/~1join/post/requestBody/content/application~1json/schema'));
  assert.ok(join({ params: ['-'] }));
  assert.ok(!join({ params: ['-', 'a', 'b'] }), 'the list is one array, not spread');
  assert.equal((await call(base, 'join', { params: ['-', ['a', 'b']] })).answer.result, 'a-b');
  const records = `/paths/~1records/post`;
  const inRecords = ajv.compile(standalone(doc, `${records}/requestBody/content/application~1json/schema`));
  const outRecords = ajv.compile(standalone(doc, `${records}/responses/200/content/application~1json/schema`));
  const tree = { Name: 'a', Children: [{ Name: 'b', Children: [] }] };
  const outer = { ID: 9, One: { N: 1, Label: 'x' }, Many: [], ByName: {}, Maybe: null, Color: 'green', Level: 2, Root: tree };
  assert.ok(inRecords({ params: [outer, null] }), ajv.errorsText(inRecords.errors));
  assert.ok(!inRecords({ params: [{ ...outer, Level: 3 }, null] }));
  assert.ok(!inRecords({ params: [{ ...outer, Root: { Name: 'a', Children: [{ Name: 1, Children: [] }] } }, null] }));
  const got = await call(base, 'records', { params: [outer, null] });
  assert.deepEqual(got.answer.result, outer);
  assert.ok(outRecords(got.answer), ajv.errorsText(outRecords.errors));
  assert.deepEqual(guard.attempts(), []);
});

/** @param {string} cmd @param {string[]} args @param {string} cwd */
function run(cmd, args, cwd) {
  return new Promise((resolve) => {
    execFile(join(webDir, 'node_modules', '.bin', cmd), args, { cwd, timeout: 120_000 }, (err, stdout, stderr) =>
      resolve({ code: err ? Number(err.code ?? 1) : 0, out: stdout + stderr }),
    );
  });
}

test('openapi-typescript types hold calls of echo, sum and identity under tsc --strict', async () => {
  const file = join(dir, 'example.json');
  writeFileSync(file, await (await fetch(server.origin + '/1/example/openapi.json')).text());
  const gen = /** @type {{code: number, out: string}} */ (await run('openapi-typescript', [file, '-o', join(dir, 'example-api.d.ts')], dir));
  assert.equal(gen.code, 0, gen.out);
  copyFileSync(join(here, 'fixtures', 'calls.ts'), join(dir, 'calls.ts'));
  const options = { strict: true, noEmit: true, target: 'ES2022', module: 'ES2022', moduleResolution: 'bundler', types: [] };
  writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify({ compilerOptions: options, files: ['calls.ts'] }));
  const ok = /** @type {{code: number, out: string}} */ (await run('tsc', ['-p', 'tsconfig.json'], dir));
  assert.equal(ok.code, 0, ok.out);

  // Without the markers, tsc reports exactly the marked lines: the types refuse what they must.
  const source = readFileSync(join(here, 'fixtures', 'calls.ts'), 'utf8').split('\n');
  const marked = source.flatMap((l, i) => (l.startsWith('// @ts-expect-error') ? [i + 2] : []));
  writeFileSync(join(dir, 'calls.ts'), source.map((l) => (l.startsWith('// @ts-expect-error') ? '//' : l)).join('\n'));
  const bad = /** @type {{code: number, out: string}} */ (await run('tsc', ['-p', 'tsconfig.json'], dir));
  assert.notEqual(bad.code, 0);
  const lines = [...new Set([...bad.out.matchAll(/calls\.ts\((\d+),\d+\): error/g)].map((m) => Number(m[1])))];
  assert.ok(marked.length >= 10);
  assert.deepEqual(lines, marked, bad.out);
});
