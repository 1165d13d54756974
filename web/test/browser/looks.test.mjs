// The looks module in Chromium: the rules it writes, in order, their scope, and how looks combine.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { blankPageWith, bundleModule, launchBrowser } from './harness.mjs';

/** @type {import('playwright-core').Browser} */
let browser;
let script = '';

before(async () => {
  browser = await launchBrowser();
  script = await bundleModule(`
    import { Looks } from './looks.js';
    import * as dom from './dom.js';
    window.T = { Looks, dom };
  `);
});

after(async () => {
  await browser?.close();
});

const newPage = () => blankPageWith(browser, script);

const button = (/** @type {string} */ stem) => [[stem, ''], [stem, ':active'], [stem, ':hover'], [stem, ':focus']];
const group = (/** @type {string} */ stem) => [...button(stem), [stem, ''], [stem, ':first-child'], [stem, ':last-child']];
const cell = (/** @type {string} */ stem) => [[stem, ''], [stem, ':first-child'], [stem, ':last-child']];

/** Every rule after the reset rules, as [class stem, suffix], in sheet order. */
const expectedRules = [
  ['header', ''], ['title', ''], ['inline-title', ''], ['form-input', ''], ['table-input-small', ''], ['textarea', ''],
  ['search-input', ''], ['search-input', ':focus'],
  ['search-input-filtered', ''], ['search-input-filtered', ':focus'],
  ['search-input-noresults', ''], ['search-input-noresults', ':focus'],
  ...button('btn-success'), ...button('btn-danger'), ...button('btn-primary'), ...button('btn-secondary'), ...button('btn-light'),
  ...group('group-btn-success'), ...group('group-btn-danger'), ...group('group-btn-primary'), ...group('group-btn-secondary'), ...group('group-btn-light'),
  ...cell('cell'), ...cell('header-cell'), ...cell('day-header-cell'),
  ['spin', ''], ['spin', '::after'], ['@keyframes', ''],
  ['box', ''], ['list-item', ''], ['list-item', ':hover'], ['list-item', ':focus'], ['list-item-selected', ''],
  ['list-item-primary', ''], ['list-item-secondary', ''], ['list-item-selected-primary', ''], ['list-item-selected-secondary', ''],
  ['box-padding', ''], ['box-margin', ''], ['box-padding-last', ''], ['box-margin-last', ''],
  ['checkmark-success', ''], ['checkmark-success', '::after'], ['text-wrap', ''], ['alert-danger', ''], ['link', ''], ['link', ':hover'],
];

