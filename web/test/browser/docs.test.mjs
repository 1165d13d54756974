// The documentation view in Chromium: opening an API, the navigation list,
// the section, type and function panes, the hash state and the failures of
// an opening.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { siteAndBrowser } from './app-page.mjs';
import { startMock, sendJSON, screenshotPath, waitFor } from './harness.mjs';
import { exampleDocs, exampleDescriptor } from '../fixtures/example-docs.mjs';

const env = siteAndBrowser();

const exampleBase = () => env.site.origin + '/1/example/';
/** @param {string[]} words */
const hashOf = (...words) => '#' + words.map(encodeURIComponent).join(' ');

/** A new page with the app opened at a hash state. @param {string} hash */
async function openApp(hash) {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
  /** @type {string[]} */
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(env.site.origin + '/1/' + hash);
  return { page, errors };
}

/** @param {import('playwright-core').Page} page */
const navTexts = (page) => page.$$eval('[ui=Docs] [ui=Split] > div:first-child [class*=nav-]', (els) => els.map((e) => e.textContent));
/** @param {import('playwright-core').Page} page */
const paneText = (page) => page.$eval('[ui=Split] > div:last-child', (e) => /** @type {HTMLElement} */ (e).innerText);
/** @param {import('playwright-core').Page} page */
const exampleText = (page) => page.$eval('[ui=Split] > div:last-child [class*=example-js]', (e) => e.textContent);
/** @param {import('playwright-core').Page} page @param {string} text */
const waitPane = async (page, text) => {
  try {
    await page.waitForFunction(
      (t) => {
        const pane = document.querySelector('[ui=Split] > div:last-child');
        return !!pane && pane.textContent.includes(t) && getComputedStyle(pane.firstElementChild || pane).opacity === '1';
      },
      text,
      { timeout: 10000 },
    );
  } catch (err) {
    const seen = await page.evaluate(() => location.hash + '\n' + document.body.innerText.slice(0, 2000));
    throw new Error(`pane with ${JSON.stringify(text)} not shown; the page reads:\n${seen}`);
  }
};
/** The intro, faded in completely. @param {import('playwright-core').Page} page */
const waitIntro = async (page) => {
  await page.waitForSelector('text=Show documentation!');
  await page.waitForFunction(() => getComputedStyle(/** @type {Element} */ (document.querySelector('[ui=App]'))).opacity === '1');
};
/** @param {import('playwright-core').Page} page */
const activeNav = (page) => page.$$eval('[class*=-active-]', (els) => els.map((e) => e.textContent));
/** @param {import('playwright-core').Page} page */
const decodedHash = (page) => page.evaluate(() => decodeURIComponent(location.hash));

test('opening the example API from a hash with only the base URL', async () => {
  const { page, errors } = await openApp(hashOf(exampleBase()));
  await waitPane(page, 'shows how to use');
  assert.deepEqual(await navTexts(page), [
    'Example',
    'ExampleType',
    'NestedType',
    'Status',
    'Flags',
    'requestCount',
    'echo',
    'sum',
    'sleep',
    'identity',
    'explain',
    'now',
    'add',
    'sub',
    'Signatures',
    'hmacSign',
    'hmacVerify',
  ]);
  await waitFor(async () => (await decodedHash(page)) === '#' + exampleBase() + ' s=Example');
  assert.deepEqual(await activeNav(page), ['Example']);
  const title = await page.$eval('[ui=Docs] h1', (e) => e.textContent);
  assert.match(title || '', new RegExp('^' + exampleBase().replace(/[.]/g, '\\.') + ' - \\S+$'));
  const footer = await page.$eval('[ui=Split] > div:first-child', (e) => /** @type {HTMLElement} */ (e).innerText);
  assert.match(footer, /zedorazed code/);
  // the subsection's block is nested inside the root's
  const nested = await page.$$eval('[class*=nav-section]', (els) => els[0].parentElement?.contains(els[1]) ?? false);
  assert.ok(nested);
  const pane = await paneText(page);
  assert.match(pane, /^Example\n/);
  await page.screenshot({ path: screenshotPath('docs-section.png') });
  assert.deepEqual(errors, []);
  await page.close();
});

