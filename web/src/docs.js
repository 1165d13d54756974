// The documentation view: opens a dazevo API by its base URL, checks its
// descriptor and documentation, and shows a navigation list of sections,
// types and functions next to a content pane for the selected entry.
import { a, br, button, div, h1, h2, listen, _style } from './dom.js';
import { box, load0, middle, reveal, Split } from './frame.js';
import { parseJSON, parseSection, supportedDazevoVersion } from './checker.js';
import { TypeJS, VarJS, lowerName, tabSize } from './generators.js';
import { CallConsole } from './console.js';
import { copyTextLook } from './copyui.js';
import { links } from './settings.js';
import { navKey, pageKey } from './keys.js';
import { JumpTo, opensJump } from './jumpui.js';
import { docsThemes } from './theme.js';

/** Apps whose looks got the documentation view's variants. @type {WeakSet<object>} */
const themed = new WeakSet();

/**
 * @typedef {import('./state.js').HashItems} HashItems
 * @typedef {import('./app.js').App} App
 * @typedef {import('./verifier.js').NamedType} NamedType
 * @typedef {import('./verifier.js').TypeMap} TypeMap
 * @typedef {import('./looks.js').Style} Look
 * @typedef {{Name: string, Typewords: string[]}} Arg
 * @typedef {{Name: string, Docs: string, Params: Arg[], Returns: Arg[]}} FunctionDoc
 * @typedef {{Name: string, Docs: string, Functions: FunctionDoc[], Sections: Section[], Structs: NamedType[], Ints: NamedType[], Strings: NamedType[]}} Section
 * @typedef {'section' | 'type' | 'function'} NavKind
 * @typedef {{
 *   baseURL: string,
 *   dazevoJSON: any,
 *   vovovovar: Section,
 *   selectedNav: NavItem,
 *   sections: Map<string, {nav: NavItem, section: Section}>,
 *   types: Map<string, {nav: NavItem, type: NamedType}>,
 *   functions: Map<string, {nav: NavItem, fn: FunctionDoc}>,
 *   navItems: NavItem[],
 *   typenameMap: TypeMap,
 * }} DocsState
 */

/** @param {any} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/**
 * The plain and active looks of a navigation entry kind, made once per app.
 * @param {App} app
 * @param {NavKind} kind
 */
function navLooks(app, kind) {
  const name = 'nav-' + kind;
  const fresh = !app.appLooks[name];
  /** @type {Record<NavKind, Record<string, string>>} */
  const props = {
    section: { cursor: 'pointer', padding: '0 .35em', fontWeight: 'bold', borderRadius: '.25em' },
    type: { cursor: 'pointer', padding: '0 .35em', backgroundColor: 'rgb(232, 235, 232)' },
    function: { cursor: 'pointer', padding: '0 .35em', borderRadius: '.25em' },
  };
  const plain = app.ensureLooks(name, props[kind]);
  if (fresh) plain.pseudo(':hover', { backgroundColor: '#eee' });
  const activeName = name + '-active';
  const freshActive = !app.appLooks[activeName];
  const active = app.copyLooks(activeName, plain, { color: '#fff', backgroundColor: '#007bff' });
  if (freshActive) active.pseudo(':hover', { backgroundColor: '#0069d9' });
  return { plain, active };
}

/** An entry of the navigation list. */
export class NavItem {
  /**
   * @param {App} app
   * @param {NavKind} kind
   * @param {string} name
   * @param {() => void} action run on click
   */
  constructor(app, kind, name, action) {
    this.kind = kind;
    this.name = name;
    this.looks = navLooks(app, kind);
    this.action = action;
    /** The entry's docs, for jump-to. */
    this.docs = '';
    this.root = div(
      this.looks.plain,
      { role: 'link', tabindex: '-1' },
      name,
      listen('click', (/** @type {Event} */ e) => {
        e.preventDefault();
        action();
      }),
    );
  }

  select() {
    this.root.setAttribute('class', this.looks.active.className);
    this.root.setAttribute('aria-current', 'page');
  }

  deselect() {
    this.root.setAttribute('class', this.looks.plain.className);
    this.root.removeAttribute('aria-current');
  }

  /** The entry's word in the hash state, such as "f=echo". */
  currentState() {
    return this.kind[0] + '=' + this.name;
  }
}