test('the sheet holds the reset rules, then every predefined look in order', async () => {
  const page = await newPage();
  const sheet = await page.evaluate(() => {
    const T = /** @type {any} */ (window).T;
    const looks = new T.Looks(null, 'zz');
    const rules = [...looks.style.sheet.cssRules].map((/** @type {CSSRule} */ r) => (r instanceof CSSStyleRule ? [r.selectorText, r.style.cssText] : [r.cssText, '']));
    return { id: looks.uniqueID, prefix: looks.selectorPrefix, type: looks.style.getAttribute('type'), inHead: looks.style.parentNode === document.head, rules };
  });
  assert.match(sheet.id, /^\d{8}$/);
  assert.equal(sheet.prefix, `.zz-${sheet.id} `);
  assert.equal(sheet.type, 'text/css');
  assert.ok(sheet.inHead);
  const scope = `.zz-${sheet.id}`;
  assert.deepEqual(sheet.rules.slice(0, 5), [
    [scope, 'color: rgb(51, 51, 51); line-height: 1.5; font-family: -apple-system, BlinkMacSystemFont, Roboto, "Helvetica Neue", Arial, sans-serif; font-size: 15px;'],
    [`${scope} *`, 'margin: 0px; padding: 0px; border: 0px; font: inherit; vertical-align: baseline; box-sizing: border-box;'],
    [`${scope} ol`, 'list-style: none;'],
    [`${scope} ul`, 'list-style: none;'],
    [`${scope} table`, 'border-collapse: collapse; border-spacing: 0px;'],
  ]);
  const rules = sheet.rules.slice(5).map(([sel]) => {
    if (sel.startsWith('@keyframes')) return ['@keyframes', ''];
    const m = new RegExp(`^\\${scope} \\.([a-z-]+)-${sheet.id}-zz(.*)$`).exec(sel);
    return m ? [m[1], m[2]] : [sel, '?'];
  });
  assert.deepEqual(rules, expectedRules);

  const byName = Object.fromEntries(sheet.rules.slice(5).map(([sel, css]) => [sel.replace(`${scope} .`, '').replace(`-${sheet.id}-zz`, ''), css]));
  const cases = [
    ['inline-title', 'font-weight: bold; padding: 0.25em 0px; margin-bottom: 1.5ex; display: inline-block;'],
    ['form-input', 'display: block; font-size: 1em; padding: 0.2em 0.4em; border-radius: 0.25em; border: 1px solid rgb(204, 204, 204); width: 100%; margin-bottom: 0.5em; margin-top: 0.5em;'],
    ['table-input-small', 'display: inline; font-size: 1em; padding: 0.2em 0.4em; border-radius: 0.25em; border: 1px solid rgb(204, 204, 204); width: 3em;'],
    ['btn-primary', 'font-size: 1em; border: rgb(0, 123, 255); padding: 0em 0.6em 0.15em; cursor: pointer; border-radius: 0.25em; color: rgb(255, 255, 255); background-color: rgb(0, 123, 255);'],
    ['btn-primary:focus', 'box-shadow: rgba(0, 123, 255, 0.5) 0px 0px 0px 0.2em;'],
    ['btn-light:active', 'background-color: rgb(218, 224, 229); border-color: rgb(211, 217, 223);'],
    ['btn-danger:hover', 'background-color: rgb(200, 35, 51); border-color: rgb(189, 33, 48);'],
    ['btn-success:focus', 'box-shadow: rgba(40, 167, 69, 0.5) 0px 0px 0px 0.2em;'],
    ['group-btn-secondary:first-child', 'border-radius: 0.25em 0px 0px 0.25em;'],
    ['header-cell', 'vertical-align: top; padding: 0.25em; font-weight: bold; text-align: left;'],
    ['search-input-noresults', 'display: block; padding: 0.2em 0.4em; border-radius: 0.25em; border: 1px solid rgb(204, 204, 204); width: 100%; background-color: rgba(220, 53, 69, 0.25);'],
    ['spin', `display: inline-block; animation: 0.55s linear 0s infinite normal none running zz-rotate-${sheet.id}; text-align: center; height: 0.7em; width: 0.7em; vertical-align: middle; font-size: 2em; line-height: 1;`],
    ['spin::after', 'content: "*";'],
    ['checkmark-success::after', 'content: "✓";'],
    ['link:hover', 'color: rgb(0, 105, 217);'],
  ];
  for (const [name, css] of cases) assert.equal(byName[name], css, name);
  const keyframes = sheet.rules.find(([r]) => r.startsWith('@keyframes'));
  assert.equal(keyframes?.[0], `@keyframes zz-rotate-${sheet.id} { \n  0% { transform: rotate(0deg); }\n  100% { transform: rotate(359deg); }\n}`);
  await page.close();
});

test('looks made from looks', async (t) => {
  const page = await newPage();
  const run = (/** @type {string} */ body) =>
    page.evaluate((body) => {
      const T = /** @type {any} */ (window).T;
      const looks = new T.Looks(null, 'zz');
      const before = looks.style.sheet.cssRules.length;
      const look = new Function('looks', body)(looks);
      const added = [...looks.style.sheet.cssRules].slice(before).map((r) => [r.selectorText.replace(looks.selectorPrefix, ''), r.style.cssText]);
      return { className: look.className, id: looks.uniqueID, added, pseudo: look.pseudoStyles.map((/** @type {any} */ p) => p.name) };
    }, body);

  await t.test('main rules only, without copy', async () => {
    const r = await run(`return looks.create(false, 'mix', looks.btnPrimary, { display: 'inline-block' })`);
    assert.equal(r.className, `mix-${r.id}-zz`);
    assert.equal(r.added.length, 1);
    assert.match(r.added[0][1], /background-color: rgb\(0, 123, 255\); display: inline-block;$/);
    assert.deepEqual(r.pseudo, []);
  });
  await t.test('pseudo rules too, with copy', async () => {
    const r = await run(`return looks.create(true, 'mix', looks.link, looks.btnPrimary, { color: 'red' })`);
    assert.deepEqual(r.added.map(([s]) => s.replace(`-${r.id}-zz`, '')), ['.mix', '.mix:hover', '.mix:active', '.mix:hover', '.mix:focus']);
    assert.match(r.added[0][1], /color: red;/);
    assert.equal(r.added[1][1], 'color: rgb(0, 105, 217);');
    assert.deepEqual(r.pseudo, [':hover', ':active', ':hover', ':focus']);
  });
  await t.test('later properties win', async () => {
    const r = await run(`return looks.create(false, 'x', { color: 'red', width: '1px' }, { color: 'blue' })`);
    assert.equal(r.added[0][1], 'color: blue; width: 1px;');
  });
  await t.test('pseudo is chainable and records its rules', async () => {
    const r = await run(`return looks.create(false, 'p', {}).pseudo(':hover', { color: 'red' }, { color: 'green' }).pseudo('', { width: '2px' })`);
    assert.deepEqual(r.added.map(([s, css]) => [s.replace(`-${r.id}-zz`, ''), css]), [['.p', ''], ['.p:hover', 'color: green;'], ['.p', 'width: 2px;']]);
    assert.deepEqual(r.pseudo, [':hover', '']);
  });
  await page.close();
});

