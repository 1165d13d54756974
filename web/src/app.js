// The app shell: owns the screen, shows the intro or the documentation view, and keeps the screen and the
// location hash in step.
import { a, br, button, children, div, form, h1, input, listen, small, _style } from './dom.js';
import { Looks, Style } from './looks.js';
import { fade, middle } from './frame.js';
import { packState, parseState } from './state.js';
import { links } from './settings.js';
import { Docs } from './docs.js';
import { appThemes, focusRules } from './theme.js';

/** @typedef {import('./state.js').HashItems} HashItems */
/** @typedef {Record<string, string> | Style} LookPart */
/**
 * What the app can show.
 * @typedef {{root: HTMLElement, focus(): void, loadState(state: HashItems): Promise<unknown>, currentState(): HashItems}} View
 */

/** The view until the first state is loaded. */
export class Blank {
  constructor() {
    this.root = document.createElement('div');
  }

  focus() {}

  /** @param {HashItems} _state @returns {Promise<never>} */
  loadState(_state) {
    return Promise.reject(new Error('blank'));
  }

  /** @returns {HashItems} */
  currentState() {
    throw new Error('blank');
  }
}

/** The base URL of the example API on this same server. */
function exampleBaseURL() {
  return `${location.protocol}//${location.host}/1/example/`;
}

/** The start view: asks for an API's base URL. */
export class Intro {
  /** @param {App} app */
  constructor(app) {
    const looks = app.looks;
    const example = exampleBaseURL();
    const field = input(looks.formInput, { type: 'text', placeholder: 'Enter a Dazevo API URL, https://...', 'aria-label': 'API base URL' });
    this.root = middle(
      app,
      div(
        _style({ padding: '2em', maxWidth: '45em', margin: 'auto' }),
        { role: 'main' },
        h1(looks.header, 'Dazevo', small(' – simple http rpc api')),
        form(
          listen('submit', (/** @type {Event} */ e) => {
            e.preventDefault();
            app.loadBaseURL(field.value);
          }),
          field,
          div(
            _style({ textAlign: 'right' }),
            a(
              looks.link,
              { href: '#' + example },
              'Example',
              listen('click', (/** @type {Event} */ e) => {
                e.preventDefault();
                app.loadBaseURL(example).catch((err) => alert('Error loading baseURL: ' + err.message));
              }),
            ),
          ),
          br(),
          div(button(looks.btnPrimary, { type: 'submit' }, 'Show documentation!')),
          br(),
          br(),
          div(a(looks.link, { href: links.dazevo }, "dazevo api's"), ' | ', a(looks.link, { href: links.code }, 'zedorazed code')),
        ),
      ),
    );
  }

  focus() {}

  /** @param {HashItems} _state */
  loadState(_state) {
    return Promise.resolve();
  }

  /** @returns {HashItems} */
  currentState() {
    return [];
  }
}

/**
 * The documentation app: mounts itself on an element and follows the location hash. Its root dispatches
 * "hashhandled" (detail {hash, loaded}) after each hashchange event and "hashsaved" (detail {hash}) after each
 * write of the hash, so that a page or a test can tell what the app did with a change.
 */
export class App {
  /** @param {HTMLElement} mountPoint */
  constructor(mountPoint) {
    this.looks = new Looks(this, 'zedorazed');
    /** @type {Record<string, Style>} */
    this.appLooks = {};
    this.style = {
      comment: this.ensureLooks('comment', { color: '#660066' }),
      formInputError: this.ensureLooks('form-input-error', this.looks.formInput, { borderColor: 'red' }),
    };
    focusRules(this);
    appThemes(this);
    this.root = div({ ui: 'App', class: `zedorazed-${this.looks.uniqueID}` }, _style({ height: '100%' }));
    /**
     * The location hash of the state on screen or being loaded, as the location gives it back. A hashchange
     * to it is the app's own write (or one already followed) and loads nothing.
     */
    this.shownHash = location.hash;
    this.hashChange = () => {
      const loaded = location.hash !== this.shownHash;
      if (loaded) this.loadHash();
      this.root.dispatchEvent(new CustomEvent('hashhandled', { bubbles: true, detail: { hash: location.hash, loaded } }));
    };
    /** @type {View} */
    this.currentUI = new Blank();
    children(mountPoint, this.root);
    window.addEventListener('hashchange', this.hashChange);
    this.loadHash();
  }

  /**
   * Loads the state of the current location hash. A hash that does not decode shows the intro; a load that
   * the user cancels shows the intro and clears the hash, as a cancelled opening from the intro does; other
   * failures are the view's to show. Never fails.
   */
  loadHash() {
    this.shownHash = location.hash;
    /** @type {HashItems} */
    let state;
    try {
      state = parseState(location.hash);
    } catch (err) {
      console.error('bad location hash', location.hash, err);
      return this.openIntro();
    }
    return this.loadState(state).catch(async (err) => {
      if (err !== undefined) return console.error('loading state', state, err);
      await this.openIntro();
      if (this.currentUI instanceof Intro) this.saveState();
    });
  }

  /** @param {HashItems} state */
  loadState(state) {
    if (state.length === 0) return this.openIntro();
    return this.openDocs().loadState(state);
  }

  /** Shows a new intro, unless a later change of the hash puts another view on screen while this one fades out. */
  async openIntro() {
    const intro = new Intro(this);
    this.currentUI = intro;
    await fade(this.root, -0.34);
    if (this.currentUI !== intro) {
      this.root.style.opacity = '';
      return;
    }
    children(this.root, intro);
    await fade(this.root, 0.25);
  }

  /** The documentation view, made current; an existing one is kept with all it holds. */
  openDocs() {
    if (this.currentUI instanceof Docs) return this.currentUI;
    const docs = new Docs(this);
    this.currentUI = docs;
    children(this.root, docs);
    return docs;
  }

  /**
   * Writes the current view's state into the location hash. The hash written is remembered, so that the
   * hashchange event of the write loads nothing while any other change of the hash, however soon after, is
   * followed.
   */
  saveState() {
    location.hash = packState(this.currentUI.currentState());
    this.shownHash = location.hash;
    this.root.dispatchEvent(new CustomEvent('hashsaved', { bubbles: true, detail: { hash: location.hash } }));
  }

  /**
   * Opens an API and shows its root section; on any failure, or a cancel, shows the intro. Never fails.
   * @param {string} baseURL
   */
  async loadBaseURL(baseURL) {
    try {
      const docs = this.openDocs();
      await docs.openBaseURL(baseURL);
      await docs.loadSection(docs.state.vovovovar);
    } catch (err) {
      if (err !== undefined) console.error('opening', baseURL, err);
      await this.openIntro();
    }
    this.saveState();
  }

  /**
   * The look registered under the class name, made from the styles on first use.
   * @param {string} className
   * @param {LookPart[]} styles
   */
  ensureLooks(className, ...styles) {
    return this.registered(false, className, styles);
  }

  /**
   * Like ensureLooks, copying the pseudo rules of the looks among the styles.
   * @param {string} className
   * @param {LookPart[]} styles
   */
  copyLooks(className, ...styles) {
    return this.registered(true, className, styles);
  }

  /** @param {boolean} copy @param {string} className @param {LookPart[]} styles */
  registered(copy, className, styles) {
    const known = this.appLooks[className];
    if (known) return known;
    return (this.appLooks[className] = this.looks.create(copy, className, ...styles));
  }

  focus() {}
}