export class Docs {
  /** @param {App} app */
  constructor(app) {
    this.app = app;
    this.root = box(app, { ui: 'Docs' });
    this.content = box(
      app,
      _style({ width: '100%' }),
      { role: 'main', tabindex: '0' },
      listen('keydown', (/** @type {KeyboardEvent} */ e) => {
        if (e.target === this.content && pageKey(this.content, e)) e.preventDefault();
      }),
    );
    /** The navigation entry that Tab reaches. @type {NavItem | undefined} */
    this.tabStop = undefined;
    this.looksTranscript = app.ensureLooks('transcript', {
      whiteSpace: 'pre-wrap',
      backgroundColor: '#f8f8f8',
      padding: '1rem',
      borderRadius: '0.25rem',
      marginRight: '1rem',
    });
    this.looksDuration = app.ensureLooks('duration', app.looks.title, { fontWeight: 'normal' });
    this.looksSubtitle = app.ensureLooks('subtitle', {
      fontWeight: 'bold',
      padding: '0.25em 0',
      marginTop: '1.5ex',
      marginBottom: '0.5ex',
    });
    this.looksExample = app.ensureLooks('example-js', this.looksTranscript, {
      fontFamily: 'Consolas, "Liberation Mono", Menlo, Courier, monospace',
      tabSize: String(tabSize),
      MozTabSize: String(tabSize),
    });
    /** The opened API; absent until the first opening succeeds. @type {DocsState} */
    this.state = /** @type {any} */ (undefined);
    /** The search box over the navigation list, made when first opened. @type {JumpTo | null} */
    this.jump = null;
    document.addEventListener('keydown', (e) => {
      if (app.currentUI !== this || !this.state) return;
      if (e.key === 'Escape' && this.root.hasAttribute('data-drawer')) this.drawer(false);
      if (!opensJump(e)) return;
      e.preventDefault();
      (this.jump ??= new JumpTo(this)).open();
    });
  }

  focus() {}

  /**
   * Opens an API and shows it. Fails, without an error value, when the user
   * cancels the loading box.
   * @param {string} baseURL
   */
  openBaseURL(baseURL) {
    const action = 'Opening dazevo API baseURL "' + baseURL + '"';
    return load0(this.app, this.root, action, (aborter) => this.open(baseURL, aborter));
  }

  /**
   * @param {string} baseURL
   * @param {import('./frame.js').Aborter} aborter
   * @returns {Promise<HTMLElement[]>}
   */
  async open(baseURL, aborter) {
    if (baseURL === '') throw new Error('Empty dazevo API baseURL, please fill in a URL.');
    if (!baseURL.startsWith('http://') && !baseURL.startsWith('https://'))
      throw new Error('baseURL must start with https:// or http://.');
    if (!baseURL.endsWith('/')) baseURL += '/';
    if (location.protocol === 'https:' && baseURL.startsWith('http:')) {
      // A secure page cannot fetch from plain http: let the plain-http landing page take over.
      location.href = 'http://' + location.hostname + '/#' + baseURL;
      return new Promise(() => {});
    }
    const dazevoJSON = parseJSON(await fetchJSON(aborter, baseURL + 'dazevo.json'));
    if (dazevoJSON.dazevoVersion !== supportedDazevoVersion)
      throw new Error('unsupported dazevoVersion ' + dazevoJSON.dazevoVersion + ', expecting ' + supportedDazevoVersion);
    const answer = await fetchJSON(aborter, baseURL + '_docs');
    const record = answer !== null && typeof answer === 'object' ? answer : {};
    if (record.error) {
      const e = record.error;
      throw new Error(e !== null && typeof e === 'object' && typeof e.message === 'string' ? e.message : JSON.stringify(e));
    }
    /** @type {Section} */
    const vovovovar = parseSection(record.result);

    /** @type {TypeMap} */
    const typenameMap = new Map();
    const addTypes = (/** @type {Section} */ s) => {
      for (const t of [...s.Structs, ...s.Strings, ...s.Ints]) typenameMap.set(t.Name, t);
      s.Sections.forEach(addTypes);
    };
    addTypes(vovovovar);

    /** @type {DocsState} */
    const state = {
      baseURL,
      dazevoJSON,
      vovovovar,
      selectedNav: /** @type {any} */ (undefined),
      sections: new Map(),
      types: new Map(),
      functions: new Map(),
      navItems: [],
      typenameMap,
    };
    const nav = this.makeNav(vovovovar, state);
    state.selectedNav = state.navItems[0];
    this.tabStop = undefined;
    this.setTabStop(state.navItems[0]);
    const layout = this.layout(state, nav);
    this.state = state;
    return [layout];
  }

