// Example values and example text for typeword lists and named types. The
// example values prefill the call console's fields; the example text fills
// the "Example JavaScript" boxes.
//
// Recursive types: a named struct met again while it is being expanded is
// cut at the nearest enclosing nullable, list or map, which then shows null,
// [] or {} (and, in example text, a comment naming the repeated type). A
// struct that refers to itself through none of these has no finite value; its
// example value is null there, which the verifier then refuses.

import { basicTypewords } from './checker.js';
import { typeKind } from './verifier.js';
import * as dom from './dom.js';

/**
 * @typedef {import('./verifier.js').TypeMap} TypeMap
 * @typedef {import('./verifier.js').NamedType} NamedType
 * @typedef {string | HTMLElement} Piece
 * @typedef {{style: {comment: {className: string}}}} CommentApp
 */

/** Tab width, in columns, of the example boxes and of comment wrapping. */
export const tabSize = 4;

const basicSet = new Set(basicTypewords);
const integerWords = new Set(['int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64']);

/** Raised inside the generators when a struct repeats inside itself. */
class Repeat {
  /** @param {string} name */
  constructor(name) {
    this.name = name;
  }
}

/** @param {string} w */
function hasLetter(w) {
  return /[A-Za-z]/.test(w);
}

/** @param {string} name */
export function lowerName(name) {
  return name.slice(0, 1).toLowerCase() + name.slice(1);
}

/** @param {readonly string[]} typewords */
export function isInline(typewords) {
  const w = typewords[0] === 'nullable' ? typewords[1] : typewords[0];
  return basicSet.has(w);
}

/** @param {string} word */
export function isIdentifier(word) {
  return !basicSet.has(word) && word !== '[]' && word !== '{}' && word !== '' && hasLetter(word);
}

/**
 * @param {Record<string, any>} o
 * @param {string} key
 * @param {any} value
 */
function setKey(o, key, value) {
  Object.defineProperty(o, key, { value, enumerable: true, writable: true, configurable: true });
}

/** The current time as the examples show it. */
function nowText() {
  return new Date().toISOString();
}

/**
 * The example value of a typeword list. Consumes the list.
 * @param {TypeMap} typenameMap
 * @param {string[]} typewords
 * @returns {any}
 */
export function exampleObject(typenameMap, typewords) {
  try {
    return exampleValue(typenameMap, typewords, []);
  } catch (e) {
    if (e instanceof Repeat) return null;
    throw e;
  }
}

/**
 * @param {TypeMap} map
 * @param {string[]} words
 * @param {string[]} expanding names of the structs being expanded
 * @returns {any}
 */
function exampleValue(map, words, expanding) {
  let w = words.shift();
  if (w === undefined) throw new Error('empty type');
  let nullable = false;
  if (w === 'nullable') {
    nullable = true;
    w = words.shift();
    if (w === undefined) throw new Error('empty type after nullable');
  }
  /** @type {any} */
  let v;
  if (w === '[]' || w === '{}') {
    try {
      const e = exampleValue(map, words, expanding);
      if (w === '[]') v = [e];
      else setKey((v = {}), 'key1', e);
    } catch (e) {
      if (!(e instanceof Repeat)) throw e;
      words.length = 0;
      v = nullable ? null : w === '[]' ? [] : {};
    }
  } else if (basicSet.has(w)) {
    v = basicExample(w);
  } else {
    if (!hasLetter(w)) throw new Error('unknown keyword in type');
    if (words.length > 0) throw new Error('leftover token in type');
    const t = map.get(w);
    if (t === undefined) throw new Error('identifier for unknown type ' + w);
    try {
      v = namedExample(map, w, t, expanding);
    } catch (e) {
      if (nullable && e instanceof Repeat) return null;
      throw e;
    }
  }
  if (words.length > 0) throw new Error('leftover token in type');
  return v;
}

/** @param {string} w */
function basicExample(w) {
  if (w === 'bool') return false;
  if (integerWords.has(w) || w === 'float32' || w === 'float64') return 0;
  if (w === 'int64s' || w === 'uint64s') return '0';
  if (w === 'string') return '';
  if (w === 'timestamp') return nowText();
  return '...';
}

/**
 * @param {TypeMap} map
 * @param {string} name
 * @param {NamedType} t
 * @param {string[]} expanding
 */
