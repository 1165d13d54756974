// The documentation app's page and shell at "/1/": placeholder, script, intro, hash state with back, forward
// and reload, the loading box's timing, retry and cancel, and the scoping of its style rules.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { collectDialogs, launchBrowser, screenshotPath, sendJSON, startMock, startServer, waitFor } from './harness.mjs';

/** @type {Awaited<ReturnType<typeof startServer>>} */
let server;
/** @type {Awaited<ReturnType<typeof startMock>>} */
let api;
/** @type {import('playwright-core').Browser} */
let browser;
/** Attempts per path, for the API that fails once. @type {Record<string, number>} */
const attempts = {};

/**
 * A small dazevo API. Paths: /ok/; /slow/<ms>/ answers its descriptor after ms milliseconds; /flaky/ fails
 * its first descriptor request with 500; /fail/ always fails with 500.
 */
function mockHandler(/** @type {import('node:http').IncomingMessage} */ req, /** @type {import('node:http').ServerResponse} */ res) {
  const m = /^\/(ok|slow\/(\d+)|flaky|fail)\/(dazevo\.json|_docs)$/.exec(new URL(req.url ?? '', 'http://x').pathname);
  if (!m) return void res.writeHead(404).end();
  const [, base, ms, item] = m;
  const baseurl = `${api.url}${base}/`;
  if (item === '_docs') {
    return sendJSON(res, {
      result: { Name: 'Mock', Docs: 'A mock API.', Functions: [], Sections: [], Structs: [], Ints: [], Strings: [], DazevoVersion: 1 },
    });
  }
  attempts[base] = (attempts[base] ?? 0) + 1;
  if (base === 'fail' || (base === 'flaky' && attempts[base] === 1)) return void res.writeHead(500).end('down');
  const answer = () => sendJSON(res, { id: 'mock', title: 'Mock', functions: ['_docs'], baseurl, version: '', dazevoVersion: 1, vovovovarVersion: 0 });
  if (ms) setTimeout(answer, Number(ms));
  else answer();
}

before(async () => {
  server = await startServer();
  api = await startMock(mockHandler);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await api?.stop();
  await server?.stop();
});

/**
 * Installed in every page before its scripts: records the app's signals, the hashchange events it handled
 * (`handled`, with `hashLoads` counting those that loaded a state) and the hashes it saved (`saved`), and,
 * with times, each change of what the app shows: "intro", "loading" (spinner and cancel), "error" (retry and
 * cancel), "empty" or "docs" (anything else).
 */
