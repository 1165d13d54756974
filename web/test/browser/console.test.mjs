// The call console in Chromium: fields prefilled with examples and verified
// at every key release, the request block, calls with their answers and
// failures, cancel, and the duration ticker.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startMock, sendJSON, screenshotPath, waitFor } from './harness.mjs';
import { startSite } from './docs-site.mjs';

/** @type {Awaited<ReturnType<typeof startSite>>} */
let site;
/** @type {import('playwright-core').Browser} */
let browser;
/** @type {Awaited<ReturnType<typeof startMock>>} */
let api;
/** Bodies of the calls the mock received, by function name. @type {Record<string, any[]>} */
const bodies = {};
/** Headers of the last call. @type {Record<string, string | string[] | undefined>} */
let lastHeaders = {};
/** What the mock's "answer" function returns next. @type {{status: number, body: string}} */
let nextAnswer = { status: 200, body: '{"result":null}' };
/** Releases the pending "slow" call. @type {() => void} */
let releaseSlow = () => {};

const arg = (/** @type {string} */ name, /** @type {string[]} */ ...tw) => ({ Name: name, Typewords: tw });
const fn = (/** @type {string} */ name, /** @type {any[]} */ params, /** @type {any[]} */ returns) => ({ Name: name, Docs: '', Params: params, Returns: returns });
const field = (/** @type {string} */ name, /** @type {string[]} */ ...tw) => ({ Name: name, Docs: '', Typewords: tw });

const mockDocs = {
  Name: 'Console',
  Docs: 'Functions for the call console.',
  Functions: [
    fn('answer', [], [arg('r0', 'T')]),
    fn('pair', [], [arg('a', 'int32'), arg('b', 'string')]),
    fn('nothing', [], []),
    fn('gone', [], [arg('r0', 'int32')]),
    fn('slow', [], []),
    fn('kinds', [arg('n', 'int64s'), arg('t', 'T'), arg('when', 'timestamp'), arg('opt', 'nullable', 'int32'), arg('m', '{}', 'bool')], []),
    fn('loop', [arg('l', 'Loop'), arg('ls', '[]', 'Loop')], []),
    fn('none', [arg('e', 'NoValues')], []),
    fn('inconsistent', [arg('v', 'One')], []),
  ],
  Sections: [],
  Structs: [
    { Name: 'T', Docs: '', Fields: [field('ID', 'int32'), field('Name', 'string')] },
    { Name: 'Loop', Docs: '', Fields: [field('Self', 'Loop')] },
  ],
  Ints: [{ Name: 'NoValues', Docs: '', Values: [] }],
  Strings: [{ Name: 'S', Docs: '', Values: [{ Name: 'One', Value: 'one', Docs: '' }] }],
};

before(async () => {
  site = await startSite();
  browser = await launchBrowser();
  api = await startMock(async (req, res, body) => {
    const name = (req.url || '').slice(1);
    if (req.method === 'OPTIONS') return void res.writeHead(204, { 'Access-Control-Allow-Methods': 'GET, POST' }).end();
    if (name === 'dazevo.json') return sendJSON(res, { id: 'mock', title: 'Console', functions: [], baseurl: api.url, version: '1', dazevoVersion: 1, vovovovarVersion: 1 });
    if (name === '_docs') return sendJSON(res, { result: mockDocs });
    (bodies[name] ??= []).push(JSON.parse(body));
    lastHeaders = req.headers;
    if (name === 'gone') return sendJSON(res, { result: null, error: { code: 'dazevo:badFunction', message: 'function "gone" does not exist' } }, 404);
    if (name === 'slow') {
      await new Promise((r) => {
        releaseSlow = () => r(undefined);
        req.socket.once('close', () => r(undefined));
      });
      return sendJSON(res, { result: null });
    }
    if (name === 'answer' || name === 'pair') return void res.writeHead(nextAnswer.status, { 'Content-Type': 'application/json' }).end(nextAnswer.body);
    sendJSON(res, { result: null });
  });
});

after(async () => {
  releaseSlow();
  await browser?.close();
  await api?.stop();
  await site?.stop();
});

/**
 * A page showing a function's pane.
 * @param {string} base
 * @param {string} name
 * @param {{clock?: boolean}} [opts]
 */
