// The call console of a function pane: one verified field per parameter, the
// request that a call would send, call and cancel buttons, the duration while
// a call runs and the verified answer.
import { button, children, div, form, h2, input, label, listen, span, strong, textarea, _style } from './dom.js';
import { ParamJSON } from './generators.js';
import { verifyArg } from './verifier.js';
import { CopyBlock } from './copyui.js';
import { HistoryBlock } from './historyui.js';

/**
 * @typedef {import('./docs.js').Docs} Docs
 * @typedef {import('./docs.js').FunctionDoc} FunctionDoc
 */

/** @param {any} err */
function messageOf(err) {
  return err instanceof Error ? err.message : String(err);
}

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
      return div(label(strong(_style({ fontWeight: 'bold' }), p.Name), ' ', ...docs.linkedType(p.Typewords)), div(field, note));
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
      div(halfLook, half(), h2(looks.title, 'Response', ' ', this.requestDurationBox), this.answerLine, this.responseBox, this.showAll),
    );
    this.history = new HistoryBlock(app, this.baseURL, fn.Name, (texts) => this.fillFields(texts));
    this.copyAs = new CopyBlock(app, docs, this.baseURL + fn.Name, String(docs.state.dazevoJSON.id), fn.Name);
    this.updateRequestBox();
    this.updateCallButton();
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
    this.callButton.disabled = this.callBusy || this.parametersValid.includes(false);
  }

  updateRequestBox() {
    this.requestBox.textContent = JSON.stringify({ params: this.parameters }, null, '\t');
    this.copyAs.update(this.parameters);
  }

  /** Calls the function with the current parameters and shows the outcome. */
  async call() {
    if (this.callBusy || this.parametersValid.includes(false)) return;
    this.responseBox.textContent = '';
    children(this.answerLine);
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
        headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
        body: JSON.stringify({ params: this.parameters }),
        signal: aborter.signal,
      });
      // A failure status ends the call without reading the answer: its size is what the headers say.
      const length = resp.headers.get('Content-Length');
      heard = { status: resp.status, statusText: resp.statusText, bytes: length === null ? -1 : Number(length), code: null };
      if (resp.status < 200 || resp.status > 299) throw new Error('http status ' + resp.status);
      const body = await resp.text();
      heard.bytes = new TextEncoder().encode(body).length;
      const answer = JSON.parse(body);
      this.showAnswer(JSON.stringify(answer, null, '\t'), heard.bytes);
      const record = answer !== null && typeof answer === 'object' ? answer : {};
      if (record.error) heard.code = errorCode(record.error);
      if (!record.error) this.verifyResult(record.result);
    } catch (err) {
      this.responseBox.textContent = 'call failed: ' + messageOf(err);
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

