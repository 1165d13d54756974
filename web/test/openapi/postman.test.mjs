// openapi-to-postmanv2 turns the served documents into collections whose requests carry the
// documents' example values, and newman runs every request of them against the real servers.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { guardThisProcess, startForms, startServer } from './servers.mjs';

const require = createRequire(import.meta.url);
const Converter = require('openapi-to-postmanv2');
const newman = require('newman');

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof startForms>>} */
let forms;
/** @type {ReturnType<typeof guardThisProcess>} */
let guard;

before(async () => {
  guard = guardThisProcess();
  // One after the other, so that the one started is stopped when the other fails to start.
  server = await startServer();
  forms = await startForms();
});

after(async () => {
  await server?.stop();
  await forms?.stop();
  guard?.remove();
});

/**
 * The collection of a document. The converter fakes answers from the response schemas with a
 * faker that lacks "prefixItems" and says so on the console for each tuple; those messages are
 * held back (the requests, made from the examples, are what is run).
 * @param {any} doc
 * @returns {Promise<any>}
 */
async function convert(doc) {
  const { warn } = console;
  console.warn = () => {};
  try {
    return await convertLoud(doc);
  } finally {
    console.warn = warn;
  }
}

/** @param {any} doc @returns {Promise<any>} */
function convertLoud(doc) {
  return new Promise((resolve, reject) => {
    Converter.convert(
      { type: 'json', data: doc },
      { requestParametersResolution: 'Example', parametersResolution: 'Example', folderStrategy: 'Tags' },
      (/** @type {any} */ err, /** @type {any} */ result) => {
        if (err) return reject(err);
        if (!result.result) return reject(new Error(result.reason));
        resolve(result.output[0].data);
      },
    );
  });
}

/** @param {any} collection @returns {Promise<any>} */
function run(collection) {
  return new Promise((resolve, reject) => {
    newman.run({ collection, reporters: [], timeoutRequest: 10_000 }, (/** @type {any} */ err, /** @type {any} */ summary) =>
      err ? reject(err) : resolve(summary),
    );
  });
}

/** Every request item of a collection, through its folders. @param {any} item @returns {any[]} */
function requests(item) {
  return item.item ? item.item.flatMap(requests) : [item];
}

for (const [name, base] of [
  ['example', () => server.origin + '/1/example/'],
  ['forms', () => forms.origin + '/1/forms/'],
]) {
  test(`newman runs the ${name} API's collection against the server, status 200 throughout`, async () => {
    const doc = await (await fetch(base() + 'openapi.json')).json();
    const collection = await convert(doc);
    const items = requests(collection);
    assert.equal(items.length, Object.keys(doc.paths).length);
    for (const item of items) {
      const path = '/' + item.request.url.path.join('/');
      assert.ok(doc.paths[path], path);
      assert.equal(item.request.method, 'POST');
      // The body is the document's example, not a value made up from the schema.
      const example = doc.paths[path].post.requestBody.content['application/json'].example;
      assert.deepEqual(JSON.parse(item.request.body.raw), example, path);
    }
    const baseUrl = collection.variable.find((/** @type {any} */ v) => v.key === 'baseUrl');
    assert.equal(baseUrl.value, base().slice(0, -1));

    const summary = await run(collection);
    assert.deepEqual(summary.run.failures, []);
    const done = summary.run.executions.map((/** @type {any} */ e) => ({
      path: '/' + e.item.request.url.path.join('/'),
      status: e.response?.code,
      body: e.response ? JSON.parse(e.response.stream.toString()) : null,
    }));
    assert.equal(done.length, items.length);
    for (const d of done) {
      assert.equal(d.status, 200, d.path);
      assert.ok('result' in d.body, d.path);
      // Only the functions that refuse their example values answer an error.
      if (d.body.error) assert.ok(['/hmacVerify', '/stale'].includes(d.path), `${d.path}: ${JSON.stringify(d.body)}`);
    }
    assert.deepEqual(guard.attempts(), []);
  });
}