async function openFunction(base, name, opts = {}) {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  if (opts.clock) await page.clock.install();
  /** @type {string[]} */
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${site.origin}/1/#${encodeURIComponent(base)} ${encodeURIComponent('f=' + name)}`);
  await page.waitForFunction((n) => {
    const h = document.querySelector('[ui=Split] > div:last-child h1');
    return !!h && (h.textContent || '').startsWith(n + '(');
  }, name);
  // faded in completely: the first state has loaded and the app follows the hash
  await page.waitForFunction(() => {
    const pane = document.querySelector('[ui=Split] > div:last-child > *');
    return !!pane && getComputedStyle(pane).opacity === '1';
  });
  return { page, errors };
}

/** @param {import('playwright-core').Page} page */
const requestText = (page) => page.$eval('[ui=Split] > div:last-child [class*=transcript]', (e) => e.textContent);
/** @param {import('playwright-core').Page} page */
const responseText = (page) => page.$$eval('[ui=Split] > div:last-child [class*=transcript]', (els) => els[1].textContent);
/** @param {import('playwright-core').Page} page */
const duration = (page) => page.$eval('[class*=duration]', (e) => e.textContent);
/** @param {import('playwright-core').Page} page */
const buttons = (page) =>
  page.$$eval('form button', (els) => els.map((b) => `${b.textContent}:${/** @type {HTMLButtonElement} */ (b).disabled ? 'off' : 'on'}`));
/** @param {import('playwright-core').Page} page */
const fieldClasses = (page) => page.$$eval('form input, form textarea', (els) => els.map((e) => (e.className.includes('form-input-error') ? 'error' : 'ok')));
/** @param {import('playwright-core').Page} page */
const waitIdle = (page) => page.waitForFunction(() => /^\d+\.\d{3}s$/.test(document.querySelector('[class*=duration]')?.textContent || ''));

/**
 * Types a text into field i, replacing what it holds; every key release verifies.
 * @param {import('playwright-core').Page} page
 * @param {number} i
 * @param {string} text
 */
async function typeInto(page, i, text) {
  const f = page.locator('form input, form textarea').nth(i);
  await f.fill('');
  await f.press('Backspace');
  if (text !== '') await f.pressSequentially(text);
}

const exampleBase = () => site.origin + '/1/example/';

test('fields start from the examples; typing verifies at every key release', async () => {
  const { page, errors } = await openFunction(exampleBase(), 'identity');
  const fields = await page.$$eval('form input, form textarea', (els) =>
    els.map((e) => ({
      tag: e.tagName,
      rows: e.getAttribute('rows'),
      required: e.hasAttribute('required'),
      placeholder: e.getAttribute('placeholder'),
      value: /** @type {HTMLInputElement} */ (e).value,
    })),
  );
  const structJSON = '{\n\t"ID": 0,\n\t"Nested": {\n\t\t"ID": 0,\n\t\t"Name": ""\n\t},\n\t"Array": [\n\t\t""\n\t],\n\t"Map": {\n\t\t"key1": "..."\n\t},\n\t"Any": "..."\n}';
  assert.deepEqual(fields, [
    { tag: 'TEXTAREA', rows: '14', required: true, placeholder: structJSON, value: structJSON },
    { tag: 'INPUT', rows: null, required: false, placeholder: '0', value: '0' },
    { tag: 'TEXTAREA', rows: '3', required: true, placeholder: '[\n\t""\n]', value: '[\n\t""\n]' },
  ]);
  const labels = await page.$$eval('form label', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['t ExampleType', 'intptr null or int32', 'array []string']);
  assert.deepEqual(await buttons(page), ['call:on', 'cancel:off']);
  assert.equal(JSON.parse((await requestText(page)) || '').params[1], 0);

  /** @type {[number, string, string | null][]} */
  const edits = [
    [1, 'true', 'got true, expected integer'],
    [1, '', 'missing value'],
    [1, '1.5', 'got 1.5, expected integer'],
    [1, 'null', null],
    [1, '{', "Expected property name or '}' in JSON at position 1 (line 1 column 2)"],
    [1, '7', null],
    [0, '{"ID": 1, "Array": null, "Map": null, "Any": 1}', '.Nested: bad value undefined for struct NestedType'],
    [0, '{"ID": 1, "Nested": {"ID": 2, "Name": "n"}, "Array": null, "Map": {}, "Any": 1}', '.Array: got null, expected array'],
    [0, '{"ID": 1, "Nested": {"ID": 2, "Name": "n"}, "Array": [], "Map": {}, "Any": 1, "X": 1}', 'unknown key X for struct ExampleType'],
    [0, '{"ID": 1, "Nested": {"ID": 2, "Name": "n"}, "Array": ["a"], "Map": {"k": [1]}, "Any": null}', null],
  ];
  for (const [i, text, failure] of edits) {
    await typeInto(page, i, text);
    const request = JSON.parse((await requestText(page)) || '');
    const classes = await fieldClasses(page);
    if (failure === null) {
      assert.equal(classes[i], 'ok', text);
      assert.deepEqual(request.params[i], JSON.parse(text));
      assert.deepEqual(await buttons(page), ['call:on', 'cancel:off'], text);
    } else {
      assert.equal(classes[i], 'error', text);
      assert.equal(request.params[i], '/* verify: ' + failure + ' */');
      assert.deepEqual(await buttons(page), ['call:off', 'cancel:off'], text);
    }
  }
  const border = await page.$eval('form input', (e) => getComputedStyle(e).borderColor);
  assert.equal(border, 'rgb(204, 204, 204)');
  await typeInto(page, 1, 'x');
  assert.equal(await page.$eval('form input', (e) => getComputedStyle(e).borderColor), 'rgb(255, 0, 0)');
  assert.deepEqual(errors, []);
  await page.close();
});

