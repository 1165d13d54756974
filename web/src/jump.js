// Ranking for "jump to": entries whose names match the query come before those whose docs match; among
// names, an exact match (ignoring case) first, then prefixes, then names that contain the query.

/**
 * @template T
 * @typedef {{name: string, docs: string, item: T}} Entry
 */
/**
 * @template T
 * @typedef {{name: string, lower: string, docs: string, order: number, item: T}} Indexed
 */

/**
 * Prepares entries for ranking: their names and docs in lower case, and their order.
 * @template T
 * @param {Entry<T>[]} entries
 * @returns {Indexed<T>[]}
 */
export function searchIndex(entries) {
  return entries.map((e, order) => ({ name: e.name, lower: e.name.toLowerCase(), docs: e.docs.toLowerCase(), order, item: e.item }));
}

/**
 * The best entries for a query, at most limit of them: exact names, then names that begin with the query,
 * then names that contain it, then docs that contain it. Within the name groups shorter names come first;
 * otherwise the entries keep their order. An empty query matches nothing.
 * @template T
 * @param {Indexed<T>[]} index
 * @param {string} query
 * @param {number} [limit]
 * @returns {Indexed<T>[]}
 */
export function rank(index, query, limit = 50) {
  const q = query.trim().toLowerCase();
  if (q === '') return [];
  /** @type {Indexed<T>[][]} */
  const groups = [[], [], [], []];
  for (const e of index) {
    const at = e.lower.indexOf(q);
    if (at === 0) groups[e.lower.length === q.length ? 0 : 1].push(e);
    else if (at > 0) groups[2].push(e);
    else if (groups[3].length < limit && e.docs.includes(q)) groups[3].push(e);
  }
  const byLength = (/** @type {Indexed<T>} */ a, /** @type {Indexed<T>} */ b) => a.lower.length - b.lower.length || a.order - b.order;
  /** @type {Indexed<T>[]} */
  const out = [];
  for (const [i, g] of groups.entries()) {
    if (i < 3) g.sort(byLength);
    for (const e of g) {
      if (out.length === limit) return out;
      out.push(e);
    }
  }
  return out;
}