test('rules apply inside the scope element only, and later looks of one name win', async () => {
  const page = await newPage();
  const r = await page.evaluate(() => {
    const T = /** @type {any} */ (window).T;
    const { div, button, span } = T.dom;
    const looks = new T.Looks(null, 'zz');
    const other = new T.Looks(null, 'zz');
    const first = looks.create(false, 'dup', { color: 'red', fontWeight: 'bold' });
    const second = looks.create(false, 'dup', { color: 'blue' });
    const inside = span(second);
    const insideButton = button(looks.btnPrimary, 'b');
    const outsideButton = button(looks.btnPrimary, 'b');
    const wrongScope = button(looks.btnPrimary, 'b');
    document.body.append(div({ class: `zz-${looks.uniqueID}` }, inside, insideButton), outsideButton, div({ class: `zz-${other.uniqueID}` }, wrongScope));
    const cs = (/** @type {Element} */ e) => getComputedStyle(e);
    return {
      same: first.className === second.className,
      inside: [cs(inside).color, cs(inside).fontWeight],
      buttons: [insideButton, outsideButton, wrongScope].map((b) => cs(b).backgroundColor),
      rootFont: cs(/** @type {Element} */ (inside.parentElement)).fontSize,
    };
  });
  assert.deepEqual(r, {
    same: true,
    inside: ['rgb(0, 0, 255)', '700'],
    buttons: ['rgb(0, 123, 255)', 'rgb(239, 239, 239)', 'rgb(239, 239, 239)'],
    rootFont: '15px',
  });
  await page.close();
});

test('a button hovered and pressed shows the hover colours', async () => {
  const page = await newPage();
  await page.evaluate(() => {
    const T = /** @type {any} */ (window).T;
    const looks = new T.Looks(null, 'zz');
    document.body.append(T.dom.div({ class: `zz-${looks.uniqueID}` }, T.dom.button(looks.btnSuccess, { id: 'b' }, 'press')));
  });
  const bg = () => page.$eval('#b', (e) => getComputedStyle(e).backgroundColor);
  assert.equal(await bg(), 'rgb(40, 167, 69)');
  await page.hover('#b');
  assert.equal(await bg(), 'rgb(33, 136, 56)');
  await page.mouse.down();
  assert.equal(await bg(), 'rgb(33, 136, 56)');
  await page.mouse.up();
  await page.close();
});

test('addRawRule needs the style element in the document', async () => {
  const page = await newPage();
  const r = await page.evaluate(() => {
    const T = /** @type {any} */ (window).T;
    const looks = new T.Looks(null, 'zz');
    looks.addRawRule('.raw { color: red; }');
    const last = looks.style.sheet.cssRules[looks.style.sheet.cssRules.length - 1].cssText;
    looks.style.remove();
    try {
      looks.addRawRule('.raw { color: red; }');
      return { last, error: null };
    } catch (err) {
      return { last, error: /** @type {Error} */ (err).message };
    }
  });
  assert.deepEqual(r, { last: '.raw { color: red; }', error: 'no sheet in stylesheet?' });
  await page.close();
});
