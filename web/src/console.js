// The call console of a function pane: one verified field per parameter, the
// request that a call would send, call and cancel buttons, the duration while
// a call runs and the verified answer.
import { button, children, createElement, div, form, h2, input, label, listen, span, strong, textarea, _style } from './dom.js';
import { ParamJSON } from './generators.js';
import { typeKind, verifyArg } from './verifier.js';
import { dark, of, rule } from './theme.js';
import { CopyBlock, copyTextLook } from './copyui.js';
import { HistoryBlock } from './historyui.js';
import { HeadersBlock } from './headersui.js';
import { callHeaders } from './headers.js';

/**
 * @typedef {import('./docs.js').Docs} Docs
 * @typedef {import('./docs.js').FunctionDoc} FunctionDoc
 */

/** @param {any} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

/** Apps whose enumeration choices got their hover rules. @type {WeakSet<object>} */
const choiceThemed = new WeakSet();

/** Looks whose buttons got a disabled rule. @type {WeakSet<object>} */
const dimmed = new WeakSet();

/** Answers larger than this many bytes are shown cut, their first this many characters. */
export const answerShownBytes = 256 * 1024;

/**
 * The code of an error record, as text; a record without a text code shows its JSON.
 * @param {any} error
 */
function errorCode(error) {
  if (error !== null && typeof error === 'object' && typeof error.code === 'string') return error.code;
  return JSON.stringify(error);
}

/**
 * The label that marks an answer holding an error record.
 * @param {import('./app.js').App} app
 */
function errorLabelLook(app) {
  return app.ensureLooks('error-label', {
    color: '#fff',
    backgroundColor: '#c82333',
    borderRadius: '.25em',
    padding: '0 .4em',
    fontWeight: 'bold',
  });
}

/** Fields longer than this many characters are checked after a pause in typing of pauseMs. */
export const largeField = 64 * 1024;
const pauseMs = 200;

/** Numbers the fields' description ids. */
let fieldIDs = 0;

/**
 * Typewords as the label reads them: "nullable" as "null or ", the other words as they are.
 * @param {readonly string[]} typewords
 */
export function typeText(typewords) {
  return typewords.map((w) => (w === 'nullable' ? 'null or ' : w)).join('');
}

/**
 * The look of text that only screen readers present.
 * @param {import('./app.js').App} app
 */
export function hiddenLook(app) {
  return app.ensureLooks('screen-reader-only', {
    position: 'absolute',
    width: '1px',
    height: '1px',
    overflow: 'hidden',
    clipPath: 'inset(50%)',
    whiteSpace: 'nowrap',
  });
}

/**
 * Whether calls to the base URL leave this page's origin.
 * @param {string} baseURL
 */
function crossOrigin(baseURL) {
  try {
    return new URL(baseURL, location.href).origin !== location.origin;
  } catch {
    return true;
  }
}

