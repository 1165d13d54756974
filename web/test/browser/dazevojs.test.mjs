// The client script on the example API's home page: the global API object, its stubs and their failures.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer } from './harness.mjs';

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {import('playwright-core').Browser} */
let browser;
/** @type {import('playwright-core').Page} */
let page;

before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(server.origin + '/1/example/');
  await page.waitForFunction(() => 'example' in window);
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

/**
 * Calls a stub in the page and reports how its thenable settled.
 * @param {string} expr an expression giving the thenable, with the API object as `example`
 */
function settle(expr) {
  return page.evaluate(
    (expr) =>
      new Promise((resolve) => {
        const t = new Function('example', `return ${expr}`)(/** @type {any} */ (window).example);
        t.then(
          (/** @type {unknown} */ value) => resolve({ ok: value }),
          (/** @type {unknown} */ err) => resolve({ err }),
        );
      }),
    expr,
  );
}

test('the page publishes the API object as the global example', async () => {
  const descriptor = await (await fetch(server.origin + '/1/example/dazevo.json')).json();
  const api = await page.evaluate(() => {
    const ex = /** @type {any} */ (window).example;
    return {
      members: Object.keys(ex).sort(),
      stubs: Object.keys(ex).filter((k) => typeof ex[k] === 'function').sort(),
      descriptor: ex._dazevo,
      identity: ex._wrapThenable(ex) === ex,
    };
  });
  assert.ok(descriptor.functions.includes('echo'));
  assert.deepEqual(api.members, [...descriptor.functions, '_dazevo', '_wrapThenable', '_call'].sort());
  assert.deepEqual(api.stubs, [...descriptor.functions, '_wrapThenable', '_call'].sort());
  assert.deepEqual(api.descriptor, descriptor);
  assert.ok(api.identity);
});

test('calls and their failures', async (t) => {
  const cases = [
    { name: 'echo', expr: 'example.echo("hi")', want: { ok: 'hi' } },
    { name: 'sum', expr: 'example.sum(1, 2)', want: { ok: 3 } },
    { name: '_call', expr: 'example._call("sum", 1, 2)', want: { ok: 3 } },
    { name: '_call of echo', expr: 'example._call("echo", "there")', want: { ok: 'there' } },
    { name: 'a function the server does not know', expr: 'example._call("noSuchFunction")', want: { err: { code: 'dazevoBadFunction', message: 'function does not exist' } } },
    { name: 'a function failure', expr: 'example.hmacVerify("k", "m", "bad")', want: { err: { code: 'badSig', message: 'signature mismatch' } } },
    { name: 'bad parameters', expr: 'example.echo()', want: { err: { code: 'dazevo:badParams', message: 'function "echo": bad number of parameters: got 0, want 1' } } },
  ];
  for (const c of cases) await t.test(c.name, async () => assert.deepEqual(await settle(c.expr), c.want));
});

test('then after the answer calls back before it returns; no chaining', async () => {
  const r = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const t = /** @type {any} */ (window).example.echo('late');
        t(() => {
          /** @type {string[]} */
          const order = [];
          const ret = t.then(
            (/** @type {string} */ v) => order.push('success ' + v),
            () => order.push('failure'),
          );
          order.push('returned');
          resolve({ order, ret: ret === undefined, selfThen: t.then === t });
        });
      }),
  );
  assert.deepEqual(r, { order: ['success late', 'returned'], ret: true, selfThen: true });
});

test('a replaced _wrapThenable applies to later calls', async () => {
  const r = await page.evaluate(async () => {
    const ex = /** @type {any} */ (window).example;
    ex._wrapThenable = (/** @type {any} */ t) => new Promise(t).then((v) => 'wrapped ' + v);
    try {
      return await ex.echo('x');
    } finally {
      ex._wrapThenable = (/** @type {any} */ t) => t;
    }
  });
  assert.equal(r, 'wrapped x');
});
