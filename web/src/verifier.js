// The value verifier: walks a JSON value alongside a typeword list and returns
// a verified copy of it, or fails with a message that names the place of the
// fault inside the value.

import { basicTypewords } from './checker.js';

/**
 * @typedef {{Name: string, Docs: string, Typewords: string[]}} Field
 * @typedef {{Name: string, Value: any, Docs: string}} EnumValue
 * @typedef {{Name: string, Docs: string, Fields?: Field[], Values?: EnumValue[]}} NamedType
 * @typedef {Map<string, NamedType>} TypeMap
 * @typedef {'struct' | 'strings' | 'ints' | 'empty' | 'unknown'} TypeKind
 */

const integerWords = new Set(['int8', 'uint8', 'int16', 'uint16', 'int32', 'uint32', 'int64', 'uint64']);
const basicSet = new Set(basicTypewords);

/**
 * Classifies a named type's record: a struct when it has fields; an enum by
 * the type of its first value. An enum without values is "empty".
 * @param {NamedType} t
 * @returns {TypeKind}
 */
export function typeKind(t) {
  if (Object.prototype.hasOwnProperty.call(t, 'Fields')) return 'struct';
  if (!Object.prototype.hasOwnProperty.call(t, 'Values') || !Array.isArray(t.Values)) return 'unknown';
  if (t.Values.length === 0) return 'empty';
  const v = t.Values[0].Value;
  if (typeof v === 'string') return 'strings';
  if (typeof v === 'number') return 'ints';
  return 'unknown';
}

/**
 * Sets a key on a fresh object, also for keys such as "__proto__".
 * @param {Record<string, any>} o
 * @param {string} key
 * @param {any} value
 */
function setKey(o, key, value) {
  Object.defineProperty(o, key, { value, enumerable: true, writable: true, configurable: true });
}

/** @param {any} v */
function isInteger(v) {
  return typeof v === 'number' && Number.isInteger(v);
}

/**
 * The value as text in messages, as the language converts it.
 * @param {any} v
 */
function text(v) {
  try {
    return String(v);
  } catch {
    return Object.prototype.toString.call(v);
  }
}

/**
 * Verifies values against typewords with one type map and one setting for
 * undocumented struct keys.
 */
export class verifier {
  /**
   * @param {TypeMap} types
   * @param {boolean} toJS true for values coming into the app
   * @param {boolean} allowUnknownKeys whether struct values may carry undocumented keys
   */
  constructor(types, toJS, allowUnknownKeys) {
    this.types = types;
    this.toJS = toJS;
    this.allowUnknownKeys = allowUnknownKeys;
  }

  /**
   * @param {string} path
   * @param {string} message
   */
  error(path, message) {
    return new Error(path ? path + ': ' + message : message);
  }

  /**
   * @param {string} path
   * @param {any} v
   * @param {string} expected
   */
  mismatch(path, v, expected) {
    return this.error(path, 'got ' + JSON.stringify(v) + ', expected ' + expected);
  }

  /**
   * Returns the verified copy of v, or throws.
   * @param {string} path
   * @param {any} v
   * @param {readonly string[]} typewords not modified
   * @returns {any}
   */
  verify(path, v, typewords) {
    return this.walk(path, v, typewords, 0);
  }

  /**
   * @param {string} path
   * @param {any} v
   * @param {readonly string[]} words
   * @param {number} at index of the first word still to be read
   * @returns {any}
   */
  walk(path, v, words, at) {
    if (at >= words.length) throw this.error(path, 'bad typewords');
    const w = words[at];
    if (w === 'nullable') {
      if (v === null) return null;
      return this.walk(path, v, words, at + 1);
    }
    if (w === '[]') {
      if (!Array.isArray(v)) throw this.mismatch(path, v, 'array');
      return v.map((e, i) => this.walk(path + '[' + i + ']', e, words, at + 1));
    }
    if (w === '{}') {
      if (v === null || typeof v !== 'object') throw this.mismatch(path, v, 'object');
      /** @type {Record<string, any>} */
      const r = {};
      for (const k of Object.keys(v)) setKey(r, k, this.walk(path + '.' + k, v[k], words, at + 1));
      return r;
    }
    if (at + 1 < words.length) throw this.mismatch(path, v, 'empty typewords');
    if (basicSet.has(w)) return this.basic(path, v, w);
    return this.named(path, v, w);
  }

