// Looks: the app's CSS, written at run time into one style element as named classes. Every rule is scoped by
// a random id, so it applies only inside the one element that carries the scope class (the app's root).

/** @typedef {Record<string, string>} Props */
/** @typedef {{fg: string, bg: string, bgHover: string, bgActive: string, border: string, borderHover: string, borderActive: string}} ColorSet */

/** Colour sets of the button looks. @type {Record<'success' | 'danger' | 'primary' | 'secondary' | 'light', ColorSet>} */
export const colorSets = {
  success: { fg: '#fff', bg: '#28a745', bgHover: '#218838', bgActive: '#1e7e34', border: '#28a745', borderHover: '#1e7e34', borderActive: '#1c7430' },
  danger: { fg: '#fff', bg: '#dc3545', bgHover: '#c82333', bgActive: '#bd2130', border: '#dc3545', borderHover: '#bd2130', borderActive: '#b21f2d' },
  primary: { fg: '#fff', bg: '#007bff', bgHover: '#0069d9', bgActive: '#0062cc', border: '#007bff', borderHover: '#0062cc', borderActive: '#005cbf' },
  secondary: { fg: '#fff', bg: '#6c757d', bgHover: '#5a6268', bgActive: '#545b62', border: '#6c757d', borderHover: '#545b62', borderActive: '#4e555b' },
  light: { fg: '#212529', bg: '#f8f9fa', bgHover: '#e2e6ea', bgActive: '#dae0e5', border: '#f8f9fa', borderHover: '#dae0e5', borderActive: '#d3d9df' },
};

/**
 * "#rrggbb" and an alpha as a CSS rgba() colour.
 * @param {string} hex
 * @param {number} alpha
 */
export function hex2rgba(hex, alpha) {
  const c = (/** @type {number} */ i) => parseInt(hex.slice(i, i + 2), 16);
  return `rgba(${c(1)}, ${c(3)}, ${c(5)}, ${alpha})`;
}

/**
 * Appends a rule with an empty body to the sheet and assigns the properties to its style, later ones winning.
 * @param {CSSStyleSheet} sheet
 * @param {string} selector
 * @param {Props[]} propsList
 */
function addRule(sheet, selector, propsList) {
  const index = sheet.insertRule(`${selector} {}`, sheet.cssRules.length);
  const style = /** @type {any} */ (/** @type {CSSStyleRule} */ (sheet.cssRules[index]).style);
  for (const props of propsList) for (const [k, v] of Object.entries(props)) style[k] = v;
}

/** A look: a class with its main rule and any pseudo rules, in the looks' sheet. */
export class Style {
  /**
   * @param {CSSStyleSheet} sheet
   * @param {string} selectorPrefix
   * @param {string} className
   * @param {Props[]} propsList
   */
  constructor(sheet, selectorPrefix, className, propsList) {
    this.sheet = sheet;
    this.selectorPrefix = selectorPrefix;
    this.className = className;
    this.propsList = propsList;
    /** @type {{name: string, propsList: Props[]}[]} */
    this.pseudoStyles = [];
    this.add('', propsList);
  }

  /** @param {string} suffix @param {Props[]} propsList */
  add(suffix, propsList) {
    addRule(this.sheet, `${this.selectorPrefix}.${this.className}${suffix}`, propsList);
  }

  /**
   * Adds a rule for the class followed by the suffix (":hover", ":after", "" for a second plain rule).
   * @param {string} suffix
   * @param {Props[]} props
   */
  pseudo(suffix, ...props) {
    this.add(suffix, props);
    this.pseudoStyles.push({ name: suffix, propsList: props });
    return this;
  }
}

const inputBase = { display: 'block', fontSize: '1em', padding: '.2em .4em', borderRadius: '.25em', border: '1px solid #ccc', width: '100%' };
const buttonBase = { fontSize: '1em', border: 'none', padding: '0em .6em .15em', cursor: 'pointer', borderRadius: '.25em' };
const cellBase = { verticalAlign: 'top', padding: '.25em' };
const searchBase = { display: 'block', padding: '.2em .4em', borderRadius: '.25em', border: '1px solid #ccc', width: '100%' };
const focusGrey = { borderColor: '#999' };
const palatinoFont = 'Palatino, Palatino Linotype, Palatino LT STD, Book Antiqua, Georgia, serif';
const systemFont = '-apple-system, BlinkMacSystemFont, Roboto, "Helvetica Neue", Arial, sans-serif';