  /**
   * The navigation block of a section and its subsections; fills the name
   * maps and the entry list of the state.
   * @param {Section} section
   * @param {DocsState} state
   * @returns {HTMLElement}
   */
  makeNav(section, state) {
    const app = this.app;
    const item = new NavItem(app, 'section', section.Name, () => {
      this.select(item, true);
      this.show(() => this.loadSection(section));
    });
    item.docs = section.Docs;
    state.navItems.push(item);
    /** @type {NavItem[]} */
    const entries = [item];
    for (const t of [...section.Structs, ...section.Strings, ...section.Ints]) {
      const ti = new NavItem(app, 'type', t.Name, () => {
        this.select(ti, true);
        this.show(() => this.loadType(t));
      });
      ti.docs = t.Docs;
      state.types.set(t.Name, { nav: ti, type: t });
      state.navItems.push(ti);
      entries.push(ti);
    }
    for (const fn of section.Functions) {
      const fi = new NavItem(app, 'function', fn.Name, () => {
        this.select(fi, true);
        this.show(() => this.loadFunction(fn));
      });
      fi.docs = fn.Docs;
      state.functions.set(fn.Name, { nav: fi, fn });
      state.navItems.push(fi);
      entries.push(fi);
    }
    const subsections = section.Sections.map((s) => this.makeNav(s, state));
    state.sections.set(section.Name, { nav: item, section });
    return div(app.looks.boxPadding, ...entries, ...subsections);
  }

  /**
   * @param {DocsState} state
   * @param {HTMLElement} nav
   */
  layout(state, nav) {
    const app = this.app;
    const looks = app.looks;
    const version = String(state.dazevoJSON.version);
    const navID = app.looks.uniqueName('navigation');
    const titleBar = div(
      looks.boxPadding,
      { role: 'banner' },
      _style({ borderBottom: '1px solid #ccc', textAlign: 'center' }),
      a(
        looks.link,
        { href: '/' },
        _style({ float: 'left', textDecoration: 'none' }),
        '←',
        listen('click', (/** @type {Event} */ e) => {
          e.preventDefault();
          location.href = '/';
        }),
      ),
      button(
        app.ensureLooks('drawer-button', looks.btnSecondary, { display: 'none', float: 'left', marginLeft: '.5em' }),
        { type: 'button', 'aria-label': 'Navigation', 'aria-expanded': 'false', 'aria-controls': navID },
        '☰',
        listen('click', () => this.drawer(this.root.getAttribute('data-drawer') !== 'open')),
      ),
      h1(looks.title, _style({ marginBottom: '0' }), state.baseURL + ' - ' + version),
    );
    const formatSite = new URL(links.format, location.href);
    const navBox = box(
      app,
      _style({ minWidth: '10rem' }),
      { role: 'navigation', 'aria-label': 'Navigation', id: navID },
      listen('keydown', (/** @type {KeyboardEvent} */ e) => navKey(this, state, e)),
      nav,
      div(
        _style({ padding: '2em .5em .5em .5em', fontSize: '.9em' }),
        div(a(looks.link, { href: formatSite.href }, formatSite.hostname)),
        div(a(looks.link, { href: links.code }, 'zedorazed code')),
        div(version),
      ),
    );
    const split = new Split(app, navBox, this.content);
    // The navigation keeps its width: a wide answer scrolls inside the content pane instead of squeezing it.
    const navPane = /** @type {HTMLElement} */ (split.root.firstElementChild);
    navPane.style.flexShrink = '0';
    /** @type {HTMLElement} */ (split.root.lastElementChild).style.minWidth = '0';
    if (!themed.has(app)) {
      themed.add(app);
      docsThemes(app, {
        transcript: this.looksTranscript,
        code: [this.looksExample, copyTextLook(app, this)],
        border: app.appLooks['split-border'],
        nav: { section: navLooks(app, 'section'), type: navLooks(app, 'type'), function: navLooks(app, 'function') },
        drawerButton: app.appLooks['drawer-button'],
        half: app.ensureLooks('console-half', {}),
      });
    }
    return box(app, titleBar, box(app, split));
  }

  /**
   * Opens or closes the navigation drawer of narrow screens.
   * @param {boolean} open
   */
  drawer(open) {
    if (open) this.root.setAttribute('data-drawer', 'open');
    else this.root.removeAttribute('data-drawer');
    this.root.querySelector('[aria-controls][aria-expanded]')?.setAttribute('aria-expanded', String(open));
    if (open) this.tabStop?.root.focus();
  }

  /**
   * Shows a pane for a navigation click; a pane that cannot be built leaves
   * the content pane as it was.
   * @param {() => Promise<void>} load
   */
  show(load) {
    try {
      load().catch((err) => console.error(err));
    } catch (err) {
      console.error('showing pane', err);
    }
  }