  /**
   * @param {string} path
   * @param {any} v
   * @param {string} w
   */
  basic(path, v, w) {
    if (w === 'any') return v;
    if (w === 'bool') {
      if (typeof v !== 'boolean') throw this.mismatch(path, v, 'bool');
      return v;
    }
    if (integerWords.has(w)) {
      if (!isInteger(v)) throw this.mismatch(path, v, 'integer');
      return v;
    }
    if (w === 'float32' || w === 'float64') {
      if (typeof v !== 'number') throw this.mismatch(path, v, 'float');
      return v;
    }
    if (w === 'int64s' || w === 'uint64s') {
      if (isInteger(v)) return BigInt(v).toString();
      if (typeof v === 'string') return v;
      throw this.mismatch(path, v, 'integer fitting in float without precision loss, or string');
    }
    if (w === 'string') {
      if (typeof v !== 'string') throw this.mismatch(path, v, 'string');
      return v;
    }
    // timestamp
    if (!this.toJS && v instanceof Date) {
      if (isNaN(v.getTime())) throw this.error(path, 'invalid date ' + text(v));
      return v.toISOString();
    }
    if (typeof v !== 'string') throw this.mismatch(path, v, 'string, with timestamp');
    const d = new Date(v);
    if (isNaN(d.getTime())) throw this.error(path, 'invalid date ' + v);
    return this.toJS ? d : v;
  }

  /**
   * @param {string} path
   * @param {any} v
   * @param {string} name
   */
  named(path, v, name) {
    const t = this.types.get(name);
    if (t === undefined) throw this.error(path, 'unknown type ' + name);
    if (v === null) throw this.error(path, 'bad value null for named type ' + name);
    switch (typeKind(t)) {
      case 'struct':
        return this.struct(path, v, name, /** @type {Field[]} */ (t.Fields));
      case 'strings': {
        if (typeof v !== 'string') throw this.error(path, 'mistyped value ' + text(v) + ' for named strings ' + name);
        if (!(t.Values || []).some((e) => e.Value === v))
          throw this.error(path, 'unknkown value ' + text(v) + ' for named strings ' + name);
        return v;
      }
      case 'ints': {
        if (!isInteger(v)) throw this.error(path, 'mistyped value ' + text(v) + ' for named ints ' + name);
        if (!(t.Values || []).some((e) => e.Value === v))
          throw this.error(path, 'unknkown value ' + text(v) + ' for named ints ' + name);
        return v;
      }
      case 'empty':
        throw this.error(path, 'bad value ' + text(v) + ' for named type ' + name + ', which documents no values');
      default:
        throw this.error(path, 'unknown type ' + name);
    }
  }

  /**
   * @param {string} path
   * @param {any} v
   * @param {string} name
   * @param {Field[]} fields
   */
  struct(path, v, name, fields) {
    if (typeof v !== 'object') throw this.error(path, 'bad value ' + text(v) + ' for struct ' + name);
    /** @type {Record<string, any>} */
    const r = {};
    for (const f of fields) {
      const fv = Object.prototype.hasOwnProperty.call(v, f.Name) ? v[f.Name] : undefined;
      const copy = this.walk(path + '.' + f.Name, fv, f.Typewords, 0);
      if (copy !== undefined) setKey(r, f.Name, copy);
    }
    if (!this.allowUnknownKeys) {
      const known = new Set(fields.map((f) => f.Name));
      for (const k of Object.keys(v)) {
        if (!known.has(k)) throw this.error(path, 'unknown key ' + k + ' for struct ' + name);
      }
    }
    return r;
  }
}

/**
 * Verifies one parameter or result value.
 * @param {string} path the value's name in messages: "" for a parameter, "result" or "result[i]" for results
 * @param {any} value
 * @param {readonly string[]} typewords
 * @param {boolean} toJS
 * @param {boolean} allowUnknownKeys
 * @param {TypeMap} types
 */
export function verifyArg(path, value, typewords, toJS, allowUnknownKeys, types) {
  return new verifier(types, toJS, allowUnknownKeys).verify(path, value, typewords);
}
