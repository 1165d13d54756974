// The "History" block under the call console: the kept calls of the open function, newest first; choosing
// one, anywhere on its row, puts its parameter texts into the fields.
import { button, children, div, h2, li, listen, span, ul, _style } from './dom.js';
import { addCall, clearCalls, localStore, maxTextLength, readHistory } from './history.js';
import { dark, of, rule } from './theme.js';

/** Apps whose looks got the rows' dark variant. @type {WeakSet<object>} */
const themed = new WeakSet();

/** @typedef {import('./history.js').Call} Call */

/** @param {number} time */
function clock(time) {
  const d = new Date(time);
  const two = (/** @type {number} */ n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export class HistoryBlock {
  /**
   * @param {import('./app.js').App} app
   * @param {string} baseURL
   * @param {string} fn the function's name
   * @param {(params: string[]) => void} fill puts a call's parameter texts into the fields
   */
  constructor(app, baseURL, fn, fill) {
    this.app = app;
    this.baseURL = baseURL;
    this.fn = fn;
    this.fill = fill;
    this.list = ul({ 'aria-label': 'Calls of ' + fn });
    this.root = div(
      { hidden: '' },
      h2(app.looks.title, 'History', ' ',
        button(app.looks.btnSecondary, { type: 'button' }, 'clear', listen('click', () => this.show(clearCalls(localStore(), baseURL, fn)))),
      ),
      this.list,
    );
    this.show(readHistory(localStore(), baseURL));
  }

  /**
   * Keeps a call and shows it.
   * @param {Call} call
   */
  add(call) {
    this.show(addCall(localStore(), this.baseURL, call));
  }

  /**
   * Lists the function's calls among the kept ones; the block is hidden while there are none.
   * @param {Call[]} calls
   */
  show(calls) {
    const mine = calls.filter((c) => c.fn === this.fn).reverse();
    const app = this.app;
    const row = app.ensureLooks('history-row', {
      display: 'block',
      width: '100%',
      textAlign: 'left',
      padding: '.1em .35em',
      borderRadius: '.25em',
      whiteSpace: 'normal',
      overflowWrap: 'anywhere',
      color: 'inherit',
    });
    const chosen = app.ensureLooks('history-row-button', row, { cursor: 'pointer', background: 'none' });
    if (!themed.has(app)) {
      themed.add(app);
      chosen.pseudo(':hover', { backgroundColor: '#eee' });
      rule(app, of(chosen, ':hover'), dark, { backgroundColor: '#33373a' });
    }
    const values = () => _style({ fontFamily: 'Consolas, "Liberation Mono", Menlo, Courier, monospace' });
    children(
      this.list,
      ...mine.map((c) => {
        const status = c.status === null ? 'no answer' : 'HTTP ' + c.status + (c.code ? ' · error ' + c.code : '');
        const head = span(app.looks.link, clock(c.time) + ' · ' + status + ' · ' + c.duration.toFixed(3) + 's');
        if (c.dropped) {
          // Nothing to fill in: say why.
          return li(div(row, head, ' ', span(values(), '(parameters over ' + maxTextLength / 1024 + ' KB, not kept)')));
        }
        return li(
          button(chosen, { type: 'button' }, head, ' ', span(values(), '(' + c.params.join(', ').slice(0, 200) + ')'),
            listen('click', () => this.fill(c.params)),
          ),
        );
      }),
    );
    this.root.hidden = mine.length === 0;
  }
}