  /**
   * Marks the entry selected, unmarking the previous one.
   * @param {NavItem} navItem
   * @param {boolean} saveState whether to write the hash
   */
  select(navItem, saveState) {
    if (this.state.selectedNav) this.state.selectedNav.deselect();
    navItem.select();
    this.setTabStop(navItem);
    if (this.root.hasAttribute('data-drawer')) this.drawer(false);
    this.state.selectedNav = navItem;
    if (saveState) this.app.saveState();
  }

  /**
   * Makes the entry the one navigation entry that Tab reaches.
   * @param {NavItem} navItem
   */
  setTabStop(navItem) {
    if (this.tabStop) this.tabStop.root.tabIndex = -1;
    navItem.root.tabIndex = 0;
    this.tabStop = navItem;
  }

  /** @returns {HashItems} */
  currentState() {
    if (!this.state) throw new Error('Docs not yet initialized');
    return [this.state.baseURL, this.state.selectedNav.currentState()];
  }

  /**
   * Shows a hash state. Failures are shown in the content pane (before an
   * API is open, in the view itself). A cancel of the loading box is passed
   * on, without an error value, so that the app can return to the intro.
   * @param {HashItems} state
   */
  async loadState(state) {
    try {
      const [first, second] = state;
      if (typeof first !== 'string') throw new Error('Docs: bad state, expected string token');
      if (!this.state || this.state.baseURL !== first) await this.openBaseURL(first);
      if (typeof second === 'string' && /^[stf]=/.test(second)) {
        const name = second.slice(2);
        if (second[0] === 's') await this.openSection(name);
        else if (second[0] === 't') await this.openType(name);
        else await this.openFunction(name);
        return;
      }
      const shown = this.loadSection(this.state.vovovovar);
      this.select(this.state.navItems[0], true);
      await shown;
    } catch (err) {
      if (err === undefined) throw err;
      await reveal(this.state ? this.content : this.root, middle(this.app, 'error: ' + messageOf(err)));
    }
  }

  /** @param {string} name */
  openSection(name) {
    const e = this.state.sections.get(name);
    if (!e) throw new Error('cannot find section "' + name + '"');
    const shown = this.loadSection(e.section);
    this.select(e.nav, false);
    return shown;
  }

  /** @param {string} name */
  openType(name) {
    const e = this.state.types.get(name);
    if (!e) throw new Error('cannot find type "' + name + '"');
    const shown = this.loadType(e.type);
    this.select(e.nav, false);
    return shown;
  }

  /** @param {string} name */
  openFunction(name) {
    const e = this.state.functions.get(name);
    if (!e) throw new Error('cannot find function "' + name + '"');
    const shown = this.loadFunction(e.fn);
    this.select(e.nav, false);
    return shown;
  }

  /**
   * Opens an entry from a link in a pane, then saves the state.
   * @param {() => Promise<void>} open
   */
  follow(open) {
    try {
      const shown = open();
      this.app.saveState();
      shown.catch((err) => console.error(err));
    } catch (err) {
      console.error('following link', err);
    }
  }

  /**
   * A pane for the content area: a column whose growing block holds the kids.
   * @param {Array<string | Element>} kids
   */
  pane(...kids) {
    return box(this.app, div(_style({ flexGrow: '1', padding: '0 2rem 2rem 2rem' }), ...kids));
  }

  /** @param {Section} section */
  loadSection(section) {
    const looks = this.app.looks;
    return reveal(
      this.content,
      this.pane(h1(looks.header, section.Name), div(looks.textWrap, _style({ maxWidth: '45rem' }), section.Docs)),
    );
  }

  /**
   * The functions and structs that use a type, in tree order.
   * @param {string} name
   */
  uses(name) {
    /** @type {FunctionDoc[]} */
    const params = [];
    /** @type {FunctionDoc[]} */
    const returns = [];
    /** @type {NamedType[]} */
    const structs = [];
    const mentions = (/** @type {Arg[]} */ args) => args.some((x) => x.Typewords.includes(name));
    const walk = (/** @type {Section} */ s) => {
      for (const fn of s.Functions) {
        if (mentions(fn.Params)) params.push(fn);
        if (mentions(fn.Returns)) returns.push(fn);
      }
      for (const t of s.Structs) if (mentions(t.Fields || [])) structs.push(t);
      s.Sections.forEach(walk);
    };
    walk(this.state.vovovovar);
    return { params, returns, structs };
  }