function namedExample(map, name, t, expanding) {
  switch (typeKind(t)) {
    case 'struct': {
      if (expanding.includes(name)) throw new Repeat(name);
      expanding.push(name);
      try {
        /** @type {Record<string, any>} */
        const o = {};
        for (const f of t.Fields || []) setKey(o, f.Name, exampleValue(map, [...f.Typewords], expanding));
        return o;
      } finally {
        expanding.pop();
      }
    }
    case 'strings':
    case 'ints':
      return (t.Values || [])[0].Value;
    case 'empty':
      return null;
    default:
      throw new Error('unknown named type: ' + JSON.stringify(t));
  }
}

/**
 * The example value as JSON text, one tab per level. Leaves the list alone.
 * @param {TypeMap} typenameMap
 * @param {readonly string[]} typewords
 */
export function ParamJSON(typenameMap, typewords) {
  return JSON.stringify(exampleObject(typenameMap, [...typewords]), null, '\t');
}

/**
 * @param {CommentApp} app
 * @param {string} text
 */
function commentSpan(app, text) {
  return dom.span(app.style.comment, text);
}

/**
 * The example text of a typeword list as pieces of text and comment spans.
 * Consumes the list.
 * @param {CommentApp} app
 * @param {TypeMap} typenameMap
 * @param {string[]} typewords
 * @param {string} firstIndent put in front of the first line
 * @param {string} laterIndent indentation of the value's further lines
 * @returns {Piece[]}
 */
export function typeJS0(app, typenameMap, typewords, firstIndent, laterIndent) {
  return textOf(app, typenameMap, typewords, firstIndent, laterIndent, []);
}

/**
 * @param {CommentApp} app
 * @param {TypeMap} map
 * @param {string[]} words
 * @param {string} firstIndent
 * @param {string} laterIndent
 * @param {string[]} expanding
 * @returns {Piece[]}
 */
function textOf(app, map, words, firstIndent, laterIndent, expanding) {
  const given = JSON.stringify(words);
  if (words.length === 0) throw new Error('invalid empty typewords');
  let nullable = false;
  if (words[0] === 'nullable') {
    nullable = true;
    words.shift();
    if (words.length === 0) throw new Error('invalid empty nullable typewords');
  }
  const w = /** @type {string} */ (words.shift());
  /** @type {Piece[]} */
  const r = [firstIndent];
  /** @param {string} empty */
  const cut = (/** @type {Repeat} */ e, empty) => {
    words.length = 0;
    return [firstIndent, nullable ? 'null' : empty, commentSpan(app, '  /* recursive ' + e.name + ' */')];
  };
  if (w === 'any') r.push('"..."');
  else if (w === 'bool') r.push('false');
  else if (integerWords.has(w)) r.push('0');
  else if (w === 'int64s' || w === 'uint64s') r.push('"0"');
  else if (w === 'float32' || w === 'float64') r.push('0.0');
  else if (w === 'string') r.push('""');
  else if (w === 'timestamp') r.push(JSON.stringify(nowText()));
  else if (w === '[]') {
    const inner = laterIndent + '\t';
    try {
      r.push('[\n', ...textOf(app, map, words, inner, inner, expanding), '\n', laterIndent, ']');
    } catch (e) {
      if (e instanceof Repeat) return cut(e, '[]');
      throw e;
    }
  } else if (w === '{}') {
    const inner = laterIndent + '\t';
    try {
      r.push('{\n', inner, '"key1": ', ...textOf(app, map, words, '', inner, expanding), '\n', laterIndent, '}');
    } catch (e) {
      if (e instanceof Repeat) return cut(e, '{}');
      throw e;
    }
  } else {
    if (w === '' || !hasLetter(w)) throw new Error('invalid field type: ' + given);
    const t = map.get(w);
    if (t === undefined) throw new Error('unknown type');
    switch (typeKind(t)) {
      case 'strings': {
        const values = t.Values || [];
        r.push(
          JSON.stringify(values[0].Value),
          commentSpan(
            app,
            '  /* or: ' +
              values
                .slice(1)
                .map((v) => JSON.stringify(v.Value))
                .join(', ') +
              ' */',
          ),
        );
        break;
      }
      case 'ints': {
        const values = t.Values || [];
        r.push(
          JSON.stringify(values[0].Value),
          commentSpan(
            app,
            '  /* (' +
              values[0].Name +
              '), or: ' +
              values
                .slice(1)
                .map((v) => JSON.stringify(v.Value) + ' (' + v.Name + ')')
                .join(', ') +
              ' */',
          ),
        );
        break;
      }
      case 'empty':
        r.push('null', commentSpan(app, '  /* ' + w + ' documents no values */'));
        break;
      case 'struct':
        if (expanding.includes(w)) {
          if (nullable) return cut(new Repeat(w), '');
          throw new Repeat(w);
        }
        expanding.push(w);
        try {
          r.push(...structText(app, map, t, laterIndent, expanding));
        } finally {
          expanding.pop();
        }
        break;
      default:
        throw new Error('unknown named type: ' + JSON.stringify(t));
    }
  }
  if (words.length > 0) throw new Error('leftover tokens in type: ' + given);
  return r;
}