export class CallConsole {
  /**
   * Builds the console for one showing of a function pane. Fails when an
   * example value cannot be made.
   * @param {Docs} docs
   * @param {FunctionDoc} fn
   */
  constructor(docs, fn) {
    const app = docs.app;
    const looks = app.looks;
    this.app = app;
    this.fn = fn;
    this.baseURL = docs.state.baseURL;
    this.types = docs.state.typenameMap;
    /** @type {Array<HTMLInputElement | HTMLTextAreaElement>} */
    this.inputs = [];
    /** @type {any[]} */
    this.parameters = [];
    /** @type {boolean[]} */
    this.parametersValid = [];
    /** Per field, the hidden text that holds its failure. @type {HTMLElement[]} */
    this.notes = [];
    /** Checks of large fields waiting for a pause in typing, by field. @type {Map<number, ReturnType<typeof setTimeout>>} */
    this.pending = new Map();
    this.callBusy = false;
    this.aborter = new AbortController();
    this.requestBox = div(docs.looksTranscript);
    this.responseBox = div(docs.looksTranscript);
    this.requestDurationBox = span(docs.looksDuration);
    /** The last answer's status, size and duration, above the response block; empty before the first call. */
    this.answerLine = div(app.ensureLooks('answer-line', { marginBottom: '.5ex' }), { 'aria-live': 'polite' });
    this.codeLook = copyTextLook(app, docs);
    /** The answer's status line and the headers the page may read, folded; empty before the first answer. */
    this.answerHeaders = div();
    /** "show all" for an answer shown cut; absent otherwise. */
    this.showAll = span();
    this.callButton = button(looks.btnPrimary, { type: 'submit' }, 'call');
    this.cancelButton = button(
      looks.btnDanger,
      { type: 'button' },
      'cancel',
      listen('click', () => this.aborter.abort()),
    );
    this.cancelButton.disabled = true;
    if (!dimmed.has(looks)) {
      // Disabled buttons look disabled.
      dimmed.add(looks);
      for (const b of [looks.btnPrimary, looks.btnDanger]) b.pseudo(':disabled', { opacity: '.65', cursor: 'default' });
    }

    this.headers = new HeadersBlock(app, this.baseURL, () => {
      this.updateCallButton();
      this.updateRequestBox();
    });
    const rows = fn.Params.map((p, i) => {
      const example = ParamJSON(this.types, p.Typewords);
      const lines = example.trim().split('\n').length;
      /** @type {Record<string, string>} */
      const attrs = { placeholder: example };
      if (p.Typewords[0] !== 'nullable') attrs.required = '';
      const field =
        lines > 1 ? textarea(looks.formInput, attrs, { rows: String(lines) }, example) : input(looks.formInput, attrs);
      field.value = example;
      field.style.tabSize = '4';
      // The field's accessible name is its label's text; its failure, while it has one, is its description.
      const note = span(hiddenLook(app), { id: app.looks.uniqueName('check-' + ++fieldIDs) });
      field.setAttribute('aria-label', (p.Name === '' ? '' : p.Name + ' ') + typeText(p.Typewords));
      field.setAttribute('aria-describedby', note.id);
      this.notes.push(note);
      // Every change of the value counts, also text that comes without a key release (pasted, dropped, from
      // an input method or a password manager); a key release checks again, as it always did.
      const edited = () => {
        clearTimeout(this.pending.get(i));
        this.pending.delete(i);
        if (field.value.length > largeField) {
          // Checking a large value at every key would make typing lag: check after a pause instead.
          this.pending.set(i, setTimeout(() => this.check(i), pauseMs));
          return;
        }
        this.check(i);
      };
      field.addEventListener('input', edited);
      field.addEventListener('keyup', edited);
      this.inputs.push(field);
      try {
        this.parameters.push(verifyArg('', JSON.parse(example), p.Typewords, true, false, this.types));
        this.parametersValid.push(true);
      } catch (err) {
        // A type without any valid value (an enum without values, a struct
        // that holds itself): the field starts out in error.
        this.invalid(i, err);
      }
      return div(
        label(strong(_style({ fontWeight: 'bold' }), p.Name), ' ', ...docs.linkedType(p.Typewords)),
        div(field, note),
        this.enumChoices(i, p),
      );
    });

    this.form = form(
      listen('submit', (/** @type {Event} */ e) => {
        e.preventDefault();
        for (const [i, timer] of this.pending) {
          clearTimeout(timer);
          this.check(i);
        }
        this.pending.clear();
        this.call();
      }),
      ...rows,
      div(this.callButton, ' ', this.cancelButton),
    );
    const half = () => _style({ display: 'inline-block', width: '50%', minWidth: '35em', verticalAlign: 'top' });
    const halfLook = app.ensureLooks('console-half', {});
    this.blocks = div(
      div(halfLook, half(), h2(looks.title, 'Request'), this.requestBox),
      div(halfLook, half(), h2(looks.title, 'Response', ' ', this.requestDurationBox), this.answerLine, this.answerHeaders, this.responseBox, this.showAll),
    );
    this.history = new HistoryBlock(app, this.baseURL, fn.Name, (texts) => this.fillFields(texts));
    this.copyAs = new CopyBlock(app, docs, this.baseURL + fn.Name, String(docs.state.dazevoJSON.id), fn.Name);
    this.updateRequestBox();
    this.updateCallButton();
  }

