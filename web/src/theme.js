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

/**
 * Dark and high-contrast variants of the shared looks, and the intro's. Run once the predefined looks exist.
 * @param {ThemeApp & {style: {comment: Look, formInputError: Look}}} app
 */
export function appThemes(app) {
  const l = app.looks;
  rule(app, '', dark, { color: '#ddd', backgroundColor: '#1b1d1f', colorScheme: 'dark' });
  rule(app, of(l.link), dark, { color: '#6cb2ff' });
  rule(app, of(l.link, ':hover'), dark, { color: '#9ccbff' });
  rule(app, of(app.style.comment), dark, { color: '#e0a3e0' });
  for (const look of [l.formInput, l.textarea]) rule(app, of(look), dark, { borderColor: '#666', backgroundColor: '#25282b', color: '#ddd' });
  rule(app, of(l.link), moreContrast, { color: '#0050a8' });
  rule(app, of(l.link, ':hover'), moreContrast, { color: '#003d80' });
  /** @type {[Look, string, string][]} */
  const buttons = [
    [l.btnPrimary, '#0050a8', '#003d80'],
    [l.btnSecondary, '#50575d', '#3d4348'],
    [l.btnDanger, '#a71d2a', '#8a1822'],
  ];
  for (const [look, bg, hover] of buttons) {
    rule(app, of(look), moreContrast, { backgroundColor: bg, borderColor: bg });
    rule(app, of(look, ':hover'), moreContrast, { backgroundColor: hover, borderColor: hover });
  }
}

/**
 * Variants of the documentation view's looks, and its narrow layout: below 700 px the navigation list is
 * a drawer that the title bar's button opens.
 * @param {ThemeApp} app
 * @param {{transcript: Look, code: Look[], border: Look, nav: Record<string, {plain: Look, active: Look}>, drawerButton: Look, half: Look}} v
 */
export function docsThemes(app, v) {
  for (const look of [v.transcript, ...v.code]) {
    // A long value without spaces wraps inside its box rather than running out of it.
    rule(app, of(look), null, { overflowWrap: 'anywhere' });
    rule(app, of(look), dark, { backgroundColor: '#26292c' });
  }
  rule(app, '[role=banner]', dark, { borderBottomColor: '#3a3d40 !important' });
  rule(app, of(v.border), dark, { backgroundColor: '#3a3d40' });
  for (const { plain, active } of Object.values(v.nav)) {
    rule(app, of(plain, ':hover'), dark, { backgroundColor: '#33373a' });
    rule(app, of(active), moreContrast, { backgroundColor: '#0050a8' });
    rule(app, of(active, ':hover'), moreContrast, { backgroundColor: '#003d80' });
  }
  rule(app, of(v.nav.type.plain), dark, { backgroundColor: '#2c332c' });
  rule(app, of(v.nav.type.plain, ':hover'), dark, { backgroundColor: '#33373a' });
  rule(app, of(v.drawerButton), narrow, { display: 'inline-block' });
  rule(app, '[ui=Docs] [role=navigation]', narrow, {
    display: 'none', position: 'fixed', zIndex: '10', top: '0', left: '0', bottom: '0', height: 'auto',
    width: 'min(20rem, 85vw)', overflowY: 'auto', backgroundColor: '#fff', boxShadow: '0 0 1em rgba(0, 0, 0, .3)',
  });
  rule(app, '[ui=Docs][data-drawer=open] [role=navigation]', narrow, { display: 'flex' });
  rule(app, '[ui=Docs] [role=navigation]', `${narrow} and ${dark}`, { backgroundColor: '#1b1d1f' });
  rule(app, of(v.border), narrow, { display: 'none' });
  rule(app, of(v.half), narrow, { minWidth: '0 !important', width: '100% !important' });
}