test('calls of the example API: success, several results, an error record', async () => {
  const { page, errors } = await openFunction(exampleBase(), 'echo');
  await typeInto(page, 0, '"hi there"');
  await page.click('button >> text=call');
  await waitIdle(page);
  assert.equal(await responseText(page), '{\n\t"result": "hi there"\n}');
  assert.match((await duration(page)) || '', /^0\.\d{3}s$/);
  assert.deepEqual(await buttons(page), ['call:on', 'cancel:off']);
  await page.screenshot({ path: screenshotPath('console-echo.png') });

  // Enter in a single-line field submits
  await typeInto(page, 0, '"again"');
  await page.locator('form input').press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('[class*=transcript]')[1]?.textContent?.includes('again'));

  await page.click('[class*=nav-function] >> text="explain"');
  await page.waitForFunction(() => document.querySelector('[ui=Split] > div:last-child h1')?.textContent?.startsWith('explain('));
  await page.click('button >> text=call');
  await waitIdle(page);
  // both results verified and shown; what sm holds is the server's choice
  const explained = JSON.parse((await responseText(page)) || '');
  assert.equal(explained.result.length, 2);
  assert.equal(explained.result[1], 'read');
  // values that the documentation does not list cannot be sent
  await typeInto(page, 0, '"x"');
  assert.deepEqual(await buttons(page), ['call:off', 'cancel:off']);

  await page.click('[class*=nav-function] >> text="hmacVerify"');
  await page.waitForFunction(() => document.querySelector('[ui=Split] > div:last-child h1')?.textContent?.startsWith('hmacVerify('));
  await typeInto(page, 2, '"bad"');
  await page.click('button >> text=call');
  await waitIdle(page);
  assert.equal(await responseText(page), '{\n\t"result": null,\n\t"error": {\n\t\t"code": "badSig",\n\t\t"message": "signature mismatch"\n\t}\n}');
  assert.deepEqual(errors, []);
  await page.close();
});

test('cancel during a slow call of the example API', async () => {
  const { page } = await openFunction(exampleBase(), 'sleep');
  await typeInto(page, 0, '30');
  await page.click('button >> text=call');
  await page.waitForFunction(() => document.querySelector('[class*=duration]')?.textContent === '0.3s');
  assert.deepEqual(await buttons(page), ['call:off', 'cancel:on']);
  assert.equal(await responseText(page), '');
  await page.click('form button >> text=cancel');
  await waitIdle(page);
  assert.equal(await responseText(page), 'call failed: signal is aborted without reason');
  assert.deepEqual(await buttons(page), ['call:on', 'cancel:off']);
  const d = Number.parseFloat((await duration(page)) || '');
  assert.ok(d >= 0.3 && d < 5, String(d));
  await page.close();
});