  /**
   * For a parameter of an enumeration type, its documented values with their docs, to pick from; picking
   * one puts its JSON text into the field and checks it as typing would. Nothing for other types.
   * @param {number} i
   * @param {{Name: string, Typewords: string[]}} p
   */
  enumChoices(i, p) {
    const words = p.Typewords[0] === 'nullable' ? p.Typewords.slice(1) : p.Typewords;
    const t = words.length === 1 ? this.types.get(words[0]) : undefined;
    if (!t || !['strings', 'ints'].includes(typeKind(t))) return '';
    const app = this.app;
    const choice = app.ensureLooks('enum-choice', { padding: '0 .35em', borderRadius: '.25em', cursor: 'pointer', overflowWrap: 'anywhere' });
    const active = app.ensureLooks('enum-choice-active', choice, { backgroundColor: '#e2e6ea' });
    if (!choiceThemed.has(app)) {
      choiceThemed.add(app);
      choice.pseudo(':hover', { backgroundColor: '#eee' });
      rule(app, of(choice, ':hover'), dark, { backgroundColor: '#33373a' });
      rule(app, of(active), dark, { backgroundColor: '#3a3f44' });
    }
    const code = _style({ fontFamily: 'Consolas, "Liberation Mono", Menlo, Courier, monospace', fontWeight: 'bold' });
    const muted = _style({ opacity: '.75' });
    const values = t.Values || [];
    const listID = app.looks.uniqueName('values-' + ++fieldIDs);
    let at = -1;
    /** @type {HTMLElement[]} */
    const options = [];
    const mark = (/** @type {number} */ k) => {
      if (options[at]) options[at].setAttribute('class', choice.className);
      at = k;
      options[k].setAttribute('class', active.className);
      list.setAttribute('aria-activedescendant', options[k].id);
      options[k].scrollIntoView({ block: 'nearest' });
    };
    const pick = (/** @type {number} */ k) => {
      options.forEach((o, j) => o.setAttribute('aria-selected', String(j === k)));
      this.inputs[i].value = JSON.stringify(values[k].Value);
      clearTimeout(this.pending.get(i));
      this.check(i);
    };
    values.forEach((v, k) => {
      const named = v.Name && v.Name !== v.Value ? ' ' + v.Name : '';
      const docsText = v.Docs.trim();
      options.push(
        div(choice, { role: 'option', id: listID + '-' + k, 'aria-selected': 'false' },
          span(code, JSON.stringify(v.Value)), span(muted, named + (docsText ? ' – ' + docsText : '')),
          listen('click', () => {
            mark(k);
            pick(k);
          }),
        ),
      );
    });
    // A list to pick from with the mouse, or with the arrow keys and Enter or Space once it has the focus.
    const list = div(
      { role: 'listbox', id: listID, tabindex: '0', 'aria-label': 'Values of ' + (p.Name || t.Name) },
      _style({ margin: '0 0 .5em 0' }),
      ...options,
      listen('keydown', (/** @type {KeyboardEvent} */ e) => {
        const n = options.length;
        if (n === 0) return;
        const moves = /** @type {Record<string, number>} */ ({ ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: n - 1 });
        if (e.key in moves) mark(Math.min(n - 1, Math.max(0, moves[e.key])));
        else if ((e.key === 'Enter' || e.key === ' ') && at >= 0) pick(at);
        else return;
        e.preventDefault();
      }),
      listen('focus', () => {
        if (at < 0 && options.length) mark(0);
      }),
    );
    return list;
  }