test('type panes: example text, use lists and their links', async () => {
  const { page, errors } = await openApp(hashOf(exampleBase(), 't=ExampleType'));
  await waitPane(page, 'Example JavaScript');
  assert.deepEqual(await activeNav(page), ['ExampleType']);
  assert.equal(
    await exampleText(page),
    '// ExampleType is an example type that contains other types, also non-basic types.\n' +
      'var exampleType = {\n' +
      '\t"ID":     0,      \n' +
      '\n\t"Nested": {\n\t\t"ID":   0,      \n\t\t"Name": ""     \n\t},\n' +
      '\n\t"Array": [\n\t\t""\n\t],\n' +
      '\n\t"Map": {\n\t\t"key1": "..."\n\t},\n' +
      '\t"Any":    "..."  \n' +
      '}\n\n',
  );
  const pane = await paneText(page);
  assert.match(pane, /Parameter for\.\.\.\nidentity/);
  assert.match(pane, /Returned by\.\.\.\nidentity/);
  assert.doesNotMatch(pane, /Used in type/);
  const commentColor = await page.$eval('[class*=example-js] [class*=comment]', (e) => getComputedStyle(e).color);
  assert.equal(commentColor, 'rgb(102, 0, 102)');
  const tab = await page.$eval('[class*=example-js]', (e) => getComputedStyle(e).tabSize);
  assert.equal(tab, '4');
  await page.screenshot({ path: screenshotPath('docs-type.png') });

  // NestedType is used in ExampleType; its link opens that type and saves the state
  await page.click('[class*=nav-type] >> text=NestedType');
  await waitPane(page, 'Used in type...');
  assert.equal(await decodedHash(page), '#' + exampleBase() + ' t=NestedType');
  await page.click('[ui=Split] > div:last-child a >> text=ExampleType');
  await waitPane(page, 'var exampleType');
  assert.equal(await decodedHash(page), '#' + exampleBase() + ' t=ExampleType');
  assert.deepEqual(await activeNav(page), ['ExampleType']);

  // the enum panes
  await page.click('[class*=nav-type] >> text=Flags');
  await waitPane(page, 'var flags');
  assert.equal(await exampleText(page), '// Flags are an example for int enums.\nvar flags = 1  /* (FlagRead), or: 2 (FlagWrite) */\n\n');
  assert.match(await paneText(page), /Parameter for\.\.\.\nexplain/);
  await page.click('[ui=Split] > div:last-child a >> text=explain');
  await waitPane(page, 'explain(status');
  assert.equal(await decodedHash(page), '#' + exampleBase() + ' f=explain');
  assert.deepEqual(errors, []);
  await page.close();
});

