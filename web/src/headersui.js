// The "Headers" block above the call console: rows of header name and value that every call of the API
// sends, with one-click rows for a bearer token and an API key. Credential values are masked unless shown;
// the rows are kept per base URL in the session's storage, or on this device when the user asks.
import { button, children, createElement, div, h2, input, label, listen, span, _style } from './dom.js';
import { extraHeaders, callHeaders, masked, readHeaders, rowProblem, sessionStore, writeHeaders } from './headers.js';
import { localStore } from './history.js';
import { dark, of, rule } from './theme.js';

/**
 * @typedef {import('./app.js').App} App
 * @typedef {import('./headers.js').HeaderRow} HeaderRow
 */

/** Apps whose looks got the block's dark variant. @type {WeakSet<object>} */
const themed = new WeakSet();

const stores = () => ({ local: localStore(), session: sessionStore() });

export class HeadersBlock {
  /**
   * @param {App} app
   * @param {string} baseURL
   * @param {() => void} changed called after every change of the rows
   */
  constructor(app, baseURL, changed) {
    this.app = app;
    this.baseURL = baseURL;
    this.changed = changed;
    this.set = readHeaders(stores(), baseURL);
    /** Rows whose value the user chose to see. @type {WeakSet<HeaderRow>} */
    this.shown = new WeakSet();
    const looks = app.looks;
    this.rowLook = app.ensureLooks('header-row', { display: 'flex', gap: '.5em', alignItems: 'center', flexWrap: 'wrap' });
    this.problemLook = app.ensureLooks('header-problem', { color: '#c82333', flexBasis: '100%' });
    this.inputLook = app.ensureLooks('header-input', looks.formInput, { display: 'inline-block', margin: '.25em 0' });
    if (!themed.has(app)) {
      themed.add(app);
      rule(app, of(this.inputLook), dark, { borderColor: '#666', backgroundColor: '#25282b', color: '#ddd' });
      rule(app, of(this.problemLook), dark, { color: '#ff8a95' });
    }
    this.list = div();
    this.remember = input({ type: 'checkbox' });
    this.remember.checked = this.set.remember;
    this.remember.addEventListener('change', () => {
      this.set.remember = this.remember.checked;
      this.save();
    });
    const add = (/** @type {string} */ text, /** @type {HeaderRow} */ row, /** @type {'name' | 'value'} */ focus) =>
      button(looks.btnSecondary, { type: 'button' }, text, listen('click', () => this.add({ ...row }, focus)));
    this.count = span();
    // Folded while there are no rows, so that APIs without credentials keep the pane as it was.
    this.root = createElement(
      'details',
      { role: 'group', 'aria-label': 'Headers' },
      createElement('summary', _style({ cursor: 'pointer' }), h2(looks.title, _style({ display: 'inline-block' }), 'Headers', this.count)),
      this.list,
      div(
        _style({ display: 'flex', gap: '.5em', flexWrap: 'wrap', alignItems: 'center', margin: '.25em 0 1em 0' }),
        add('+ Authorization: Bearer', { name: 'Authorization', value: 'Bearer ', secret: true }, 'value'),
        add('+ API key', { name: 'X-API-Key', value: '', secret: true }, 'name'),
        add('+ header', { name: '', value: '', secret: false }, 'name'),
        label(this.remember, ' remember on this device'),
      ),
    );
    this.draw();
    if (this.set.rows.length > 0) this.root.setAttribute('open', '');
  }

  /** Whether every row can be sent. */
  valid() {
    return this.set.rows.every((r) => rowProblem(r) === '');
  }

  /** All headers of a call, and the rows' among them; throws a row's problem. */
  headers() {
    return { all: callHeaders(this.set.rows), extra: extraHeaders(this.set.rows) };
  }

  save() {
    writeHeaders(stores(), this.baseURL, this.set);
    this.changed();
  }

  /**
   * Adds a row and puts the focus into it.
   * @param {HeaderRow} row
   * @param {'name' | 'value'} focus
   */
  add(row, focus) {
    this.set.rows.push(row);
    this.draw();
    this.save();
    const fields = this.list.lastElementChild?.querySelectorAll('input');
    const field = fields?.[focus === 'name' ? 0 : 1];
    if (field) {
      field.focus();
      if (focus === 'name') field.select();
      else field.setSelectionRange(field.value.length, field.value.length);
    }
  }

  /** Draws the rows. */
  draw() {
    children(this.list, ...this.set.rows.map((row) => this.rowElement(row)));
    this.count.textContent = this.set.rows.length ? ' (' + this.set.rows.length + ')' : '';
  }

  /** @param {HeaderRow} row */
  rowElement(row) {
    const looks = this.app.looks;
    const name = input(this.inputLook, { type: 'text', 'aria-label': 'header name', placeholder: 'Name', autocomplete: 'off', spellcheck: 'false' }, _style({ width: '14em' }));
    const value = input(this.inputLook, { 'aria-label': 'header value', placeholder: 'Value', autocomplete: 'off', spellcheck: 'false' }, _style({ flex: '1', minWidth: '10em', width: 'auto' }));
    name.value = row.name;
    value.value = row.value;
    const toggle = button(looks.btnSecondary, { type: 'button' }, listen('click', () => {
      if (this.shown.has(row)) this.shown.delete(row);
      else this.shown.add(row);
      look();
    }));
    const problem = span(this.problemLook, { 'aria-live': 'polite' });
    const look = () => {
      const hide = masked(row) && !this.shown.has(row);
      value.type = hide ? 'password' : 'text';
      toggle.hidden = !masked(row);
      toggle.textContent = hide ? 'show' : 'hide';
      toggle.setAttribute('aria-label', (hide ? 'show ' : 'hide ') + (row.name || 'value'));
      toggle.setAttribute('aria-pressed', String(!hide));
      const p = rowProblem(row);
      problem.textContent = p;
      name.setAttribute('class', (p ? this.app.style.formInputError : this.inputLook).className);
      if (p) name.setAttribute('aria-invalid', 'true');
      else name.removeAttribute('aria-invalid');
    };
    name.addEventListener('input', () => {
      row.name = name.value;
      look();
      this.save();
    });
    value.addEventListener('input', () => {
      row.value = value.value;
      this.save();
    });
    const remove = button(looks.btnDanger, { type: 'button', 'aria-label': 'remove header' }, '×', listen('click', () => {
      this.set.rows = this.set.rows.filter((r) => r !== row);
      this.draw();
      this.save();
    }));
    look();
    return div(this.rowLook, name, value, toggle, remove, problem);
  }
}
