// Screen mechanics shared by the views: fades, the full-height box, the centred box, side-by-side panes and
// the loading box with its spinner, "retry" and "cancel".
import { br, button, children, div, fill, listen, span, _style } from './dom.js';

/** @typedef {import('./dom.js').Item} Item */
/** @typedef {import('./dom.js').Rooter} Rooter */
/** @typedef {import('./looks.js').Looks} Looks */
/** @typedef {import('./looks.js').Style} Look */
/**
 * What the frame needs of the app.
 * @typedef {{looks: Looks, ensureLooks: (className: string, ...styles: Array<Record<string, string> | Look>) => Look}} FrameApp
 */

/** Fades tick at this interval, in milliseconds. */
const tick = 16;

/** @param {number} ms @returns {Promise<void>} */
export function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** @param {HTMLElement} element */
function opacityOf(element) {
  const o = parseFloat(element.style.opacity);
  return Number.isNaN(o) ? 1 : Math.min(1, Math.max(0, o));
}

/**
 * Changes the element's inline opacity by step every tick until it reaches 0 or 1.
 * @param {HTMLElement} element
 * @param {number} step
 * @returns {Promise<void>}
 */
export function fade(element, step) {
  return new Promise((resolve) => {
    let opacity = opacityOf(element);
    const timer = setInterval(() => {
      opacity += step;
      element.style.opacity = String(opacity);
      if (opacity <= 0 || opacity >= 1) {
        clearInterval(timer);
        resolve();
      }
    }, tick);
  });
}

/**
 * A full-height column box holding the items.
 * @param {FrameApp} app
 * @param {Item[]} items
 */
export function box(app, ...items) {
  return fill(div({ ui: 'box' }, app.looks.box), [...items, _style({ height: '100%' })]);
}

/**
 * A box that centres the kids horizontally and vertically.
 * @param {FrameApp} app
 * @param {Item[]} kids
 */
export function middle(app, ...kids) {
  return div(
    app.ensureLooks('middle-box', { display: 'flex', height: '100%', textAlign: 'center' }),
    fill(div(app.ensureLooks('middle', { flexGrow: '1', alignSelf: 'center' })), kids),
  );
}

/** Panes side by side, separated by thin borders; the last pane takes the remaining width. */
export class Split {
  /**
   * @param {FrameApp} app
   * @param {Array<Element | Rooter>} elements
   */
  constructor(app, ...elements) {
    if (elements.length === 0) throw new Error('Split needs at least one element');
    const kidLook = app.ensureLooks('split-kid', { display: 'flex', height: '100%', overflowY: 'auto' });
    const borderLook = app.ensureLooks('split-border', { height: '100%', width: '1px', backgroundColor: '#ddd' });
    /** @type {HTMLElement[]} */
    const panes = [];
    elements.forEach((e, i) => {
      if (i > 0) panes.push(div(borderLook));
      panes.push(div(kidLook, e));
    });
    fill(panes[panes.length - 1], [_style({ flexGrow: '1' })]);
    this.root = div(
      { ui: 'Split' },
      app.ensureLooks('split', { display: 'flex', height: '100%', flexGrow: '1', flexDirection: 'row' }),
      ...panes,
    );
  }
}

/**
 * Fades the container out, replaces its children with the kids and fades it in.
 * @param {HTMLElement} container
 * @param {Array<string | Element | Rooter>} kids
 * @returns {Promise<void>}
 */
export async function reveal(container, ...kids) {
  await fade(container, -0.34);
  children(container, ...kids);
  await fade(container, 0.25);
}

/**
 * @typedef {{abort: () => void}} Aborter
 * @typedef {(aborter: Aborter, previousError: any) => Promise<Array<Element | Rooter>>} Loader
 */

/** The loading indicator stays up at least this long once shown, in milliseconds. */
const minShown = 250;

/** @param {any} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/**
 * Runs the loader and shows its result in the container. A load that takes more than about a quarter second
 * fades the container out and shows the action with a spinner and "cancel" (which calls the aborter that the
 * loader may set); a failure shows its message with "retry" and "cancel". Rejects, without an error value,
 * only when the user cancels after a failure.
 * @param {FrameApp} app
 * @param {HTMLElement} container
 * @param {string} action
 * @param {Loader} loader
 * @returns {Promise<Array<Element | Rooter>>}
 */
export async function load0(app, container, action, loader) {
  /** @type {any} */
  let previousError;
  for (;;) {
    /** @type {Aborter} */
    const aborter = { abort() {} };
    let shownAt = -1;
    let opacity = opacityOf(container);
    const timer = setInterval(() => {
      if (opacity > 0) {
        opacity = Math.max(0, Math.round((opacity - (opacity > 0.5 ? 0.1 : 0.05)) * 100) / 100);
        container.style.opacity = String(opacity);
        return;
      }
      clearInterval(timer);
      shownAt = performance.now();
      container.style.opacity = '1';
      children(
        container,
        middle(
          app,
          action + '...',
          span(app.looks.spin),
          br(),
          button(app.looks.btnSecondary, 'cancel', listen('click', () => aborter.abort())),
        ),
      );
    }, tick);

    /** @type {Array<Element | Rooter>} */
    let result;
    try {
      result = await loader(aborter, previousError);
    } catch (err) {
      previousError = err;
      clearInterval(timer);
      container.style.opacity = '1';
      const retry = await new Promise((resolve) => {
        reveal(
          container,
          middle(
            app,
            div(_style({ whiteSpace: 'pre-wrap' }), action + ': ' + messageOf(err)),
            br(),
            button(app.looks.btnPrimary, 'retry', listen('click', () => resolve(true))),
            ' ',
            button(app.looks.btnSecondary, 'cancel', listen('click', () => resolve(false))),
          ),
        );
      });
      if (retry) continue;
      return Promise.reject();
    }
    clearInterval(timer);
    if (shownAt >= 0) await delay(shownAt + minShown - performance.now());
    await fade(container, -0.34);
    children(container, ...result);
    fade(container, 0.25);
    return result;
  }
}