function instrument() {
  const w = /** @type {any} */ (window);
  w.hashLoads = 0;
  w.handled = [];
  w.saved = [];
  w.screens = [];
  window.addEventListener('hashhandled', (e) => {
    const { hash, loaded } = /** @type {CustomEvent} */ (e).detail;
    w.handled.push({ hash: hash.replaceAll('%20', ' '), loaded });
    if (loaded) w.hashLoads++;
  });
  window.addEventListener('hashsaved', (e) => w.saved.push(/** @type {CustomEvent} */ (e).detail.hash.replaceAll('%20', ' ')));
  const screen = () => {
    const root = document.querySelector('[ui=App]');
    if (!root) return 'none';
    const buttons = [...root.querySelectorAll('button')].map((b) => b.textContent);
    if (buttons.includes('retry')) return 'error';
    if (buttons.includes('cancel')) return 'loading';
    if (root.querySelector('input[placeholder^="Enter a Dazevo"]')) return 'intro';
    return (root.textContent ?? '').trim() === '' ? 'empty' : 'docs';
  };
  w.screen = screen;
  // What the app shows, for the hash navigation tests: "intro", the content pane's heading, or "".
  w.showing = () => {
    const root = document.querySelector('[ui=App]');
    if (root?.querySelector('input[placeholder^="Enter a Dazevo"]')) return 'intro';
    return root?.querySelector('[ui=Split] > div:last-child h1')?.textContent ?? '';
  };
  // A hash change armed by armChange (kept in the session so that it survives a reload) is made in the same
  // task as the render that first shows `when`.
  w.arm = () => {
    const armed = sessionStorage.getItem('armed');
    if (!armed) return;
    sessionStorage.removeItem('armed');
    const [when, how, to] = JSON.parse(armed);
    w.changed = false;
    new MutationObserver((_, observer) => {
      if (w.showing() !== when) return;
      observer.disconnect();
      w.changed = true;
      if (how === 'edit') location.hash = to;
      else if (how === 'back') history.back();
      else if (how === 'edit, back') {
        location.hash = to;
        setTimeout(() => history.back(), 20);
      }
      else {
        const link = document.createElement('a');
        link.href = to;
        document.body.append(link);
        link.click();
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  };
  w.arm();
  w.mark = () => (w.t0 = performance.now());
  w.t0 = 0;
  new MutationObserver(() => {
    const s = screen();
    if (w.screens.at(-1)?.[0] !== s) w.screens.push([s, Math.round(performance.now() - w.t0)]);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

/**
 * A page in a new context with the app opened at the hash.
 * @param {string} [hash]
 * @param {string[]} [armed] a hash change armed for the first load, as armChange arms it
 * @param {boolean} [paused] whether the page's clock runs only as the test advances it (runUntil)
 */
async function openPage(hash = '', armed, paused = false) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(instrument);
  if (paused) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  const alerts = collectDialogs(page);
  /** @type {string[]} */
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (armed) {
    await page.goto(`${server.origin}/none`);
    await page.evaluate((a) => sessionStorage.setItem('armed', a), JSON.stringify(armed));
  }
  await page.goto(`${server.origin}/1/${hash}`);
  return { context, page, alerts, errors };
}

/**
 * Advances a paused page's clock a tick at a time until cond holds in the page.
 * @param {import('playwright-core').Page} page @param {() => unknown} cond
 */
async function runUntil(page, cond) {
  for (let i = 0; i < 1000; i++) {
    if (await page.evaluate(cond)) return;
    await page.clock.runFor(16);
  }
  throw new Error('the page did not get there in 16 s of its time');
}
/** @param {import('playwright-core').Page} page */
const screenOf = (page) => page.evaluate(() => /** @type {any} */ (window).screen());
/** @param {import('playwright-core').Page} page @param {string} s */
const waitScreen = (page, s) => waitFor(async () => (await screenOf(page)) === s);
/** The location hash, with the separators as spaces (Chromium gives them as %20). @param {import('playwright-core').Page} page */
const hashOf = (page) => page.evaluate(() => location.hash.replaceAll('%20', ' '));
/** @param {import('playwright-core').Page} page */
const showing = (page) => page.evaluate(() => /** @type {any} */ (window).showing());
/**
 * Arms a hash change for the render that first shows `when`: in this page, or with reload, in the page that
 * the next reload loads.
 * @param {import('playwright-core').Page} page @param {string} when @param {string[]} change @param {boolean} [reload]
 */
async function armChange(page, when, change, reload = false) {
  await page.evaluate((armed) => sessionStorage.setItem('armed', armed), JSON.stringify([when, ...change]));
  if (!reload) await page.evaluate(() => /** @type {any} */ (window).arm());
}
/** @param {import('playwright-core').Page} page */
const hashLoads = (page) => page.evaluate(() => /** @type {any} */ (window).hashLoads);
/**
 * Waits until the app has handled the hashchange event to the hash, and gives whether it loaded a state then.
 * @param {import('playwright-core').Page} page @param {string} hash
 */
async function handledHash(page, hash) {
  const seen = () => page.evaluate((h) => /** @type {any} */ (window).handled.find((/** @type {any} */ e) => e.hash === h), hash);
  await waitFor(async () => (await seen()) !== undefined);
  return (await seen()).loaded;
}
/** Waits until the app has saved the hash. @param {import('playwright-core').Page} page @param {string} hash */
const savedHash = (page, hash) => waitFor(() => page.evaluate((h) => /** @type {any} */ (window).saved.includes(h), hash));

/** @param {import('playwright-core').Page} page @param {string} baseURL */
async function submit(page, baseURL) {
  await page.fill('input', baseURL);
  await page.evaluate(() => /** @type {any} */ (window).mark());
  await page.click('button');
}

/** @param {string} baseURL @param {string} section */
const docsHash = (baseURL, section) => `#${encodeURIComponent(baseURL)} ${encodeURIComponent('s=' + section)}`;

test('the page shows its placeholder until the script runs, and loads only its script', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  /** @type {string[]} */
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.route('**/zedorazed.js*', (r) => r.abort());
  await page.goto(server.origin + '/1/');
  assert.equal(await page.title(), 'Zedorazed');
  assert.equal(
    await page.locator('#app').innerText(),
    'loading...\nif nothing happens, your browser might not understand this application',
  );
  const placeholder = await page.evaluate(() => {
    const p = /** @type {HTMLElement} */ (document.querySelector('#app > div'));
    const r = p.getBoundingClientRect();
    const t = /** @type {HTMLElement} */ (p.firstElementChild).getBoundingClientRect();
    return { color: getComputedStyle(p).color, height: r.height, vh: innerHeight, middle: Math.abs(t.top + t.height / 2 - innerHeight / 2) < 2 };
  });
  assert.deepEqual(placeholder, { color: 'rgb(204, 204, 204)', height: placeholder.vh, vh: placeholder.vh, middle: true });
  const blockedGlobals = await page.evaluate(() => Object.getOwnPropertyNames(window));
  assert.equal(requests.length, 2, JSON.stringify(requests));
  assert.match(requests[1], /\/1\/zedorazed\.js\?v=[0-9a-f]{12}$/);

  await page.unroute('**/zedorazed.js*');
  requests.length = 0;
  await page.reload();
  await page.waitForSelector('[ui=App]');
  const globals = await page.evaluate(() => Object.getOwnPropertyNames(window));
  assert.deepEqual(globals.filter((g) => !blockedGlobals.includes(g)), ['zedorazed']);
  assert.deepEqual(await page.evaluate(() => Reflect.ownKeys(/** @type {any} */ (window).zedorazed)), ['App']);
  assert.equal(await page.locator('#app').evaluate((e) => e.children.length), 1, 'the placeholder is gone');
  assert.deepEqual(requests.map((u) => new URL(u).pathname), ['/1/', '/1/zedorazed.js']);
  await context.close();
});

test('the intro', async () => {
  const { context, page, errors } = await openPage();
  await waitScreen(page, 'intro');
  const intro = await page.evaluate(() => {
    const root = /** @type {HTMLElement} */ (document.querySelector('[ui=App]'));
    const $ = (/** @type {string} */ s) => /** @type {HTMLElement} */ (root.querySelector(s));
    return {
      rootClass: root.className,
      heading: $('h1').textContent,
      small: $('h1 small').textContent,
      placeholder: $('form input').getAttribute('placeholder'),
      links: [...root.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]),
      button: [$('form button').textContent, getComputedStyle($('form button')).backgroundColor],
      width: $('form').parentElement?.getBoundingClientRect().width,
    };
  });
  const id = intro.rootClass.replace(/^zedorazed-/, '');
  assert.match(id, /^\d{1,8}$/);
  assert.deepEqual(intro, {
    rootClass: `zedorazed-${id}`,
    heading: 'Dazevo – simple http rpc api',
    small: ' – simple http rpc api',
    placeholder: 'Enter a Dazevo API URL, https://...',
    links: [
      ['Example', `#${server.origin}/1/example/`],
      ["dazevo api's", '/1/example/'],
      ['zedorazed code', intro.links[2][1]],
    ],
    button: ['Show documentation!', 'rgb(0, 123, 255)'],
    width: intro.width,
  });
  assert.ok(intro.width && intro.width <= 45 * 15, `intro block ${intro.width}px wide`);
  assert.equal(await hashOf(page), '');
  await page.screenshot({ path: screenshotPath('intro.png') });
  assert.deepEqual(errors, []);
  await context.close();
});

test('opening from the intro, then back, forward, reload and a bookmark', async () => {
  const { context, page, errors } = await openPage();
  const base = api.url + 'ok/';
  const hash = docsHash(base, 'Mock');
  await waitScreen(page, 'intro');
  await submit(page, base);
  await waitFor(async () => (await hashOf(page)) === hash);
  await waitScreen(page, 'docs');
  assert.equal(await handledHash(page, hash), false, 'the app does not load its own hash write');
  assert.equal(await hashLoads(page), 0);

  await page.goBack();
  await waitScreen(page, 'intro');
  assert.equal(await hashOf(page), '');
  assert.equal(await page.inputValue('input'), '', 'a new intro starts empty');
  await page.goForward();
  await waitScreen(page, 'docs');
  assert.equal(await hashOf(page), hash);
  assert.equal(await hashLoads(page), 2);

  await page.reload();
  await waitScreen(page, 'docs');
  assert.equal(await hashOf(page), hash);

  const bookmark = await openPage(hash);
  await waitScreen(bookmark.page, 'docs');
  assert.equal(await hashOf(bookmark.page), hash);
  await bookmark.context.close();
  assert.deepEqual(errors, []);
  await context.close();
});

test('a hash holding only a base URL, as the landing page sends, opens the root section once', async () => {
  const base = api.url + 'ok/';
  const { context, page, errors } = await openPage('#' + encodeURIComponent(base));
  await waitFor(async () => (await hashOf(page)) === docsHash(base, 'Mock'));
  await waitScreen(page, 'docs');
  assert.equal(await handledHash(page, docsHash(base, 'Mock')), false, 'the app does not load its own hash write');
  assert.equal(await hashLoads(page), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the Example link opens the example API', async () => {
  const { context, page, errors } = await openPage();
  await waitScreen(page, 'intro');
  const base = `${server.origin}/1/example/`;
  const descriptor = await (await fetch(base + 'dazevo.json')).json();
  await page.click('text=Example');
  await waitFor(async () => (await hashOf(page)) === docsHash(base, descriptor.title));
  await waitScreen(page, 'docs');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the loading indicator shows only after a quarter second, and then for at least 250 ms', async (t) => {
  // The page's clock runs only as the test advances it; the descriptor is answered once the page's time has
  // reached ms.
  const cases = [
    { name: 'a load within 16 ms', ms: 10, indicator: false },
    { name: 'one second', ms: 1000, indicator: true },
    { name: 'just over the quarter second', ms: 300, indicator: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { context, page } = await openPage('', undefined, true);
      await runUntil(page, () => /** @type {any} */ (window).screen() === 'intro');
      /** @type {import('playwright-core').Route | undefined} */
      let held;
      await page.route(`${api.url}ok/dazevo.json`, (r) => void (held = r));
      await submit(page, `${api.url}ok/`);
      await waitFor(() => held !== undefined);
      await page.clock.runFor(c.ms);
      await held?.continue();
      await runUntil(page, () => /** @type {any} */ (window).screen() === 'docs' && location.hash.includes('s%3DMock'));
      /** @type {Array<[string, number]>} */
      const screens = await page.evaluate(() => /** @type {any} */ (window).screens);
      const shown = screens.find(([s]) => s === 'loading');
      const docs = screens.findLast(([s]) => s === 'docs');
      assert.ok(docs, JSON.stringify(screens));
      if (!c.indicator) {
        assert.equal(shown, undefined, JSON.stringify(screens));
      } else {
        assert.ok(shown, JSON.stringify(screens));
        assert.ok(shown[1] >= 230 && shown[1] < 600, `indicator at ${shown[1]} ms: ${JSON.stringify(screens)}`);
        assert.ok(docs[1] >= c.ms, JSON.stringify(screens));
        assert.ok(docs[1] - shown[1] >= 250, `indicator for ${docs[1] - shown[1]} ms: ${JSON.stringify(screens)}`);
      }
      await context.close();
    });
  }
});

test('a failed opening offers retry and cancel', async (t) => {
  await t.test('retry loads again', async () => {
    const { context, page } = await openPage();
    await waitScreen(page, 'intro');
    await submit(page, api.url + 'flaky/');
    await waitScreen(page, 'error');
    assert.equal(await hashOf(page), '');
    await page.click('text=retry');
    await waitFor(async () => (await hashOf(page)) === docsHash(api.url + 'flaky/', 'Mock'));
    await waitScreen(page, 'docs');
    assert.equal(attempts.flaky, 2);
    await context.close();
  });
  await t.test('cancel shows the intro and clears the hash', async () => {
    const { context, page, alerts } = await openPage();
    await waitScreen(page, 'intro');
    await submit(page, api.url + 'fail/');
    await waitScreen(page, 'error');
    await page.click('text=cancel');
    await waitScreen(page, 'intro');
    await savedHash(page, '');
    assert.equal(await hashOf(page), '');
    assert.deepEqual(alerts, []);
    await context.close();
  });
  await t.test('cancel while loading stops the load', async () => {
    const { context, page } = await openPage();
    await waitScreen(page, 'intro');
    await submit(page, api.url + 'slow/5000/');
    await waitScreen(page, 'loading');
    await page.click('text=cancel');
    await waitScreen(page, 'error');
    await page.click('text=cancel');
    await waitScreen(page, 'intro');
    await context.close();
  });
});

test('a hash change during the first load is followed, and the first load then changes nothing', async () => {
  const base = api.url + 'slow/800/';
  const { context, page } = await openPage('#' + encodeURIComponent(base));
  await page.evaluate(() => (location.hash = ''));
  await waitScreen(page, 'intro');
  assert.equal(await hashLoads(page), 1);
  // The opening of the first hash ends by saving the state on screen, the intro's.
  await savedHash(page, '');
  assert.equal(await screenOf(page), 'intro');
  assert.equal(await hashOf(page), '');
  await page.evaluate((h) => (location.hash = h), docsHash(api.url + 'ok/', 'Mock'));
  await waitScreen(page, 'docs');
  assert.equal(await hashLoads(page), 2);
  await context.close();
});

test('cancelling an opening from the hash shows the intro, clears the hash and follows later changes', async () => {
  const { context, page } = await openPage('#' + encodeURIComponent(api.url + 'fail/'));
  await waitScreen(page, 'error');
  await page.click('text=cancel');
  await waitScreen(page, 'intro');
  await waitFor(async () => (await hashOf(page)) === '');
  await page.evaluate((h) => (location.hash = h), docsHash(api.url + 'ok/', 'Mock'));
  await waitScreen(page, 'docs');
  assert.equal(await hashLoads(page), 1);
  await context.close();
});

test('a hash change made as soon as a pane appears is followed', async (t) => {
  const base = `${server.origin}/1/example/`;
  /** @param {string} [entry] */
  const at = (entry) => (entry === undefined ? '' : `#${encodeURIComponent(base)} ${encodeURIComponent(entry)}`);
  /** What each hash shows: the intro, or the content pane's heading. @type {Record<string, string>} */
  const shows = {
    '': 'intro',
    [at('s=Example')]: 'Example',
    [at('s=Signatures')]: 'Signatures',
    [at('t=ExampleType')]: 'ExampleType',
    [at('f=echo')]: 'echo(s string): r0 string',
  };
  // open: the hash the page is opened with; before: what the test does once the page shows `first` (a
  // selection in the navigation, or the Example link and a reload; without it the change follows the first
  // load);
  // when: the render right after which the hash changes, how and to what; final: the hash the app must end on,
  // when not the changed one.
  const cases = [
    { name: 'hand edit after the intro', open: '', when: 'intro', change: ['edit', at('s=Signatures')] },
    { name: 'hand edit after a section from the hash', open: at('s=Signatures'), when: 'Signatures', change: ['edit', at('f=echo')] },
    { name: 'link after a type from the hash', open: at('t=ExampleType'), when: 'ExampleType', change: ['link', at('s=Signatures')] },
    { name: 'link to the intro after a function from the hash', open: at('f=echo'), when: 'echo(s string): r0 string', change: ['link', '#'], final: '' },
    { name: 'hand edit after the root section that the app saved', open: '#' + encodeURIComponent(base), when: 'Example', change: ['edit', at('t=ExampleType')] },
    { name: 'hand edit after a function the user selected', open: at('s=Example'), first: 'Example', before: 'select', when: 'echo(s string): r0 string', change: ['edit', at('s=Signatures')] },
    { name: 'back after a function the user selected', open: at('s=Signatures'), first: 'Signatures', before: 'select', when: 'echo(s string): r0 string', change: ['back'], final: at('s=Signatures') },
    { name: 'back to a section while the app fades out towards the intro', open: at('s=Signatures'), when: 'Signatures', change: ['edit, back', ''], final: at('s=Signatures') },
    { name: 'back right after a reload', open: '', first: 'intro', before: 'reload', when: 'Example', change: ['back'], final: '' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { context, page, errors } = await openPage(c.open, c.before ? undefined : [c.when, ...c.change]);
      if (c.before) await waitFor(async () => (await showing(page)) === c.first);
      if (c.before === 'reload') {
        await page.click('text=Example');
        await waitFor(async () => (await hashOf(page)) === at('s=Example'));
        await armChange(page, c.when, c.change, true);
        await page.reload();
      } else if (c.before === 'select') {
        await armChange(page, c.when, c.change);
        await page.click('[class*=nav-function] >> text="echo"');
      }
      const final = c.final ?? c.change[1];
      const settled = async () => (await page.evaluate(() => /** @type {any} */ (window).changed)) && (await hashOf(page)) === final && (await showing(page)) === shows[final];
      await waitFor(settled).catch(async () => {
        assert.fail(`the page shows ${await showing(page)} at ${JSON.stringify(await hashOf(page))}, not ${shows[final]} at ${JSON.stringify(final)}`);
      });
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});

test('a hash that is not valid percent-encoding shows the intro', async () => {
  const { context, page, errors } = await openPage('#%E0%A4%A');
  await waitScreen(page, 'intro');
  assert.deepEqual(errors, []);
  await context.close();
});

test('style rules apply only inside the app', async () => {
  const { context, page } = await openPage();
  await waitScreen(page, 'intro');
  const result = await page.evaluate(() => {
    const root = /** @type {HTMLElement} */ (document.querySelector('[ui=App]'));
    const button = /** @type {HTMLElement} */ (root.querySelector('button'));
    const outside = document.createElement('button');
    outside.className = button.className;
    document.body.appendChild(outside);
    const sheet = /** @type {CSSStyleSheet} */ (/** @type {HTMLStyleElement} */ (document.querySelector('head style:last-of-type')).sheet);
    const prefix = '.' + root.className;
    const selectors = [...sheet.cssRules].map((r) => (r instanceof CSSStyleRule ? r.selectorText : r.cssText.split(' ')[0]));
    return {
      inside: getComputedStyle(button).backgroundColor,
      outside: getComputedStyle(outside).backgroundColor,
      bodyFont: getComputedStyle(document.body).fontSize === getComputedStyle(root).fontSize,
      unscoped: selectors.filter((s) => s !== '@keyframes' && s !== prefix && !s.startsWith(prefix + ' ')),
      stylesInHead: document.head.querySelectorAll('style').length,
    };
  });
  assert.deepEqual(result, { inside: 'rgb(0, 123, 255)', outside: 'rgb(239, 239, 239)', bodyFont: false, unscoped: [], stylesInHead: 2 });
  await context.close();
});

test('the looks registry and the app looks', async () => {
  const { context, page } = await openPage();
  await waitScreen(page, 'intro');
  const r = await page.evaluate(() => {
    const mount = document.createElement('div');
    document.body.append(mount);
    const app = new /** @type {any} */ (window).zedorazed.App(mount);
    const first = app.ensureLooks('reg', { color: 'red' });
    const again = app.ensureLooks('reg', { color: 'blue' });
    const copied = app.copyLooks('reg-copy', app.looks.link, { fontWeight: 'bold' });
    const plain = app.ensureLooks('reg-plain', app.looks.link);
    const rule = (/** @type {any} */ look) =>
      [...app.looks.style.sheet.cssRules]
        .filter((r) => r.selectorText?.startsWith(app.looks.selectorPrefix + '.' + look.className))
        .map((r) => r.selectorText.replace(app.looks.selectorPrefix + '.' + look.className, '') + ' ' + r.style.cssText);
    return {
      same: first === again && app.appLooks.reg === first,
      reg: rule(first),
      copied: rule(copied),
      plain: rule(plain),
      comment: rule(app.style.comment),
      formInputError: rule(app.style.formInputError),
      names: [app.style.comment.className, app.style.formInputError.className].map((n) => n.replace(app.looks.uniqueID, 'ID')),
      registered: ['comment', 'form-input-error'].every((n) => n in app.appLooks),
    };
  });
  assert.deepEqual(r, {
    same: true,
    reg: [' color: red;'],
    copied: [' color: rgb(0, 123, 255); font-weight: bold;', ':hover color: rgb(0, 105, 217);'],
    plain: [' color: rgb(0, 123, 255);'],
    comment: [' color: rgb(102, 0, 102);'],
    formInputError: [
      ' display: block; font-size: 1em; padding: 0.2em 0.4em; border-radius: 0.25em; border: 1px solid red; width: 100%; margin-bottom: 0.5em; margin-top: 0.5em;',
    ],
    names: ['comment-ID-zedorazed', 'form-input-error-ID-zedorazed'],
    registered: true,
  });
  await context.close();
});
