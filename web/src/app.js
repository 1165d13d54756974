// The app shell: owns the screen, shows the intro or the documentation view, and keeps the screen and the
// location hash in step.
import { a, br, button, children, div, form, h1, input, listen, small, _style } from './dom.js';
import { Looks, Style } from './looks.js';
import { middle, reveal } from './frame.js';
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

/** The documentation app: mounts itself on an element and follows the location hash. */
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
    this.hashChange = () => {
      this.loadHash();
    };
    /** @type {View} */
    this.currentUI = new Blank();
    children(mountPoint, this.root);
    /** Whether the first state has loaded; the app follows hash changes only from then on. */
    this.started = false;
    /** saveState calls whose listener re-attachment is still due. */
    this.savesPending = 0;
    this.loadHash().then(() => {
      this.started = true;
      // A hash written during the first load is followed by its own re-attachment, after its hashchange.
      if (this.savesPending === 0) window.addEventListener('hashchange', this.hashChange);
    });
  }

  /**
   * Loads the state of the current location hash. A hash that does not decode shows the intro; a load that
   * the user cancels shows the intro and clears the hash, as a cancelled opening from the intro does; other
   * failures are the view's to show. Never fails.
   */
  loadHash() {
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
      this.saveState();
    });
  }

  /** @param {HashItems} state */
  loadState(state) {
    if (state.length === 0) return this.openIntro();
    return this.openDocs().loadState(state);
  }

  openIntro() {
    const intro = new Intro(this);
    this.currentUI = intro;
    return reveal(this.root, intro);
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
   * Writes the current view's state into the location hash without loading it again: the listener is detached
   * around the write and attached again from a zero-delay timer, after the write's hashchange event.
   */
  saveState() {
    const state = this.currentUI.currentState();
    window.removeEventListener('hashchange', this.hashChange);
    location.hash = packState(state);
    this.savesPending++;
    setTimeout(() => {
      this.savesPending--;
      if (this.savesPending === 0 && this.started) window.addEventListener('hashchange', this.hashChange);
    }, 0);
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
