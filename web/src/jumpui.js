// "Jump to": a search box over the navigation list, opened with "/" or Ctrl+K (Cmd+K), that lists the
// entries matching what is typed and opens the chosen one.
import { div, input, listen, span, _style } from './dom.js';
import { rank, searchIndex } from './jump.js';

/**
 * @typedef {import('./docs.js').Docs} Docs
 * @typedef {import('./docs.js').NavItem} NavItem
 */

/** Most entries listed at once. */
const shown = 50;

/**
 * Whether a key event is one that opens the search box: Ctrl+K or Cmd+K anywhere, "/" outside fields.
 * @param {KeyboardEvent} e
 */
export function opensJump(e) {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'k' || e.key === 'K')) return true;
  if (e.key !== '/' || e.ctrlKey || e.metaKey || e.altKey) return false;
  const t = /** @type {HTMLElement | null} */ (e.target instanceof HTMLElement ? e.target : null);
  return !(t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName)));
}

export class JumpTo {
  /** @param {Docs} docs */
  constructor(docs) {
    const app = docs.app;
    this.docs = docs;
    /** @type {import('./jump.js').Indexed<NavItem>[] | null} */
    this.index = null;
    this.closing = false;
    /** The view state that the index was made of. @type {object | null} */
    this.indexed = null;
    /** @type {import('./jump.js').Indexed<NavItem>[]} */
    this.results = [];
    this.active = 0;
    /** @type {Element | null} */
    this.returnFocus = null;
    const listID = app.looks.uniqueName('jump-list');
    this.optionLook = app.ensureLooks('jump-option', { padding: '0 .35em', cursor: 'pointer', borderRadius: '.25em' });
    this.optionActiveLook = app.ensureLooks('jump-option-chosen', this.optionLook, { color: '#fff', backgroundColor: '#0069d9' });
    this.kindLook = app.ensureLooks('jump-kind', { fontSize: '.85em', opacity: '.8', marginLeft: '.5em' });
    this.field = input(app.looks.formInput, {
      type: 'search',
      role: 'combobox',
      'aria-label': 'Jump to',
      'aria-autocomplete': 'list',
      'aria-expanded': 'false',
      'aria-controls': listID,
      placeholder: 'Jump to...',
      autocomplete: 'off',
      spellcheck: 'false',
    });
    this.list = div({ role: 'listbox', id: listID, 'aria-label': 'Matches' }, _style({ overflowY: 'auto', maxHeight: '60vh' }));
    /** Says when nothing matches what is typed. */
    this.none = div({ role: 'status' }, _style({ padding: '0 .35em', opacity: '.8' }));
    this.root = div(
      app.ensureLooks('jump-box', {
        position: 'fixed',
        zIndex: '20',
        backgroundColor: '#fff',
        border: '1px solid #ccc',
        borderRadius: '.25em',
        boxShadow: '0 .25em 1em rgba(0, 0, 0, .25)',
        padding: '0 .5em .5em .5em',
      }),
      { role: 'dialog', 'aria-label': 'Jump to' },
      this.field,
      this.list,
      this.none,
      listen('keydown', (/** @type {KeyboardEvent} */ e) => this.key(e)),
      listen('focusout', (/** @type {FocusEvent} */ e) => {
        if (!(e.relatedTarget instanceof Node && this.root.contains(e.relatedTarget))) this.close(false);
      }),
    );
    this.field.addEventListener('input', () => this.search());
  }

  /** Shows the box over the navigation list, with the focus in its field. */
  open() {
    const nav = this.docs.root.querySelector('[role=navigation]');
    const r = nav ? nav.getBoundingClientRect() : { left: 0, top: 0, width: 0 };
    const visible = r.width > 0;
    Object.assign(this.root.style, {
      left: (visible ? r.left : 0) + 'px',
      top: (visible ? r.top : 0) + 'px',
      width: `max(${visible ? r.width : 0}px, 20rem)`,
      maxWidth: '100vw',
    });
    if (!this.root.isConnected) {
      this.returnFocus = document.activeElement;
      this.docs.root.appendChild(this.root);
    }
    this.field.focus();
    this.field.select();
  }

  /**
   * Removes the box; the focus goes back where it was unless an entry was opened.
   * @param {boolean} opened
   */
  close(opened) {
    if (!this.root.isConnected || this.closing) return;
    // Removing the focused field fires its focusout, which must not close the box a second time.
    this.closing = true;
    const back = this.returnFocus;
    this.returnFocus = null;
    this.root.remove();
    this.closing = false;
    if (!opened && back instanceof HTMLElement && back.isConnected) back.focus();
  }

  /** Ranks the entries for the field's text and lists the best. */
  search() {
    const state = this.docs.state;
    if (!this.index || this.indexed !== state) {
      this.index = searchIndex(state.navItems.map((item) => ({ name: item.name, docs: item.docs, item })));
      this.indexed = state;
    }
    this.results = rank(this.index, this.field.value, shown);
    this.active = 0;
    const options = this.results.map((r, i) =>
      div(
        i === 0 ? this.optionActiveLook : this.optionLook,
        { role: 'option', id: this.list.id + '-' + i, 'aria-selected': String(i === 0) },
        r.name,
        span(this.kindLook, r.item.kind),
        listen('mousedown', (/** @type {Event} */ e) => e.preventDefault()),
        listen('click', () => this.choose(i)),
      ),
    );
    this.list.replaceChildren(...options);
    this.none.textContent = options.length === 0 && this.field.value.trim() !== '' ? 'No entry matches "' + this.field.value.trim() + '"' : '';
    this.field.setAttribute('aria-expanded', String(options.length > 0));
    this.mark(0);
  }

  /** @param {number} i */
  mark(i) {
    const options = this.list.children;
    const old = options[this.active];
    if (old) {
      old.setAttribute('class', this.optionLook.className);
      old.setAttribute('aria-selected', 'false');
    }
    this.active = i;
    const now = options[i];
    if (!now) {
      this.field.removeAttribute('aria-activedescendant');
      return;
    }
    now.setAttribute('class', this.optionActiveLook.className);
    now.setAttribute('aria-selected', 'true');
    this.field.setAttribute('aria-activedescendant', now.id);
    now.scrollIntoView({ block: 'nearest' });
  }

  /** @param {KeyboardEvent} e */
  key(e) {
    const n = this.results.length;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      this.close(false);
    } else if (e.key === 'ArrowDown' && n) {
      e.preventDefault();
      this.mark((this.active + 1) % n);
    } else if (e.key === 'ArrowUp' && n) {
      e.preventDefault();
      this.mark((this.active + n - 1) % n);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      if (n) this.choose(this.active);
    }
  }

  /**
   * Opens result i: selects its entry, shows its pane and puts the focus on the entry.
   * @param {number} i
   */
  choose(i) {
    const item = this.results[i]?.item;
    if (!item) return;
    this.close(true);
    item.action();
    item.root.scrollIntoView({ block: 'nearest' });
    item.root.focus();
  }
}