/** The app's style element, its scope and the predefined looks. */
export class Looks {
  /**
   * @param {unknown} app the app that owns the looks
   * @param {string} baseClassName
   */
  constructor(app, baseClassName) {
    this.app = app;
    this.baseClassName = baseClassName;
    this.style = document.createElement('style');
    this.style.setAttribute('type', 'text/css');
    document.head.appendChild(this.style);
    this.uniqueID = String(Math.random()).substring(2, 10);
    this.selectorPrefix = `.${baseClassName}-${this.uniqueID} `;

    this.addReset('', { color: '#333', lineHeight: '1.5', fontFamily: systemFont, fontSize: '15px' });
    this.addReset('*', {
      margin: '0', padding: '0', border: '0', fontSize: '100%', font: 'inherit', verticalAlign: 'baseline', boxSizing: 'border-box',
    });
    this.addReset('ol', { listStyle: 'none' });
    this.addReset('ul', { listStyle: 'none' });
    this.addReset('table', { borderCollapse: 'collapse', borderSpacing: '0' });

    const title = { fontWeight: 'bold', padding: '.25em 0', marginBottom: '1.5ex' };
    this.header = this.create(false, 'header', { fontWeight: 'normal', padding: '.25em 0', fontSize: '1.5em', fontFamily: palatinoFont });
    this.title = this.create(false, 'title', title);
    this.inlineTitle = this.create(false, 'inline-title', title, { display: 'inline-block' });
    this.formInput = this.create(false, 'form-input', inputBase, { marginBottom: '.5em', marginTop: '.5em' });
    this.tableInputSmall = this.create(false, 'table-input-small', inputBase, { display: 'inline', width: '3em' });
    this.textarea = this.create(false, 'textarea', {
      display: 'block', marginBottom: '.5em', fontSize: '1em', padding: '.2em .4em', borderRadius: '.25em', border: '1px solid #ccc', marginTop: '.5em', width: '100%',
    });
    this.searchInput = this.create(false, 'search-input', searchBase).pseudo(':focus', focusGrey);
    this.searchInputFiltered = this.create(false, 'search-input-filtered', searchBase, { backgroundColor: '#28a74540' }).pseudo(':focus', focusGrey);
    this.searchInputNoresults = this.create(false, 'search-input-noresults', searchBase, { backgroundColor: '#dc354540' }).pseudo(':focus', focusGrey);
    this.btnSuccess = this.button('btn-success', colorSets.success);
    this.btnDanger = this.button('btn-danger', colorSets.danger);
    this.btnPrimary = this.button('btn-primary', colorSets.primary);
    this.btnSecondary = this.button('btn-secondary', colorSets.secondary);
    this.btnLight = this.button('btn-light', colorSets.light);
    this.groupBtnSuccess = this.groupButton('group-btn-success', this.btnSuccess);
    this.groupBtnDanger = this.groupButton('group-btn-danger', this.btnDanger);
    this.groupBtnPrimary = this.groupButton('group-btn-primary', this.btnPrimary);
    this.groupBtnSecondary = this.groupButton('group-btn-secondary', this.btnSecondary);
    this.groupBtnLight = this.groupButton('group-btn-light', this.btnLight);
    this.cell = this.cellLook('cell', cellBase);
    this.headerCell = this.cellLook('header-cell', cellBase, { fontWeight: 'bold', textAlign: 'left' });
    this.dayHeaderCell = this.cellLook('day-header-cell', cellBase, { backgroundColor: '#eee' });
    this.spin = this.create(false, 'spin', {
      display: 'inline-block',
      animation: `${this.uniqueName('rotate')} .55s infinite linear`,
      textAlign: 'center',
      height: '.7em',
      width: '.7em',
      verticalAlign: 'middle',
      fontSize: '2em',
      lineHeight: '1',
    }).pseudo(':after', { content: '"*"' });
    this.addRawRule(`@keyframes ${this.uniqueName('rotate')} { from { transform: rotate(0deg); } to { transform: rotate(359deg); } }`);
    this.box = this.create(false, 'box', { flex: '1', flexDirection: 'column', overflowY: 'auto', display: 'flex', height: '100%' });
    this.listItem = this.create(false, 'list-item', { cursor: 'pointer', padding: '.2em .25em', margin: '.2em .5em', borderRadius: '.25em' })
      .pseudo(':hover', { backgroundColor: '#eee' })
      .pseudo(':focus', { backgroundColor: '#eee' });
    this.listItemSelected = this.create(false, 'list-item-selected', {
      cursor: 'pointer', padding: '.2em .5em .2em .25em', margin: '.2em 0 .2em .5em', borderRadius: '.25em 0 0 .25em', backgroundColor: '#007bff',
    });
    this.listItemPrimary = this.create(false, 'list-item-primary');
    this.listItemSecondary = this.create(false, 'list-item-secondary', { color: '#888' });
    this.listItemSelectedPrimary = this.create(false, 'list-item-selected-primary', { color: 'white' });
    this.listItemSelectedSecondary = this.create(false, 'list-item-selected-secondary', { color: '#ddd' });
    this.boxPadding = this.create(false, 'box-padding', { padding: '.25em .5em' });
    this.boxMargin = this.create(false, 'box-margin', { margin: '.25em .5em' });
    this.boxPaddingLast = this.create(false, 'box-padding-last', { padding: '.25em .5em 1em .5em' });
    this.boxMarginLast = this.create(false, 'box-margin-last', { margin: '.25em .5em 1em .5em' });
    this.checkmarkSuccess = this.create(false, 'checkmark-success', {
      backgroundColor: '#28a745', color: 'white', display: 'inline-block', height: '1.5em', width: '1.5em', textAlign: 'center', borderRadius: '.75em', marginLeft: '.5em',
    }).pseudo(':after', { content: '"✓"' });
    this.textWrap = this.create(false, 'text-wrap', { whiteSpace: 'pre-wrap' });
    this.alertDanger = this.create(false, 'alert-danger', {
      color: '#721c24', backgroundColor: '#f8d7da', borderColor: '#f5c6cb', position: 'relative', padding: '.75em 1.25em', marginBottom: '1em', border: '1px solid transparent',
    });
    this.link = this.create(false, 'link', { color: colorSets.primary.bg }).pseudo(':hover', { color: colorSets.primary.bgHover });
  }

