import { test } from 'node:test';
import assert from 'node:assert/strict';
import { document } from './lightdom.mjs';
import { dom, fill, children, listen, _style, div, span, a, input, createElement, Style } from '../src/dom.js';

/** A look as the builder sees it: an object with a class name. */
const look = (/** @type {string} */ className) => ({ className });

test('fill applies each kind of item in order', async (t) => {
  /** @type {Array<{name: string, make: () => Element, html: string}>} */
  const cases = [
    { name: 'texts, elements and attributes', make: () => div('a', span('b'), { title: 't' }), html: '<div title="t">a<span>b</span></div>' },
    { name: 'a look sets the class', make: () => div(look('x-1-z'), 'k'), html: '<div class="x-1-z">k</div>' },
    { name: 'a later class attribute replaces the look', make: () => div(look('x-1-z'), { class: 'x' }), html: '<div class="x"></div>' },
    { name: 'a later look replaces a class attribute', make: () => div({ class: 'x' }, look('y-1-z')), html: '<div class="y-1-z"></div>' },
    { name: 'a view appends its root', make: () => div({ root: span('v') }, 'w'), html: '<div><span>v</span>w</div>' },
    { name: 'inline style properties in camel case', make: () => div(_style({ whiteSpace: 'pre-wrap', flexGrow: '1' })), html: '<div style="white-space:pre-wrap;flex-grow:1"></div>' },
    { name: 'arrays and dates are ignored', make: () => div(['x'], new Date(0), 'y'), html: '<div>y</div>' },
    { name: 'texts are not markup', make: () => div('<b>&'), html: '<div>&lt;b&gt;&amp;</div>' },
    { name: 'any tag name', make: () => createElement('pre', 'p'), html: '<pre>p</pre>' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.equal(c.make().outerHTML, c.html));
  }
});

test('attribute objects set every key; a later value wins', () => {
  const e = input({ type: 'text', name: 'n' }, { name: 'm', id: 'i' });
  assert.deepEqual([e.getAttribute('type'), e.getAttribute('name'), e.getAttribute('id')], ['text', 'm', 'i']);
});

test('fill refuses a second look', () => {
  assert.throws(() => div(look('a'), look('b')), { message: 'duplicate className' });
  // Across separate calls an element may change its look.
  const e = div(look('a'));
  fill(e, [look('b')]);
  assert.equal(e.className, 'b');
});

test('fill refuses items that are not texts or objects', async (t) => {
  for (const item of [1, true, null, undefined]) {
    await t.test(String(item), () => assert.throws(() => fill(div(), /** @type {any} */ ([item])), /element item/));
  }
});

test('a listener is added for its event', () => {
  const seen = [];
  const e = a('x', listen('click', (ev) => seen.push(ev.type)));
  e.dispatchEvent(new Event('click'));
  e.dispatchEvent(new Event('focus'));
  assert.deepEqual(seen, ['click']);
});

test('children replaces the children, texts as spans', async (t) => {
  const cases = [
    { name: 'a text', kids: ['x'], html: '<div><span>x</span></div>' },
    { name: 'a view and an element', kids: [{ root: span('v') }, a('l')], html: '<div><span>v</span><a>l</a></div>' },
    { name: 'nothing', kids: [], html: '<div></div>' },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const e = div('old', span('older'));
      children(e, ...c.kids);
      assert.equal(e.outerHTML, c.html);
    });
  }
});

test('isRooter and isClassNamer test the field types', () => {
  assert.equal(dom.isRooter({ root: div() }), true);
  assert.equal(dom.isRooter({ root: 'div' }), false);
  assert.equal(dom.isRooter({}), false);
  assert.equal(dom.isClassNamer({ className: 'x' }), true);
  assert.equal(dom.isClassNamer({ className: 1 }), false);
  assert.equal(dom.isClassNamer(null), false);
});

test('the dom namespace is frozen and holds the tag constructors', () => {
  assert.ok(Object.isFrozen(dom));
  assert.equal(dom.Style, Style);
  for (const name of ['a', 'div', 'menuitem', 'tt', 'summary', 'param', 'object']) {
    assert.equal(dom[name]().tagName.toLowerCase(), name, name);
  }
  assert.equal(document.body.childNodes.length, 0, 'the builder appends nothing to the document');
});