  /** @param {NamedType} record */
  loadType(record) {
    const looks = this.app.looks;
    const example = div(this.looksExample, TypeJS(this.app, this.state.typenameMap, lowerName(record.Name), record));
    const { params, returns, structs } = this.uses(record.Name);
    /**
     * @param {string} title
     * @param {Array<{Name: string}>} list
     * @param {(name: string) => Promise<void>} open
     */
    const useList = (title, list, open) =>
      div(
        _style({ display: 'inline-block', verticalAlign: 'top', marginRight: '2rem' }),
        h2(this.looksSubtitle, title),
        ...list.map((x) =>
          div(
            a(
              looks.link,
              { href: '#' },
              x.Name,
              listen('click', (/** @type {Event} */ e) => {
                e.preventDefault();
                this.follow(() => open(x.Name));
              }),
            ),
          ),
        ),
      );
    /** @type {HTMLElement[]} */
    const lists = [];
    if (params.length) lists.push(useList('Parameter for...', params, (n) => this.openFunction(n)));
    if (returns.length) lists.push(useList('Returned by...', returns, (n) => this.openFunction(n)));
    if (structs.length) lists.push(useList('Used in type...', structs, (n) => this.openType(n)));
    return reveal(
      this.content,
      this.pane(
        h1(looks.header, record.Name),
        div(looks.textWrap, _style({ marginBottom: '2rem', maxWidth: '45rem' }), record.Docs),
        h1(looks.title, 'Example JavaScript'),
        example,
        br(),
        ...lists,
      ),
    );
  }

  /**
   * A typeword list with named types linked and "nullable" spelled out.
   * @param {readonly string[]} typewords
   * @returns {Array<string | HTMLElement>}
   */
  linkedType(typewords) {
    const looks = this.app.looks;
    return typewords.map((w) => {
      if (this.state.types.has(w)) {
        return a(
          looks.link,
          { href: '#' },
          w,
          listen('click', (/** @type {Event} */ e) => {
            e.preventDefault();
            this.follow(() => this.openType(w));
          }),
        );
      }
      return w === 'nullable' ? 'null or ' : w;
    });
  }

  /**
   * A function's synopsis: name(params): (results), typewords linked.
   * @param {FunctionDoc} fn
   */
  synopsis(fn) {
    /** @param {Arg[]} args */
    const list = (args) => {
      /** @type {Array<string | HTMLElement>} */
      const r = [];
      args.forEach((x, i) => {
        if (i > 0) r.push(', ');
        if (x.Name !== '') r.push(x.Name + ' ');
        r.push(...this.linkedType(x.Typewords));
      });
      return r;
    };
    /** @type {Array<string | HTMLElement>} */
    const r = [fn.Name, '(', ...list(fn.Params), ')'];
    if (fn.Returns.length > 0) {
      const several = fn.Returns.length > 1;
      r.push(': ', several ? '(' : '', ...list(fn.Returns), several ? ')' : '');
    }
    return r;
  }

  /** @param {FunctionDoc} fn */
  loadFunction(fn) {
    const app = this.app;
    const looks = app.looks;
    const callConsole = new CallConsole(this, fn);
    const names = fn.Params.map((p) => p.Name).join(', ');
    const example = div(
      this.looksExample,
      ...fn.Params.map((p) => VarJS(app, this.state.typenameMap, p.Name, p.Typewords)),
      this.state.dazevoJSON.id + '.' + fn.Name + '(' + names + ')\n' +
        '.then(function(result) {\n' +
        '\tconsole.log("success", result);\n' +
        '}, function(err) {\n' +
        '\tconsole.log("error", err);\n' +
        '\talert(err.message);\n' +
        '});\n',
    );
    return reveal(
      this.content,
      this.pane(
        h1(looks.header, ...this.synopsis(fn)),
        div(looks.textWrap, _style({ maxWidth: '45rem' }), fn.Docs),
        br(),
        callConsole.headers.root,
        callConsole.form,
        br(),
        callConsole.blocks,
        callConsole.history.root,
        br(),
        div(h2(looks.title, 'Example JavaScript'), example),
        br(),
        callConsole.copyAs.root,
      ),
    );
  }
}

/**
 * Fetches a JSON document with a cancellation handle that the loading box's
 * cancel button reaches.
 * @param {import('./frame.js').Aborter} aborter
 * @param {string} url
 */
async function fetchJSON(aborter, url) {
  const ctl = new AbortController();
  aborter.abort = () => ctl.abort();
  /** @type {Response} */
  let resp;
  try {
    resp = await fetch(url, { signal: ctl.signal });
  } catch (err) {
    throw new Error(
      'Error fetching "' +
        url +
        '": ' +
        messageOf(err) +
        '\n\nCommon causes: no network connectivity, bad URL, server not running, or no CORS configured at URL.',
    );
  }
  if (resp.status < 200 || resp.status > 299) throw new Error('Error fetching "' + url + '": HTTP\t status ' + resp.status);
  return JSON.parse(await resp.text());
}