  /**
   * Marks parameter i invalid with the failure's message.
   * @param {number} i
   * @param {any} err
   */
  invalid(i, err) {
    this.inputs[i].setAttribute('class', this.app.style.formInputError.className);
    this.inputs[i].setAttribute('aria-invalid', 'true');
    this.notes[i].textContent = messageOf(err);
    this.parameters[i] = '/* verify: ' + messageOf(err) + ' */';
    this.parametersValid[i] = false;
  }

  /**
   * Reads and verifies field i after an edit.
   * @param {number} i
   */
  inputValue(i) {
    const field = this.inputs[i];
    field.setAttribute('class', this.app.looks.formInput.className);
    field.removeAttribute('aria-invalid');
    this.notes[i].textContent = '';
    try {
      if (field.value === '') throw new Error('missing value');
      const v = JSON.parse(field.value);
      this.parameters[i] = v;
      verifyArg('', v, this.fn.Params[i].Typewords, true, false, this.types);
      this.parametersValid[i] = true;
    } catch (err) {
      this.invalid(i, err);
    }
    this.updateCallButton();
  }

  /**
   * Checks field i and redraws what depends on it.
   * @param {number} i
   */
  check(i) {
    this.pending.delete(i);
    this.inputValue(i);
    this.updateRequestBox();
  }

  /**
   * Puts parameter texts into the fields and checks them, as if typed.
   * @param {string[]} texts
   */
  fillFields(texts) {
    if (texts.length !== this.inputs.length) return;
    texts.forEach((t, i) => {
      this.inputs[i].value = t;
      this.inputValue(i);
    });
    this.updateRequestBox();
  }

  updateCallButton() {
    this.callButton.disabled = this.callBusy || this.parametersValid.includes(false) || !this.headers.valid();
  }

  updateRequestBox() {
    this.requestBox.textContent = JSON.stringify({ params: this.parameters }, null, '\t');
    const h = this.headers.valid() ? this.headers.headers() : { all: callHeaders([]), extra: [] };
    this.copyAs.update(this.parameters, h.all, h.extra);
  }

  /** Calls the function with the current parameters and shows the outcome. */
  async call() {
    if (this.callBusy || this.parametersValid.includes(false) || !this.headers.valid()) return;
    const headers = this.headers.headers();
    this.responseBox.textContent = '';
    children(this.answerLine);
    children(this.answerHeaders);
    children(this.showAll);
    /** @type {{status: number, statusText: string, bytes: number, code: string | null} | null} */
    let heard = null;
    const texts = this.inputs.map((f) => f.value);
    const time = Date.now();
    const aborter = new AbortController();
    this.aborter = aborter;
    this.callBusy = true;
    this.callButton.disabled = true;
    this.cancelButton.disabled = false;

    this.requestDurationBox.textContent = '';
    const start = performance.now();
    // The ticker counts its own ticks: tenths up to ten seconds, then whole seconds.
    let ticks = 0;
    let timer = setInterval(() => {
      ticks += 100;
      this.requestDurationBox.textContent = (ticks / 1000).toFixed(1) + 's';
      if (ticks >= 10000) {
        clearInterval(timer);
        timer = setInterval(() => {
          ticks += 1000;
          this.requestDurationBox.textContent = Math.round(ticks / 1000) + 's';
        }, 1000);
      }
    }, 100);

    try {
      const resp = await fetch(this.baseURL + this.fn.Name, {
        method: 'POST',
        headers: headers.all,
        body: JSON.stringify({ params: this.parameters }),
        signal: aborter.signal,
      });
      // A failure status ends the call without reading the answer: its size is what the headers say.
      const length = resp.headers.get('Content-Length');
      heard = { status: resp.status, statusText: resp.statusText, bytes: length === null ? -1 : Number(length), code: null };
      this.showHeaders(resp);
      if (resp.status < 200 || resp.status > 299) throw new Error('http status ' + resp.status);
      const body = await resp.text();
      heard.bytes = new TextEncoder().encode(body).length;
      const answer = JSON.parse(body);
      this.showAnswer(JSON.stringify(answer, null, '\t'), heard.bytes);
      const record = answer !== null && typeof answer === 'object' ? answer : {};
      if (record.error) heard.code = errorCode(record.error);
      if (!record.error) this.verifyResult(record.result);
    } catch (err) {
      let text = 'call failed: ' + messageOf(err);
      if (!heard && !aborter.signal.aborted && headers.extra.length > 0 && crossOrigin(this.baseURL)) {
        // A browser refuses a call whose preflight does not allow its headers, and says no more than that.
        text +=
          '\n\nThe API may not allow the headers ' + headers.extra.map(([n]) => n).join(', ') +
          ' from this page\'s origin (' + location.origin + '): its "Access-Control-Allow-Headers" must name them.';
      }
      this.responseBox.textContent = text;
    } finally {
      clearInterval(timer);
      this.requestDurationBox.textContent = ((performance.now() - start) / 1000).toFixed(3) + 's';
      this.showAnswerLine(heard, this.requestDurationBox.textContent);
      this.history.add({ fn: this.fn.Name, params: texts, status: heard ? heard.status : null, code: heard ? heard.code : null, duration: (performance.now() - start) / 1000, time });
      this.callBusy = false;
      this.updateCallButton();
      this.cancelButton.disabled = true;
    }
  }

