// A first documentation view: it opens an API's descriptor and shows it, so that the app shell's flows
// (intro, hash state, loading box) work end to end. The full view replaces it.
import { createElement, div, h1 } from './dom.js';
import { box, load0 } from './frame.js';

/** @typedef {import('./state.js').HashItems} HashItems */
/** @typedef {{Name: string}} Section */

export class Docs {
  /** @param {import('./app.js').App} app */
  constructor(app) {
    this.app = app;
    this.root = box(app);
    this.baseURL = '';
    /** @type {{descriptor: any, vovovovar: Section}} */
    this.state = { descriptor: null, vovovovar: { Name: '' } };
    this.entry = '';
  }

  focus() {}

  /**
   * Fetches the API's descriptor and shows it; resolves at once when that API is already open.
   * @param {string} baseURL
   */
  async openBaseURL(baseURL) {
    if (!baseURL.endsWith('/')) baseURL += '/';
    if (baseURL === this.baseURL) return;
    await load0(this.app, this.root, 'loading ' + baseURL, async (aborter) => {
      const ctl = new AbortController();
      aborter.abort = () => ctl.abort();
      const resp = await fetch(baseURL + 'dazevo.json', { signal: ctl.signal });
      if (!resp.ok) throw new Error(`fetching dazevo.json: ${resp.status} ${resp.statusText}`);
      const descriptor = await resp.json();
      if (descriptor.dazevoVersion !== 1) throw new Error(`unsupported dazevo version ${descriptor.dazevoVersion}`);
      this.baseURL = baseURL;
      this.state = { descriptor, vovovovar: { Name: String(descriptor.title) } };
      return [this.page()];
    });
  }

  page() {
    return div({ ui: 'Docs' }, this.app.looks.boxPadding, h1(this.app.looks.header, String(this.state.descriptor.title)), createElement('pre', JSON.stringify(this.state.descriptor, null, 2)));
  }

  /** @param {Section} section */
  loadSection(section) {
    this.entry = 's=' + section.Name;
  }

  /** @param {HashItems} state */
  async loadState(state) {
    const [baseURL, entry] = state;
    if (typeof baseURL !== 'string') throw new Error('no base URL in the location hash');
    await this.openBaseURL(baseURL);
    this.entry = typeof entry === 'string' ? entry : 's=' + this.state.vovovovar.Name;
  }

  /** @returns {HashItems} */
  currentState() {
    return [this.baseURL, this.entry];
  }
}
