// Rules that apply only under a condition: the keyboard focus, the dark colour preference, the preference
// for more contrast, and narrow screens. They go into the looks' sheet after the rules they adjust, each
// scoped like every other rule; a conditional one is a scoped rule holding a nested media rule. Looks are
// named through attribute selectors, which weigh as much as their class selectors and so win by coming later.

/** @typedef {import('./looks.js').Style} Look */
/** @typedef {Record<string, string>} Props */
/**
 * What the themes need of the app.
 * @typedef {{looks: import('./looks.js').Looks}} ThemeApp
 */

export const dark = '(prefers-color-scheme: dark)';
export const moreContrast = '(prefers-contrast: more)';
export const narrow = '(max-width: 699.98px)';

/** @param {Props} props */
function declarations(props) {
  return Object.entries(props)
    .map(([k, v]) => k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase()) + ': ' + v + ';')
    .join(' ');
}

/**
 * The selector of a look's elements, as an attribute selector.
 * @param {Look} look
 * @param {string} [suffix] a pseudo class such as ":hover"
 */
export function of(look, suffix = '') {
  return `[class~="${look.className}"]${suffix}`;
}

/**
 * Appends a scoped rule; with a media condition, the declarations apply only while it holds.
 * @param {ThemeApp} app
 * @param {string} selector below the app's root; "" for the root itself
 * @param {string | null} condition a media query, or null for a plain rule
 * @param {Props} props
 */
export function rule(app, selector, condition, props) {
  const looks = app.looks;
  const scope = selector === '' ? looks.selectorPrefix.trimEnd() : looks.selectorPrefix + selector;
  const body = condition === null ? declarations(props) : `@media ${condition} { ${declarations(props)} }`;
  looks.addRawRule(`${scope} { ${body} }`);
}

/**
 * The visible keyboard focus of navigation entries, the content pane and other focusable blocks.
 * @param {ThemeApp} app
 */
export function focusRules(app) {
  rule(app, '[tabindex]:focus-visible', null, { outline: '2px solid #005cbf', outlineOffset: '-2px' });
}
