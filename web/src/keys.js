// Keyboard use of the documentation view: moving between navigation entries, opening one, and paging the
// content pane while the focus stays in the navigation list.

/**
 * @typedef {import('./docs.js').Docs} Docs
 * @typedef {import('./docs.js').DocsState} DocsState
 */

/**
 * The element that scrolls the content pane: the pane itself or the first of its descendants, along the
 * first children, whose content overflows a box that may scroll.
 * @param {HTMLElement} content
 * @returns {HTMLElement}
 */
export function scroller(content) {
  /** @type {Element | null} */
  let e = content;
  for (let depth = 0; e instanceof HTMLElement && depth < 4; depth++, e = e.firstElementChild) {
    const overflow = getComputedStyle(e).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && e.scrollHeight > e.clientHeight) return e;
  }
  return content;
}

/**
 * Scrolls the content pane by about a page for PageUp and PageDown; true when the key was one of them.
 * @param {HTMLElement} content
 * @param {KeyboardEvent} e
 */
export function pageKey(content, e) {
  if (e.key !== 'PageDown' && e.key !== 'PageUp') return false;
  const s = scroller(content);
  s.scrollBy({ top: (e.key === 'PageDown' ? 1 : -1) * Math.max(40, s.clientHeight * 0.9) });
  return true;
}

/**
 * A key in the navigation list: Up and Down move the focus to the previous or next entry, Home and End to
 * the first or last; Enter and Space open the focused entry; PageUp and PageDown scroll the content pane.
 * @param {Docs} docs
 * @param {DocsState} state
 * @param {KeyboardEvent} e
 */
export function navKey(docs, state, e) {
  if (e.altKey || e.ctrlKey || e.metaKey) return;
  const items = state.navItems;
  const at = items.findIndex((x) => x.root === e.target);
  if (pageKey(docs.content, e)) {
    e.preventDefault();
    return;
  }
  if (at < 0) return;
  /** @type {number} */
  let to;
  switch (e.key) {
    case 'ArrowDown':
      to = Math.min(items.length - 1, at + 1);
      break;
    case 'ArrowUp':
      to = Math.max(0, at - 1);
      break;
    case 'Home':
      to = 0;
      break;
    case 'End':
      to = items.length - 1;
      break;
    case 'Enter':
    case ' ':
      e.preventDefault();
      items[at].action();
      return;
    default:
      return;
  }
  e.preventDefault();
  docs.setTabStop(items[to]);
  items[to].root.focus();
}