  /** The style element's sheet; it has one while the element is in the document. */
  get sheet() {
    const sheet = this.style.sheet;
    if (!sheet) throw new Error('no sheet in stylesheet?');
    return sheet;
  }

  /** @param {string} selector @param {Props} props */
  addReset(selector, props) {
    addRule(this.sheet, this.selectorPrefix + selector, [props]);
  }

  /**
   * Makes a look from property objects and other looks (their main rules; with copy, their pseudo rules too).
   * @param {boolean} copy
   * @param {string} className the class stem
   * @param {Array<Props | Style>} styles
   */
  create(copy, className, ...styles) {
    /** @type {Props[]} */
    const propsList = [];
    for (const s of styles) {
      if (s instanceof Style) propsList.push(...s.propsList);
      else propsList.push(s);
    }
    const look = new Style(this.sheet, this.selectorPrefix, `${className}-${this.uniqueID}-${this.baseClassName}`, propsList);
    if (copy) {
      for (const s of styles) {
        if (s instanceof Style) for (const ps of s.pseudoStyles) look.pseudo(ps.name, ...ps.propsList);
      }
    }
    return look;
  }

  /** A page-wide name that is not a class, such as a keyframes name. @param {string} name */
  uniqueName(name) {
    return `${this.baseClassName}-${name}-${this.uniqueID}`;
  }

  /** Appends a rule, given as text, at the end of the sheet. @param {string} rule */
  addRawRule(rule) {
    const sheet = this.style.sheet;
    if (!sheet) throw new Error('no sheet in stylesheet?');
    sheet.insertRule(rule, sheet.cssRules.length);
  }

  /** @param {string} stem @param {ColorSet} c */
  button(stem, c) {
    return this.create(false, stem, buttonBase, { color: c.fg, backgroundColor: c.bg, borderColor: c.border })
      .pseudo(':active', { backgroundColor: c.bgActive, borderColor: c.borderActive })
      .pseudo(':hover', { backgroundColor: c.bgHover, borderColor: c.borderHover })
      .pseudo(':focus', { boxShadow: `0 0 0 .2em ${hex2rgba(c.bg, 0.5)}` });
  }

  /** @param {string} stem @param {Style} btn */
  groupButton(stem, btn) {
    return this.create(true, stem, btn)
      .pseudo('', { borderRadius: '0' })
      .pseudo(':first-child', { borderRadius: '.25em 0 0 .25em' })
      .pseudo(':last-child', { borderRadius: '0 .25em .25em 0' });
  }

  /** @param {string} stem @param {Props[]} props */
  cellLook(stem, ...props) {
    return this.create(false, stem, ...props)
      .pseudo(':first-child', { paddingLeft: '0' })
      .pseudo(':last-child', { paddingRight: '0' });
  }
}