test('function panes: synopsis, linked typewords and example text', async () => {
  const { page, errors } = await openApp(hashOf(exampleBase(), 'f=identity'));
  await waitPane(page, 'Example JavaScript');
  const heading = await page.$eval('[ui=Split] > div:last-child h1', (e) => ({
    text: e.textContent,
    links: [...e.querySelectorAll('a')].map((a) => a.textContent),
  }));
  assert.deepEqual(heading, {
    text: 'identity(t ExampleType, intptr null or int32, array []string): (r0 ExampleType, r1 null or int32, r2 []string)',
    links: ['ExampleType', 'ExampleType'],
  });
  const example = await exampleText(page);
  assert.ok(example?.startsWith('// ExampleType is an example type'), example || '');
  assert.ok(
    example?.endsWith(
      '}\n\nvar intptr = 0;\n\nvar array = [\n\t""\n];\n\n' +
        'example.identity(t, intptr, array)\n.then(function(result) {\n\tconsole.log("success", result);\n}, function(err) {\n\tconsole.log("error", err);\n\talert(err.message);\n});\n',
    ),
    example || '',
  );
  await page.screenshot({ path: screenshotPath('docs-function.png'), fullPage: true });

  // a linked typeword opens the type and saves the state
  await page.click('[ui=Split] > div:last-child h1 a >> nth=0');
  await waitPane(page, 'var exampleType');
  assert.equal(await decodedHash(page), '#' + exampleBase() + ' t=ExampleType');

  /** @type {[string, string, string][]} */
  const synopses = [
    ['sum', 'sum(a int32, b int32): r0 int32', 'var a = 0;\n\nvar b = 0;\n\nexample.sum(a, b)\n'],
    ['sleep', 'sleep(seconds int32)', 'var seconds = 0;\n\nexample.sleep(seconds)\n'],
    ['now', 'now(): r0 timestamp', 'example.now()\n'],
    ['explain', 'explain(status Status, flag Flags): (sm string, fm string)', '// Status is an example for a string enum.\nvar status = "new"  /* or: "pending", "active", "completed", "failed" */\n\n'],
  ];
  for (const [name, synopsis, start] of synopses) {
    await page.click(`[class*=nav-function] >> text="${name}"`);
    await waitPane(page, synopsis);
    assert.equal(await page.$eval('[ui=Split] > div:last-child h1', (e) => e.textContent), synopsis);
    assert.ok((await exampleText(page))?.startsWith(start), name);
    assert.equal(await decodedHash(page), '#' + exampleBase() + ' f=' + name);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the hash follows the screen: back, forward and reload', async () => {
  const { page } = await openApp(hashOf(exampleBase()));
  await waitPane(page, 'shows how to use');
  await waitFor(async () => (await decodedHash(page)).endsWith(' s=Example'));
  await page.click('[class*=nav-function] >> text="echo"');
  await waitPane(page, 'echo(s string)');
  await page.click('[class*=nav-section] >> text=Signatures');
  await waitPane(page, 'Signatures provides');
  assert.equal(await decodedHash(page), '#' + exampleBase() + ' s=Signatures');
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goBack();
  await waitPane(page, 'echo(s string)');
  assert.deepEqual(await activeNav(page), ['echo']);
  await page.goBack();
  await waitPane(page, 'shows how to use');
  await page.goForward();
  await waitPane(page, 'echo(s string)');
  assert.deepEqual(requests.filter((u) => u.includes('/1/example/')), [], 'an open API is not fetched again');
  await page.reload();
  await waitPane(page, 'echo(s string)');
  assert.deepEqual(await activeNav(page), ['echo']);
  assert.equal(await decodedHash(page), '#' + exampleBase() + ' f=echo');
  // back to the empty hash shows the intro
  await page.evaluate(() => (location.hash = ''));
  await page.waitForSelector('text=Show documentation!');
  await page.close();
});

test('bad states show an error in the content pane', async () => {
  const { page } = await openApp(hashOf(exampleBase()));
  await waitPane(page, 'shows how to use');
  /** @type {[string, string][]} */
  const cases = [
    [hashOf(exampleBase(), 't=Nope'), 'error: cannot find type "Nope"'],
    [hashOf(exampleBase(), 's=Nope'), 'error: cannot find section "Nope"'],
    [hashOf(exampleBase(), 'f=Nope'), 'error: cannot find function "Nope"'],
    ['#' + encodeURIComponent('[') + ' x ' + encodeURIComponent(']'), 'error: Docs: bad state, expected string token'],
  ];
  for (const [hash, want] of cases) {
    await page.evaluate((h) => (location.hash = h), hash);
    await waitPane(page, want);
    assert.equal((await paneText(page)).trim(), want);
  }
  // the navigation and its selection stay as they were
  assert.deepEqual(await activeNav(page), ['Example']);
  await page.close();
});

test('a hash that is not valid percent-encoding shows the intro', async () => {
  const { page } = await openApp('#%E0%A4%A');
  await waitIntro(page);
  // the hash listener is attached afterwards
  await page.evaluate((h) => (location.hash = h), hashOf(exampleBase(), 'f=sum'));
  await waitPane(page, 'sum(a int32');
  await page.close();
});

/**
 * A mock API whose descriptor and documentation answers come from the test.
 * @param {(name: string) => {status?: number, body: any} | undefined} answer
 */
function mockAPI(answer) {
  return startMock((req, res) => {
    const name = (req.url || '').slice(1);
    const a = answer(name);
    if (!a) return sendJSON(res, { error: 'no' }, 404);
    if (typeof a.body === 'string') res.writeHead(a.status || 200, { 'Content-Type': 'application/json' }).end(a.body);
    else sendJSON(res, a.body, a.status || 200);
  });
}

test('failures of an opening, shown in the loading box with retry and cancel', async (t) => {
  const docsOf = (/** @type {any} */ result) => ({ body: { result } });
  /** @type {[string, (base: string) => (name: string) => any, (base: string) => string][]} */
  const cases = [
    ['descriptor 404', () => () => undefined, (b) => `Error fetching "${b}dazevo.json": HTTP\t status 404`],
    [
      'unsupported version',
      (b) => (n) => (n === 'dazevo.json' ? { body: { ...exampleDescriptor(b), dazevoVersion: 2 } } : docsOf(exampleDocs())),
      () => 'unsupported dazevoVersion 2, expecting 1',
    ],
    [
      'descriptor without vovovovarVersion',
      (b) => (n) => (n === 'dazevo.json' ? { body: { ...exampleDescriptor(b), vovovovarVersion: undefined } } : undefined),
      () => 'invalid vovovovar at .vovovovarVersion: missing field',
    ],
    [
      'error record for the documentation',
      (b) => (n) => (n === 'dazevo.json' ? { body: exampleDescriptor(b) } : { body: { result: null, error: { code: 'x', message: 'docs are gone' } } }),
      () => 'docs are gone',
    ],
    [
      'documentation 500',
      (b) => (n) => (n === 'dazevo.json' ? { body: exampleDescriptor(b) } : { status: 500, body: {} }),
      (b) => `Error fetching "${b}_docs": HTTP\t status 500`,
    ],
    [
      'bad documentation',
      (b) => (n) => (n === 'dazevo.json' ? { body: exampleDescriptor(b) } : docsOf({ ...exampleDocs(), Structs: null })),
      () => 'invalid vovovovar at .Structs: wrong type null, expected array',
    ],
    [
      'no result',
      (b) => (n) => (n === 'dazevo.json' ? { body: exampleDescriptor(b) } : { body: {} }),
      () => 'invalid vovovovar at : not a struct object',
    ],
    ['descriptor not JSON', () => () => ({ body: 'nope' }), () => '%JSON%'],
  ];
  const { page } = await openApp('');
  await page.waitForSelector('text=Show documentation!');
  for (const [name, handler, want] of cases) {
    await t.test(name, async () => {
      /** @type {(name: string) => any} */
      let answer = () => undefined;
      const api = await mockAPI((n) => answer(n));
      answer = handler(api.url);
      try {
        await page.evaluate((h) => (location.hash = h), hashOf(api.url));
        const box = await page.waitForSelector('[ui=Docs] div[style*=pre-wrap]');
        const text = await box.textContent();
        const expected = `Opening dazevo API baseURL "${api.url}": ` + want(api.url);
        if (expected.endsWith('%JSON%')) assert.match(text || '', /^Opening dazevo API baseURL "[^"]+": .*JSON/);
        else assert.equal(text, expected);
        // retry repeats the opening, which now works
        answer = (n) => (n === 'dazevo.json' ? { body: exampleDescriptor(api.url) } : docsOf(exampleDocs()));
        await page.click('button >> text=retry');
        await waitPane(page, 'shows how to use');
        await waitFor(async () => (await decodedHash(page)) === '#' + api.url + ' s=Example');
      } finally {
        await api.stop();
      }
    });
  }
  await page.close();
});

test('base URLs that cannot be opened, and a cancel', async () => {
  const { page } = await openApp('');
  await page.waitForSelector('text=Show documentation!');
  /** @type {[string, string][]} */
  const cases = [
    ['', 'Empty dazevo API baseURL, please fill in a URL.'],
    ['ftp://x/', 'baseURL must start with https:// or http://.'],
    ['HTTP://x/', 'baseURL must start with https:// or http://.'],
    ['http://127.0.0.1:1/api', 'Error fetching "http://127.0.0.1:1/api/dazevo.json": Failed to fetch\n\nCommon causes: no network connectivity, bad URL, server not running, or no CORS configured at URL.'],
  ];
  for (const [url, want] of cases) {
    await page.fill('input', url);
    await page.click('text=Show documentation!');
    const box = await page.waitForSelector('[ui=Docs] div[style*=pre-wrap]');
    assert.equal(await box.textContent(), `Opening dazevo API baseURL "${url}": ${want}`);
    // cancel after an opening from the intro returns to it, with an empty hash
    await page.click('button >> text=cancel');
    await page.waitForSelector('text=Show documentation!');
    assert.equal(await page.evaluate(() => location.hash), '');
  }
  await page.close();
});

test('cancel during an opening from the hash returns to the intro and keeps following the hash', async () => {
  /** @type {() => void} */
  let release = () => {};
  const slow = await startMock(async (req, res) => {
    await new Promise((r) => {
      release = () => r(undefined);
      req.socket.once('close', () => r(undefined));
    });
    sendJSON(res, {}, 404);
  });
  try {
    const { page, errors } = await openApp(hashOf(slow.url));
    const cancel = await page.waitForSelector('button >> text=cancel');
    const spinner = await page.$('[class*=spin]');
    assert.ok(spinner, 'the loading indicator shows');
    await cancel.click();
    const box = await page.waitForSelector('[ui=Docs] div[style*=pre-wrap]');
    assert.match((await box.textContent()) || '', /^Opening dazevo API baseURL "[^"]+": Error fetching "[^"]+dazevo\.json": .*abort/);
    await page.click('button >> text=cancel');
    await waitIntro(page);
    await page.evaluate((h) => (location.hash = h), hashOf(exampleBase(), 'f=echo'));
    await waitPane(page, 'echo(s string)');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    release();
    await slow.stop();
  }
});

test('a base URL without its final slash', async () => {
  const api = await mockAPI((n) => (n === 'dazevo.json' ? { body: exampleDescriptor(api.url) } : n === '_docs' ? { body: { result: exampleDocs() } } : undefined));
  try {
    const { page } = await openApp(hashOf(api.url.slice(0, -1)));
    await waitPane(page, 'shows how to use');
    await waitFor(async () => (await decodedHash(page)) === '#' + api.url + ' s=Example');
    assert.deepEqual(api.requests, ['GET /dazevo.json', 'GET /_docs']);
    await page.close();
  } finally {
    await api.stop();
  }
});

/**
 * A generated documentation tree: sections of functions and types, the
 * functions using the types.
 * @param {number} nFunctions
 * @param {number} nTypes
 */
function bigDocs(nFunctions, nTypes) {
  const sections = [];
  const perSection = 50;
  for (let s = 0; s * perSection < nFunctions; s++) {
    const functions = [];
    for (let i = s * perSection; i < Math.min(nFunctions, (s + 1) * perSection); i++) {
      const t = 'Type' + (i % nTypes);
      functions.push({ Name: 'fn' + i, Docs: 'Function number ' + i + '.', Params: [{ Name: 'p', Typewords: [t] }, { Name: 'n', Typewords: ['[]', 'int32'] }], Returns: [{ Name: 'r', Typewords: ['nullable', t] }] });
    }
    const structs = [];
    for (let i = s * 25; i < Math.min(nTypes, (s + 1) * 25); i++) {
      structs.push({
        Name: 'Type' + i,
        Docs: 'Type number ' + i + '.',
        Fields: [
          { Name: 'ID', Docs: 'the id', Typewords: ['int64s'] },
          { Name: 'Next', Docs: '', Typewords: ['nullable', 'Type' + i] },
          // chains of up to ten nested types
          ...(i % 10 === 9 ? [] : [{ Name: 'Part', Docs: 'a part', Typewords: ['Type' + (i + 1)] }]),
          { Name: 'Tags', Docs: '', Typewords: ['{}', '[]', 'string'] },
          { Name: 'When', Docs: '', Typewords: ['timestamp'] },
        ],
      });
    }
    sections.push({ Name: 'Section' + s, Docs: 'Section ' + s, Functions: functions, Sections: [], Structs: structs, Ints: [], Strings: [] });
  }
  return { Name: 'Big', Docs: 'A generated API.', Functions: [], Sections: sections, Structs: [], Ints: [], Strings: [] };
}

test('speed: the example API and a generated API of 1,000 functions and 500 types', async (t) => {
  const docs = bigDocs(1000, 500);
  const api = await mockAPI((n) => (n === 'dazevo.json' ? { body: exampleDescriptor(api.url) } : n === '_docs' ? { body: { result: docs } } : undefined));
  try {
    for (const [name, base, firstPane] of [
      ['example', exampleBase(), 'shows how to use'],
      ['generated', api.url, 'A generated API.'],
    ]) {
      const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
      // Time from the documentation answer's arrival to the navigation list's presence in the page.
      await page.addInitScript(() => {
        /** @type {any} */ (window).navShown = 0;
        new MutationObserver(() => {
          if (!(/** @type {any} */ (window).navShown) && document.querySelector('[class*=nav-section]')) /** @type {any} */ (window).navShown = performance.now();
        }).observe(document, { subtree: true, childList: true });
      });
      await page.goto(env.site.origin + '/1/' + hashOf(base));
      await waitPane(page, firstPane);
      const m = await page.evaluate(() => {
        const docsEntry = performance.getEntriesByType('resource').find((e) => e.name.endsWith('_docs'));
        return { docsEnd: docsEntry ? /** @type {PerformanceResourceTiming} */ (docsEntry).responseEnd : NaN, navShown: /** @type {any} */ (window).navShown };
      });
      // The layout goes in after the loading box's fade-out (three 16 ms ticks).
      t.diagnostic(`${name}: navigation shown ${(m.navShown - m.docsEnd).toFixed(1)} ms after the documentation arrived (includes a ~48 ms fade-out)`);
      if (name === 'generated') {
        assert.equal(await page.$$eval('[class*=nav-]', (els) => els.length), 1000 + 500 + 21);
        for (const entry of ['fn999', 'Type499', 'Section19', 'fn0']) {
          // A click selects the entry, writes the hash and builds the pane at once; the fades follow.
          const ms = await page.evaluate((name) => {
            const el = [...document.querySelectorAll('[class*=nav-]')].find((e) => e.textContent === name);
            const start = performance.now();
            /** @type {HTMLElement} */ (el).click();
            return performance.now() - start;
          }, entry);
          await waitPane(page, entry.startsWith('fn') ? entry + '(p Type' : entry.startsWith('Type') ? 'var type' + entry.slice(4) : 'Section 19');
          t.diagnostic(`generated: ${entry} selected and its pane built in ${ms.toFixed(1)} ms`);
        }
        const uses = await paneText(page);
        assert.match(uses, /fn0\(p Type0, n \[\]int32\): r null or Type0/);
      }
      await page.close();
    }
  } finally {
    await api.stop();
  }
});
