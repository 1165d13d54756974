// The frame's screen pieces in Chromium: box, middle, Split, fades, reveal and the loading box.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { blankPageWith, bundleModule, launchBrowser } from './harness.mjs';

/** @type {import('playwright-core').Browser} */
let browser;
let script = '';

before(async () => {
  browser = await launchBrowser();
  // A stand-in for the app: the looks and the looks registry are all the frame needs of it.
  script = await bundleModule(`
    import { Looks } from './looks.js';
    import * as dom from './dom.js';
    import * as frame from './frame.js';
    const looks = new Looks(null, 'zz');
    const registry = {};
    const app = {
      looks,
      ensureLooks: (name, ...styles) => (registry[name] ??= looks.create(false, name, ...styles)),
    };
    const container = dom.div();
    document.body.append(dom.div({ class: 'zz-' + looks.uniqueID }, container));
    window.T = { app, dom, frame, container };
  `);
});

after(async () => {
  await browser?.close();
});

const newPage = () => blankPageWith(browser, script);

/** A new page whose timers and clocks run only when the test advances them (page.clock). */
async function pausedPage() {
  const page = await newPage();
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  return page;
}

/**
 * Advances the page's clock a tick at a time until cond(arg) holds in the page.
 * @template T
 * @param {import('playwright-core').Page} page
 * @param {(arg: T) => unknown} cond
 * @param {T} [arg]
 */
async function runUntil(page, cond, arg) {
  for (let i = 0; i < 1000; i++) {
    if (await page.evaluate(cond, /** @type {T} */ (arg))) return;
    await page.clock.runFor(16);
  }
  throw new Error('the page did not get there in 16 s of its time');
}

test('box, middle and Split', async () => {
  const page = await newPage();
  const r = await page.evaluate(() => {
    const { app, dom, frame } = /** @type {any} */ (window).T;
    const stem = (/** @type {Element} */ e) => e.className.replace(`-${app.looks.uniqueID}-zz`, '');
    const b = frame.box(app, dom.span('x'), { id: 'b' });
    const m = frame.middle(app, 'text', dom.span('kid'));
    const split = new frame.Split(app, dom.div('one'), { root: dom.div('two') }, dom.div('three'));
    const single = new frame.Split(app, dom.div('only'));
    let empty = '';
    try {
      new frame.Split(app);
    } catch (err) {
      empty = /** @type {Error} */ (err).message;
    }
    return {
      box: [b.getAttribute('ui'), stem(b), b.id, b.style.height, b.innerHTML],
      middle: [stem(m), m.children.length, stem(m.children[0]), m.children[0].innerHTML],
      split: [split.root.getAttribute('ui'), stem(split.root), [...split.root.children].map((e) => [stem(e), e.textContent, e.style.flexGrow])],
      single: [...single.root.children].map((e) => [stem(e), e.style.flexGrow]),
      empty,
      registry: Object.keys(app.looks).length > 0 && ['middle-box', 'middle', 'split', 'split-kid', 'split-border'].every((n) => app.ensureLooks(n).className.startsWith(n + '-')),
    };
  });
  assert.deepEqual(r, {
    box: ['box', 'box', 'b', '100%', '<span>x</span>'],
    middle: ['middle-box', 1, 'middle', 'text<span>kid</span>'],
    split: ['Split', 'split', [['split-kid', 'one', ''], ['split-border', '', ''], ['split-kid', 'two', ''], ['split-border', '', ''], ['split-kid', 'three', '1']]],
    single: [['split-kid', '1']],
    empty: r.empty,
    registry: true,
  });
  assert.notEqual(r.empty, '');
  await page.close();
});

test('fades step the inline opacity every 16 ms; reveal fades out, replaces and fades in', async () => {
  const page = await pausedPage();
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    const { frame, container } = w.T;
    const t0 = performance.now();
    /** @type {Array<[number, number]>} */
    w.written = [];
    new MutationObserver(() => w.written.push([Math.round(Number(container.style.opacity) * 100) / 100, performance.now() - t0])).observe(container, {
      attributes: true,
      attributeFilter: ['style'],
    });
    w.faded = false;
    frame.fade(container, -0.34).then(() => (w.faded = true));
  });
  const state = () => page.evaluate(() => [/** @type {any} */ (window).written, /** @type {any} */ (window).faded]);
  await page.clock.runFor(47);
  assert.deepEqual(await state(), [[[0.66, 16], [0.32, 32]], false]);
  await page.clock.runFor(1);
  assert.deepEqual(await state(), [[[0.66, 16], [0.32, 32], [-0.02, 48]], true]);
  await page.clock.runFor(100);
  assert.equal((await state())[0].length, 3, 'the fade stops at 0');

  await page.evaluate(async () => {
    const w = /** @type {any} */ (window);
    const { frame, container, dom } = w.T;
    container.append(dom.span('old'));
    container.style.opacity = '';
    await Promise.resolve();
    w.written = [];
    w.revealed = false;
    frame.reveal(container, 'new', dom.div('d')).then(() => (w.revealed = true));
  });
  await page.clock.runFor(48);
  assert.equal(await page.evaluate(() => /** @type {any} */ (window).T.container.innerHTML), '<span>new</span><div>d</div>', 'replaced once faded out');
  await page.clock.runFor(63);
  assert.equal(await page.evaluate(() => /** @type {any} */ (window).revealed), false, 'still fading in');
  await page.clock.runFor(1);
  const r = await page.evaluate(() => [/** @type {any} */ (window).written.map((/** @type {number[]} */ w) => w[0]), /** @type {any} */ (window).revealed]);
  assert.deepEqual(r, [[0.66, 0.32, -0.02, 0.25, 0.5, 0.75, 1], true]);
  await page.close();
});