test('call failures and result verification against a mock API', async (t) => {
  /** @type {[string, string, {status: number, body: string} | null, string][]} */
  const cases = [
    ['404 from the server', 'gone', null, 'call failed: http status 404'],
    ['500', 'answer', { status: 500, body: '{}' }, 'call failed: http status 500'],
    ['body not JSON', 'answer', { status: 200, body: 'nope' }, 'call failed: Unexpected token \'o\', "nope" is not valid JSON'],
    ['one result fits', 'answer', { status: 200, body: '{"result":{"ID":1,"Name":"n","Extra":true}}' }, '{\n\t"result": {\n\t\t"ID": 1,\n\t\t"Name": "n",\n\t\t"Extra": true\n\t}\n}'],
    ['one result does not fit', 'answer', { status: 200, body: '{"result":{"ID":"1","Name":"n"}}' }, 'call failed: result.ID: got "1", expected integer'],
    ['an error record is shown unverified', 'answer', { status: 200, body: '{"result":5,"error":{"code":"c","message":"m"}}' }, '{\n\t"result": 5,\n\t"error": {\n\t\t"code": "c",\n\t\t"message": "m"\n\t}\n}'],
    ['a false error is no error', 'answer', { status: 200, body: '{"result":5,"error":null}' }, 'call failed: result: bad value 5 for struct T'],
    ['several results fit', 'pair', { status: 200, body: '{"result":[1,"b"]}' }, '{\n\t"result": [\n\t\t1,\n\t\t"b"\n\t]\n}'],
    ['first of several does not fit', 'pair', { status: 200, body: '{"result":["1","b"]}' }, 'call failed: result[0]: got "1", expected integer'],
    ['second is missing', 'pair', { status: 200, body: '{"result":[1]}' }, 'call failed: result[1]: got undefined, expected string'],
    ['several results but not a list', 'pair', { status: 200, body: '{"result":7}' }, 'call failed: result: got 7, expected array of 2 results'],
    ['several results but null', 'pair', { status: 200, body: '{"result":null}' }, 'call failed: result: got null, expected array of 2 results'],
    ['no declared results, nothing verified', 'nothing', null, '{\n\t"result": null\n}'],
  ];
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(`${site.origin}/1/#${encodeURIComponent(api.url)}`);
  await page.waitForSelector('text=Functions for the call console.');
  for (const [name, fnName, answer, want] of cases) {
    await t.test(name, async () => {
      if (answer) nextAnswer = answer;
      // Opening a function fades the content out, replaces the pane and fades it in: the call
      // goes to the new pane only once it has replaced the old one (whose heading is marked) and
      // the content has faded in.
      await page.$eval('[ui=Split] > div:last-child h1', (e) => e.setAttribute('data-old', ''));
      await page.click(`[class*=nav-function] >> text="${fnName}"`);
      await page.waitForFunction((n) => {
        const content = document.querySelector('[ui=Split] > div:last-child > *');
        const h = document.querySelector('[ui=Split] > div:last-child h1');
        return !!content && getComputedStyle(content).opacity === '1' && !!h && !h.hasAttribute('data-old') &&
          (h.textContent || '').startsWith(n + '(');
      }, fnName);
      await page.click('button >> text=call');
      await waitIdle(page);
      assert.equal(await responseText(page), want);
    });
  }
  await t.test('the request: POST, JSON headers, the compact body', () => {
    assert.equal(lastHeaders['content-type'], 'application/json');
    assert.equal(lastHeaders.accept, 'application/json');
    assert.deepEqual(bodies.nothing.at(-1), { params: [] });
  });
  await page.close();
});

