// The hash state: the app's place, kept in the location hash so that back, forward, reload and bookmarks
// work. A state is a list of words and nested lists; the empty list is the intro, otherwise the first word
// is an API's base URL and the rest belongs to the documentation view.

/** @typedef {Array<string | HashItems>} HashItems */

/**
 * The location hash for a state: "" for the empty state, else "#" and the items separated by single spaces,
 * each word percent-encoded, each nested list as "[", its items and "]".
 * @param {HashItems} state
 */
export function packState(state) {
  if (state.length === 0) return '';
  return '#' + state.map(packItem).join(' ');
}

/** @param {string | HashItems} item @returns {string} */
function packItem(item) {
  if (typeof item === 'string') return encodeURIComponent(item);
  return ['[', ...item.map(packItem), ']'].join(' ');
}

/**
 * The state in a location hash. The whole hash is decoded before it is split at single spaces, so a word
 * holding a space, or a word that is exactly "[" or "]", does not come back intact. Throws URIError when the
 * hash is not valid percent-encoding.
 * @param {string} hash the location hash with its "#", or ""
 * @returns {HashItems}
 */
export function parseState(hash) {
  if (hash === '') return [];
  const words = decodeURIComponent(hash).substring(1).split(' ');
  return readItems(words, { at: 0 });
}

/**
 * Reads items up to a "]" (left for the caller) or the end.
 * @param {string[]} words
 * @param {{at: number}} pos
 * @returns {HashItems}
 */
function readItems(words, pos) {
  /** @type {HashItems} */
  const items = [];
  while (pos.at < words.length) {
    const word = words[pos.at];
    if (word === ']') break;
    pos.at++;
    if (word === '[') {
      items.push(readItems(words, pos));
      pos.at++; // the nested list's "]"
    } else {
      items.push(word);
    }
  }
  return items;
}