test('the loading box', async (t) => {
  /**
   * Runs load0 with a scripted loader in a new page. The loader's answers are given by attempt: a number of
   * milliseconds to wait before succeeding, or "fail:<message>". Records what the container showed, when, and
   * the loader's arguments.
   * The page's clock runs only as the test advances it, so the times are exact.
   * @param {Array<number | string>} plan
   * @param {(page: import('playwright-core').Page) => Promise<void>} [act] what the user does meanwhile
   */
  async function run(plan, act) {
    const page = await pausedPage();
    await page.evaluate((plan) => {
      const w = /** @type {any} */ (window);
      const { app, dom, frame, container } = w.T;
      w.log = { screens: [], calls: [], done: null };
      const t0 = performance.now();
      const show = () => {
        const buttons = [...container.querySelectorAll('button')].map((b) => b.textContent);
        const s = buttons.includes('retry') ? 'error:' + container.textContent.replace(/retry cancel$/, '') : buttons.includes('cancel') ? 'loading:' + container.textContent : container.textContent;
        if (w.log.screens.at(-1)?.[0] !== s) w.log.screens.push([s, Math.round(performance.now() - t0)]);
      };
      new MutationObserver(show).observe(container, { subtree: true, childList: true, characterData: true });
      let attempt = 0;
      frame
        .load0(app, container, 'act', (/** @type {any} */ aborter, /** @type {any} */ previous) => {
          const step = plan[attempt++];
          w.log.calls.push(previous === undefined ? null : previous.message);
          if (typeof step === 'string') return Promise.reject(new Error(step.slice('fail:'.length)));
          return new Promise((resolve, reject) => {
            aborter.abort = () => reject(new Error('aborted'));
            setTimeout(() => resolve([dom.span('result'), { root: dom.span('!') }]), step);
          });
        })
        .then(
          (/** @type {unknown} */ result) => (w.log.done = ['resolved', Array.isArray(result), container.style.opacity]),
          (/** @type {unknown} */ err) => (w.log.done = ['rejected', err === undefined]),
        );
    }, plan);
    if (act) await act(page);
    await runUntil(page, () => /** @type {any} */ (window).log.done);
    await page.clock.runFor(150);
    const log = await page.evaluate(() => /** @type {any} */ (window).log);
    log.final = await page.evaluate(() => [/** @type {any} */ (window).T.container.innerHTML, /** @type {any} */ (window).T.container.style.opacity]);
    await page.close();
    return log;
  }

  await t.test('a load within 16 ms shows no indicator', async () => {
    const log = await run([15]);
    assert.deepEqual(log.screens.map((/** @type {any} */ s) => s[0]), ['result!']);
    assert.deepEqual(log.calls, [null]);
    assert.equal(log.done[0], 'resolved');
    assert.ok(Number(log.done[2]) < 1, 'resolves before the fade-in ends');
    assert.deepEqual(log.final, ['<span>result</span><span>!</span>', String(log.final[1])]);
    assert.ok(Number(log.final[1]) >= 1);
  });
  await t.test('a one-second load shows the indicator from about 256 ms', async () => {
    const log = await run([1000]);
    const [loading, result] = log.screens;
    assert.deepEqual([loading[0], result[0]], ['loading:act...cancel', 'result!'], JSON.stringify(log.screens));
    assert.ok(loading[1] >= 240 && loading[1] < 450, `indicator at ${loading[1]} ms`);
    assert.ok(result[1] >= 1000, `result at ${result[1]} ms`);
  });
  await t.test('the indicator stays at least 250 ms', async () => {
    const log = await run([280]);
    const [loading, result] = log.screens;
    assert.equal(loading[0], 'loading:act...cancel', JSON.stringify(log.screens));
    assert.ok(result[1] - loading[1] >= 250, JSON.stringify(log.screens));
  });
  await t.test('retry passes the previous error to the loader', async () => {
    const log = await run(['fail:first', 'fail:second', 0], async (page) => {
      for (const message of ['first', 'second']) {
        await runUntil(page, (m) => /** @type {any} */ (window).T.container.textContent === `act: ${m}retry cancel`, message);
        await page.click('text=retry');
      }
    });
    assert.deepEqual(log.calls, [null, 'first', 'second']);
    assert.deepEqual(
      log.screens.map((/** @type {any} */ s) => s[0]).filter((/** @type {string} */ s) => s.startsWith('error:')),
      ['error:act: first', 'error:act: second'],
    );
    assert.equal(log.done[0], 'resolved');
    assert.equal(log.final[0], '<span>result</span><span>!</span>');
  });
  await t.test('cancel after a failure rejects without an error value', async () => {
    const log = await run(['fail:down'], async (page) => {
      await runUntil(page, () => document.querySelector('button')?.textContent === 'retry');
      await page.click('text=cancel');
    });
    assert.deepEqual(log.done, ['rejected', true]);
    assert.deepEqual(log.calls, [null]);
  });
  await t.test('cancel in the indicator calls the abort that the loader set', async () => {
    const log = await run([5000], async (page) => {
      await runUntil(page, () => document.querySelector('button')?.textContent === 'cancel');
      await page.click('text=cancel');
      await runUntil(page, () => document.querySelector('button')?.textContent === 'retry');
      await page.click('text=cancel');
    });
    assert.ok(log.screens.some((/** @type {any} */ s) => s[0] === 'error:act: aborted'), JSON.stringify(log.screens));
    assert.deepEqual(log.done, ['rejected', true]);
  });
});
