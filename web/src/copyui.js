// The "Copy as" block of a function pane: the call with the values now in the fields and the rows of the
// headers block as curl, as fetch, through the client script, in Python and in Go, each with a copy button.
import { button, div, h2, h3, listen, span, _style } from './dom.js';
import { callBody, clientText, curlText, fetchText, goText, pythonText } from './copyas.js';

/**
 * @typedef {import('./app.js').App} App
 * @typedef {{looksTranscript: import('./looks.js').Style, looksSubtitle: import('./looks.js').Style}} CopyDocs
 */

/**
 * Copies a text: through the Clipboard API where the page may use it, else by selecting the element that
 * shows it and asking the browser to copy the selection; the selection stays for the user to copy by hand
 * when that fails too. Resolves to what happened: "copied" or "selected".
 * @param {string} text
 * @param {HTMLElement} shown the element holding the text
 * @returns {Promise<string>}
 */
export async function copyText(text, shown) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return 'copied';
    }
  } catch {}
  const sel = window.getSelection();
  if (sel) {
    sel.removeAllRanges();
    const range = document.createRange();
    range.selectNodeContents(shown);
    sel.addRange(range);
  }
  let done = false;
  try {
    done = document.execCommand('copy');
  } catch {}
  return done ? 'copied' : 'selected';
}

/**
 * The look of the copied texts' blocks.
 * @param {App} app
 * @param {CopyDocs} docs
 */
export function copyTextLook(app, docs) {
  return app.ensureLooks('copy-as-text', docs.looksTranscript, {
    fontFamily: 'Consolas, "Liberation Mono", Menlo, Courier, monospace',
    tabSize: '4',
    marginBottom: '.5em',
  });
}

export class CopyBlock {
  /**
   * @param {App} app
   * @param {CopyDocs} docs
   * @param {string} url the function's URL
   * @param {string} id the client script's global
   * @param {string} name the function's name
   */
  constructor(app, docs, url, id, name) {
    const looks = app.looks;
    const textLook = copyTextLook(app, docs);
    /** @typedef {(params: any[], headers: [string, string][], extra: [string, string][]) => string} Make */
    /** @type {Array<{kind: string, make: Make, text: HTMLElement, status: HTMLElement}>} */
    this.rows = [
      { kind: 'curl', make: /** @type {Make} */ ((params, headers) => curlText(url, callBody(params), headers)) },
      { kind: 'fetch', make: /** @type {Make} */ ((params, headers) => fetchText(url, callBody(params), headers)) },
      { kind: 'client script', make: /** @type {Make} */ ((params, _headers, extra) => clientText(id, name, params, extra)) },
      { kind: 'Python', make: /** @type {Make} */ ((params, headers) => pythonText(url, callBody(params), headers)) },
      { kind: 'Go', make: /** @type {Make} */ ((params, headers) => goText(url, callBody(params), headers)) },
    ].map((r) => ({ ...r, text: div(textLook, { 'data-copy': r.kind }), status: span(_style({ marginLeft: '.5em' }), { 'aria-live': 'polite' }) }));
    this.root = div(
      h2(looks.title, 'Copy as'),
      ...this.rows.map((r) =>
        div(
          _style({ marginBottom: '1em' }),
          h3(docs.looksSubtitle, r.kind),
          r.text,
          button(looks.btnSecondary, { type: 'button', 'aria-label': 'copy ' + r.kind }, 'copy',
            listen('click', async () => {
              r.status.textContent = '';
              r.status.textContent = await copyText(r.text.textContent || '', r.text);
            }),
          ),
          r.status,
        ),
      ),
    );
  }

  /**
   * Shows the call with these parameters and headers.
   * @param {any[]} params
   * @param {[string, string][]} headers all headers of the call
   * @param {[string, string][]} extra the headers besides the console's own
   */
  update(params, headers, extra) {
    for (const r of this.rows) {
      r.text.textContent = r.make(params, headers, extra);
      r.status.textContent = '';
    }
  }
}