  /**
   * Shows the answer's status line and the headers the browser lets the page read, folded.
   * @param {Response} resp
   */
  showHeaders(resp) {
    const lines = ['HTTP ' + resp.status + (resp.statusText ? ' ' + resp.statusText : '')];
    resp.headers.forEach((value, name) => lines.push(name + ': ' + value));
    children(
      this.answerHeaders,
      createElement('details', _style({ marginBottom: '.5ex' }),
        createElement('summary', _style({ cursor: 'pointer' }), 'Answer headers'),
        div(this.codeLook, { 'data-answer-headers': '' }, lines.join('\n')),
      ),
    );
  }

  /**
   * Shows an answer's text in the response block, cut when the answer is large, with "show all".
   * @param {string} text
   * @param {number} bytes the answer's size
   */
  showAnswer(text, bytes) {
    if (bytes <= answerShownBytes || text.length <= answerShownBytes) {
      this.responseBox.textContent = text;
      return;
    }
    this.responseBox.textContent = text.slice(0, answerShownBytes) + '\n…';
    const all = button(this.app.looks.btnSecondary, { type: 'button' }, 'show all',
      listen('click', () => {
        this.responseBox.textContent = text;
        children(this.showAll);
      }),
    );
    children(this.showAll, div(_style({ marginTop: '.5em' }), 'shown: the first ' + answerShownBytes + ' characters ', all));
  }

  /**
   * The line above the response block: HTTP status, the answer's size and the duration, and an error
   * record's code as a label.
   * @param {{status: number, statusText: string, bytes: number, code: string | null} | null} heard
   * @param {string} duration
   */
  showAnswerLine(heard, duration) {
    if (!heard) {
      children(this.answerLine, 'no answer · ' + duration);
      return;
    }
    const status = 'HTTP ' + heard.status + (heard.statusText ? ' ' + heard.statusText : '');
    const size = heard.bytes >= 0 ? heard.bytes + ' bytes · ' : '';
    /** @type {Array<string | HTMLElement>} */
    const parts = [status + ' · ' + size + duration];
    if (heard.code !== null) parts.push(' ', span(errorLabelLook(this.app), 'error ' + heard.code));
    children(this.answerLine, ...parts);
  }

  /**
   * Verifies a call's result against the declared results.
   * @param {any} result
   */
  verifyResult(result) {
    const returns = this.fn.Returns;
    if (returns.length === 1) {
      verifyArg('result', result, returns[0].Typewords, true, true, this.types);
    } else if (returns.length > 1) {
      if (!Array.isArray(result)) {
        throw new Error('result: got ' + JSON.stringify(result) + ', expected array of ' + returns.length + ' results');
      }
      returns.forEach((r, i) => verifyArg('result[' + i + ']', result[i], r.Typewords, true, true, this.types));
    }
  }
}

