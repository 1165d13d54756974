// The element builder: one function per HTML tag that creates an element and fills it from a list of mixed
// items (texts, elements, looks, listeners, inline styles, views, attribute objects).

/** An event handler to add to an element. */
export class Listener {
  /**
   * @param {string} event
   * @param {(e: any) => void} handler
   */
  constructor(event, handler) {
    this.event = event;
    this.handler = handler;
  }
}

/** Inline style properties, in camel case as on an element's style object. */
export class Style {
  /** @param {Record<string, string>} props */
  constructor(props) {
    this.props = props;
  }
}

/** @typedef {{root: HTMLElement}} Rooter */
/** @typedef {{className: string}} ClassNamer */
/**
 * @typedef {string | Element | ClassNamer | Listener | Style | Rooter | Record<string, string> | Array<any> | Date} Item
 */

/** @param {any} v @returns {v is Rooter} */
export function isRooter(v) {
  return typeof v === 'object' && v !== null && 'root' in v && v.root instanceof HTMLElement;
}

/** @param {any} v @returns {v is ClassNamer} */
export function isClassNamer(v) {
  return typeof v === 'object' && v !== null && 'className' in v && typeof v.className === 'string';
}

/** @param {any} v */
function isPlainObject(v) {
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

/**
 * Applies the items to the element in order and returns it.
 * @template {Element} E
 * @param {E} element
 * @param {Item[]} list
 * @returns {E}
 */
export function fill(element, list) {
  let looked = false;
  for (const item of list) {
    if (typeof item === 'string') {
      element.appendChild(document.createTextNode(item));
    } else if (typeof item !== 'object' || item === null) {
      throw new Error(`element item of type ${item === null ? 'null' : typeof item}`);
    } else if (item instanceof Element) {
      element.appendChild(item);
    } else if (isClassNamer(item)) {
      if (looked) throw new Error('duplicate className');
      looked = true;
      element.setAttribute('class', item.className);
    } else if (item instanceof Listener) {
      element.addEventListener(item.event, item.handler);
    } else if (item instanceof Style) {
      const style = /** @type {any} */ (/** @type {HTMLElement} */ (/** @type {unknown} */ (element)).style);
      for (const [k, v] of Object.entries(item.props)) style[k] = v;
    } else if (isRooter(item)) {
      element.appendChild(item.root);
    } else if (isPlainObject(item)) {
      for (const [k, v] of Object.entries(item)) element.setAttribute(k, v);
    }
  }
  return element;
}

/**
 * Creates an element of any tag and fills it.
 * @param {string} name
 * @param {Item[]} items
 */
export function createElement(name, ...items) {
  return fill(document.createElement(name), items);
}

/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} name
 */
function tag(name) {
  /** @param {Item[]} items @returns {HTMLElementTagNameMap[K]} */
  return (...items) => fill(document.createElement(name), items);
}

/** @param {string} name */
function otherTag(name) {
  /** @param {Item[]} items @returns {HTMLElement} */
  return (...items) => fill(document.createElement(name), items);
}

export const a = tag('a');
export const nav = tag('nav');
export const label = tag('label');
export const small = tag('small');
export const h1 = tag('h1');
export const h2 = tag('h2');
export const h3 = tag('h3');
export const h4 = tag('h4');
export const h5 = tag('h5');
export const h6 = tag('h6');
export const div = tag('div');
export const span = tag('span');
export const button = tag('button');
export const table = tag('table');
export const thead = tag('thead');
export const tbody = tag('tbody');
export const tr = tag('tr');
export const th = tag('th');
export const td = tag('td');
export const input = tag('input');
export const form = tag('form');
export const fieldset = tag('fieldset');
export const strong = tag('strong');
export const img = tag('img');
export const p = tag('p');
export const br = tag('br');
export const style = tag('style');
export const textarea = tag('textarea');
export const select = tag('select');
export const option = tag('option');
export const ul = tag('ul');
export const ol = tag('ol');
export const li = tag('li');
export const dl = tag('dl');
export const dt = tag('dt');
export const dd = tag('dd');
export const address = tag('address');
export const article = tag('article');
export const aside = tag('aside');
export const footer = tag('footer');
export const header = tag('header');
export const hgroup = tag('hgroup');
export const main = tag('main');
export const section = tag('section');
export const blockquote = tag('blockquote');
export const figcaption = tag('figcaption');
export const figure = tag('figure');
export const hr = tag('hr');
export const abbr = tag('abbr');
export const bdi = tag('bdi');
export const bdo = tag('bdo');
export const cite = tag('cite');
export const code = tag('code');
export const data = tag('data');
export const dfn = tag('dfn');
export const em = tag('em');
export const i = tag('i');
export const kbd = tag('kbd');
export const mark = tag('mark');
export const q = tag('q');
export const sub = tag('sub');
export const sup = tag('sup');
export const time = tag('time');
export const tt = otherTag('tt');
export const u = tag('u');
export const audio = tag('audio');
export const video = tag('video');
export const track = tag('track');
export const embed = tag('embed');
export const iframe = tag('iframe');
export const object = tag('object');
export const param = otherTag('param');
export const picture = tag('picture');
export const source = tag('source');
export const canvas = tag('canvas');
export const del = tag('del');
export const ins = tag('ins');
export const caption = tag('caption');
export const col = tag('col');
export const colgroup = tag('colgroup');
export const datalist = tag('datalist');
export const legend = tag('legend');
export const meter = tag('meter');
export const optgroup = tag('optgroup');
export const output = tag('output');
export const progress = tag('progress');
export const dialog = tag('dialog');
export const menu = tag('menu');
export const menuitem = otherTag('menuitem');
export const summary = tag('summary');

/**
 * @param {string} event
 * @param {(e: any) => void} handler
 */
export function listen(event, handler) {
  return new Listener(event, handler);
}

/** @param {Record<string, string>} props */
export function _style(props) {
  return new Style(props);
}

/**
 * Replaces the element's children with the kids: a text as a span holding it, a view as its root, an element
 * as it is.
 * @param {Element} element
 * @param {Array<string | Element | Rooter>} kids
 */
export function children(element, ...kids) {
  while (element.firstChild) element.removeChild(element.firstChild);
  for (const kid of kids) {
    if (typeof kid === 'string') element.appendChild(span(kid));
    else if (isRooter(kid)) element.appendChild(kid.root);
    else element.appendChild(kid);
  }
}

export const dom = Object.freeze({
  Style,
  isRooter,
  isClassNamer,
  fill,
  a, nav, label, small, h1, h2, h3, h4, h5, h6, div, span, button, table, thead, tbody, tr, th, td, input, form,
  fieldset, strong, img, p, br, style, textarea, select, option, ul, ol, li, dl, dt, dd, address, article, aside,
  footer, header, hgroup, main, section, blockquote, figcaption, figure, hr, abbr, bdi, bdo, cite, code, data,
  dfn, em, i, kbd, mark, q, sub, sup, time, tt, u, audio, video, track, embed, iframe, object, param, picture,
  source, canvas, del, ins, caption, col, colgroup, datalist, legend, meter, optgroup, output, progress, dialog,
  menu, menuitem, summary,
  createElement,
  listen,
  _style,
  children,
});