/**
 * The block of a struct's fields, aligned and commented.
 * @param {CommentApp} app
 * @param {TypeMap} map
 * @param {NamedType} t
 * @param {string} laterIndent
 * @param {string[]} expanding
 * @returns {Piece[]}
 */
function structText(app, map, t, laterIndent, expanding) {
  const fields = t.Fields || [];
  const indent = laterIndent + '\t';
  const nameWidth = Math.max(0, ...fields.map((f) => f.Name.length));
  let valueWidth = 'false,\t'.length;
  if (fields.some((f) => f.Typewords[f.Typewords.length - 1] === 'timestamp')) {
    valueWidth = JSON.stringify(nowText()).length + 2;
  }
  /** @type {Piece[]} */
  const r = ['{\n'];
  fields.forEach((f, i) => {
    const inline = isInline(f.Typewords);
    /** @type {Piece[]} */
    let value;
    try {
      value = textOf(app, map, [...f.Typewords], inline ? ' '.repeat(nameWidth - f.Name.length) : '', indent, expanding);
    } catch (e) {
      // A struct that holds itself with nothing to cut at: mark the repetition.
      if (!(e instanceof Repeat)) throw e;
      value = ['null', commentSpan(app, '  /* recursive ' + e.name + ' */')];
    }
    const comment = formatComment(f.Docs, indent);
    const line = [indent, '"' + f.Name + '": ', ...value, i < fields.length - 1 ? ',' : ''];
    if (comment.length > 1 || !inline) {
      r.push('\n', commentSpan(app, comment.join('')), ...line, '\n');
    } else {
      const pad = ' '.repeat(Math.max(0, valueWidth - ParamJSON(map, f.Typewords).length));
      r.push(...line, pad, comment.length ? commentSpan(app, comment.join('')) : '\n');
    }
  });
  r.push(laterIndent, '}');
  return r;
}

/**
 * The example text block of a named type under a variable name.
 * @param {CommentApp} app
 * @param {TypeMap} typenameMap
 * @param {string} varName
 * @param {NamedType} record
 */
export function TypeJS(app, typenameMap, varName, record) {
  return dom.span(
    commentSpan(app, formatComment(record.Docs, '').join('')),
    'var ',
    varName,
    ' = ',
    ...typeJS0(app, typenameMap, [record.Name], '', ''),
    '\n\n',
  );
}

/**
 * The example text block of one parameter.
 * @param {CommentApp} app
 * @param {TypeMap} typenameMap
 * @param {string} varName
 * @param {readonly string[]} typewords
 */
export function VarJS(app, typenameMap, varName, typewords) {
  const w = typewords[0] === 'nullable' ? typewords[1] : typewords[0];
  if (w !== undefined && isIdentifier(w)) {
    const t = typenameMap.get(w);
    if (t === undefined) throw new Error('unknown identifier for type');
    return TypeJS(app, typenameMap, varName, t);
  }
  return dom.span('var ', varName, ' = ', ParamJSON(typenameMap, typewords), ';\n\n');
}

/**
 * Comment lines for a docs text, each ending in a newline.
 * @param {string} text
 * @param {string} indent
 * @returns {string[]}
 */
export function formatComment(text, indent) {
  const t = text.trim();
  if (t === '') return [];
  let indentWidth = 0;
  for (const c of indent) indentWidth += c === '\t' ? tabSize : 1;
  const width = Math.max(40, 100 - indentWidth - 3);
  /** @type {string[]} */
  const lines = [];
  for (const line of t.split('\n')) {
    for (const l of wrap(line, width)) lines.push(indent + '// ' + l + '\n');
  }
  return lines;
}

/**
 * Word-wraps a line of text into lines shorter than maxLength, unless a
 * single word is longer.
 * @param {string} text
 * @param {number} maxLength
 * @returns {string[]}
 */
export function wrap(text, maxLength) {
  /** @type {string[]} */
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line === '') line = word;
    else if (line.length + 1 + word.length < maxLength) line += ' ' + word;
    else {
      lines.push(line);
      line = word;
    }
  }
  if (line !== '') lines.push(line);
  return lines;
}