test('what a call sends: examples as verified, edits as typed', async () => {
  const { page } = await openFunction(api.url, 'kinds');
  const request = JSON.parse((await requestText(page)) || '');
  assert.equal(request.params[0], '0');
  assert.match(request.params[2], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  await page.click('button >> text=call');
  await waitIdle(page);
  const sent = bodies.kinds.at(-1);
  assert.deepEqual(sent.params.slice(0, 2), ['0', { ID: 0, Name: '' }]);
  assert.deepEqual(sent.params.slice(3), [0, { key1: false }]);
  await typeInto(page, 0, '5');
  await typeInto(page, 2, '"2024-05-06T07:08:09+02:00"');
  await typeInto(page, 3, 'null');
  await page.click('button >> text=call');
  await waitIdle(page);
  assert.deepEqual(bodies.kinds.at(-1).params, [5, { ID: 0, Name: '' }, '2024-05-06T07:08:09+02:00', null, { key1: false }]);
  // an empty nullable field is still missing
  await typeInto(page, 3, '');
  assert.deepEqual(await buttons(page), ['call:off', 'cancel:off']);
  await page.close();
});

test('a function without parameters shows only its buttons and an empty params list', async () => {
  const { page } = await openFunction(api.url, 'nothing');
  assert.equal(await page.$$eval('form input, form textarea', (els) => els.length), 0);
  assert.equal(await requestText(page), '{\n\t"params": []\n}');
  await page.close();
});

test('types without a finite value or without values: the pane renders, the field starts in error', async () => {
  for (const [name, failing, message] of [
    ['loop', [0], 'bad value null for named type Loop'],
    ['none', [0], 'bad value null for named type NoValues'],
  ]) {
    const { page, errors } = await openFunction(api.url, String(name));
    assert.deepEqual(
      (await fieldClasses(page)).map((c, i) => (failing.includes(i) ? c === 'error' : c === 'ok')),
      (await fieldClasses(page)).map(() => true),
    );
    assert.equal(JSON.parse((await requestText(page)) || '').params[0], '/* verify: ' + message + ' */');
    assert.deepEqual(await buttons(page), ['call:off', 'cancel:off']);
    assert.deepEqual(errors, []);
    await page.close();
  }
  // the type pane of a struct that holds itself marks the repetition and lists the struct among its users
  const { page } = await openFunction(api.url, 'loop');
  await page.evaluate((h) => (location.hash = h), `#${encodeURIComponent(api.url)} ${encodeURIComponent('t=Loop')}`);
  await page.waitForFunction(() => (document.querySelector('[ui=Split] > div:last-child') || {}).textContent?.includes('Used in type'));
  const pane = await page.$eval('[ui=Split] > div:last-child', (e) => /** @type {HTMLElement} */ (e).innerText);
  assert.match(pane, /"Self": null {2}\/\* recursive Loop \*\//);
  assert.match(pane, /Parameter for\.\.\.\nloop/);
  assert.match(pane, /Used in type\.\.\.\nLoop/);
  await page.close();
});

test('a parameter typed as an enum value name: the function pane is not shown', async () => {
  const { page } = await openFunction(api.url, 'nothing');
  await page.evaluate((h) => (location.hash = h), `#${encodeURIComponent(api.url)} ${encodeURIComponent('f=inconsistent')}`);
  await page.waitForFunction(() => document.querySelector('[ui=Split] > div:last-child')?.textContent === 'error: identifier for unknown type One');
  await page.close();
});

test('the duration ticker: tenths to 10.0s, then whole seconds, then the final time', async () => {
  const { page } = await openFunction(api.url, 'slow', { clock: true });
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
  await page.click('button >> text=call');
  await waitFor(() => !!bodies.slow?.length);
  /** @type {[number, string][]} */
  const steps = [
    [100, '0.1s'],
    [100, '0.2s'],
    [9700, '9.9s'],
    [100, '10.0s'],
    [999, '10.0s'],
    [1, '11s'],
    [1000, '12s'],
  ];
  for (const [ms, want] of steps) {
    await page.clock.runFor(ms);
    assert.equal(await duration(page), want, `after ${ms} more ms`);
  }
  releaseSlow();
  await page.clock.resume();
  await waitIdle(page);
  const final = Number.parseFloat((await duration(page)) || '');
  assert.ok(final >= 12 && final < 20, String(final));
  assert.equal(await responseText(page), '{\n\t"result": null\n}');
  await page.close();
});
