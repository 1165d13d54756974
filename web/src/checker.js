// Checks of a fetched API descriptor and documentation tree. A document with
// any fault is refused as a whole, with one message naming the first fault's
// place. The checks touch no page elements and keep no state between calls.

/** The protocol version this app speaks. */
export const supportedDazevoVersion = 1;

/**
 * @typedef {'string' | 'number' | 'array'} Kind
 * @typedef {[string, Kind][]} Members
 */

/** @type {Members} */
const descriptorMembers = [
  ['id', 'string'],
  ['title', 'string'],
  ['functions', 'array'],
  ['baseurl', 'string'],
  ['version', 'string'],
  ['dazevoVersion', 'number'],
  ['vovovovarVersion', 'number'],
];

/** @type {Members} */
const sectionMembers = [
  ['Name', 'string'],
  ['Docs', 'string'],
  ['Functions', 'array'],
  ['Sections', 'array'],
  ['Structs', 'array'],
  ['Ints', 'array'],
  ['Strings', 'array'],
];

/** @type {Members} */
const functionMembers = [
  ['Name', 'string'],
  ['Docs', 'string'],
  ['Params', 'array'],
  ['Returns', 'array'],
];

/** @type {Members} */
const argMembers = [
  ['Name', 'string'],
  ['Typewords', 'array'],
];

/** @type {Members} */
const structMembers = [
  ['Name', 'string'],
  ['Docs', 'string'],
  ['Fields', 'array'],
];

/** @type {Members} */
const fieldMembers = [
  ['Name', 'string'],
  ['Docs', 'string'],
  ['Typewords', 'array'],
];

/** @type {Members} */
const enumMembers = [
  ['Name', 'string'],
  ['Docs', 'string'],
  ['Values', 'array'],
];

/** @type {Members} */
const intValueMembers = [
  ['Name', 'string'],
  ['Value', 'number'],
  ['Docs', 'string'],
];

/** @type {Members} */
const stringValueMembers = [
  ['Name', 'string'],
  ['Value', 'string'],
  ['Docs', 'string'],
];

/** The typewords that end a type on their own. */
export const basicTypewords = [
  'any',
  'bool',
  'int8',
  'uint8',
  'int16',
  'uint16',
  'int32',
  'uint32',
  'int64',
  'uint64',
  'int64s',
  'uint64s',
  'float32',
  'float64',
  'string',
  'timestamp',
];

const basicSet = new Set(basicTypewords);

/**
 * The failure of a documentation or descriptor check.
 * @param {string} path
 * @param {string} message
 */
export function parseError(path, message) {
  return new Error('invalid vovovovar at ' + path + ': ' + message);
}

/**
 * @param {any} o
 * @param {string} key
 * @returns {any}
 */
function member(o, key) {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined;
}

/**
 * Tests for the shape of descriptors and documentation trees. The static
 * methods throw the first fault as an error with a message naming its place.
 */
export class checker {
  /**
   * The kind name of a value as the messages name it.
   * @param {any} v
   */
  static kindName(v) {
    if (v === null) return 'null';
    if (v === undefined) return 'undefined';
    if (typeof v === 'string') return 'string';
    if (typeof v === 'number') return 'number';
    if (Array.isArray(v)) return 'array';
    if (typeof v === 'object') return 'struct';
    return 'other';
  }

  /**
   * Tests that a value is a record holding the required members.
   * @param {string} path
   * @param {any} v
   * @param {Members} members
   */
  static checkObject(path, v, members) {
    if (typeof v !== 'object') throw parseError(path, 'not a struct object');
    if (v === null) throw parseError(path, 'not a struct object, but null');
    for (const [name, kind] of members) {
      const got = checker.kindName(member(v, name));
      if (got === 'undefined') throw parseError(path + '.' + name, 'missing field');
      if (got !== kind) throw parseError(path + '.' + name, 'wrong type ' + got + ', expected ' + kind);
    }
  }

  /**
   * Runs a test over every element of an array member.
   * @param {string} path
   * @param {any} v
   * @param {string} name
   * @param {(path: string, e: any) => void} fn
   */
  static checkEach(path, v, name, fn) {
    const list = v[name];
    for (let i = 0; i < list.length; i++) fn(path + '.' + name + '[' + i + ']', list[i]);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkString(path, v) {
    if (typeof v !== 'string') throw parseError(path, 'expected string, saw ' + typeof v);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkJSON(path, v) {
    checker.checkObject(path, v, descriptorMembers);
    checker.checkEach(path, v, 'functions', checker.checkString);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkSection(path, v) {
    checker.checkObject(path, v, sectionMembers);
    checker.checkEach(path, v, 'Functions', checker.checkFunction);
    checker.checkEach(path, v, 'Sections', checker.checkSection);
    checker.checkEach(path, v, 'Structs', checker.checkStruct);
    checker.checkEach(path, v, 'Ints', checker.checkInts);
    checker.checkEach(path, v, 'Strings', checker.checkStrings);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkFunction(path, v) {
    checker.checkObject(path, v, functionMembers);
    checker.checkEach(path, v, 'Params', checker.checkArg);
    checker.checkEach(path, v, 'Returns', checker.checkArg);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkArg(path, v) {
    checker.checkObject(path, v, argMembers);
    checker.checkEach(path, v, 'Typewords', checker.checkString);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkStruct(path, v) {
    checker.checkObject(path, v, structMembers);
    checker.checkEach(path, v, 'Fields', checker.checkField);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkField(path, v) {
    checker.checkObject(path, v, fieldMembers);
    checker.checkEach(path, v, 'Typewords', checker.checkString);
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkInts(path, v) {
    checker.checkObject(path, v, enumMembers);
    checker.checkEach(path, v, 'Values', (p, e) => checker.checkObject(p, e, intValueMembers));
  }

  /**
   * @param {string} path
   * @param {any} v
   */
  static checkStrings(path, v) {
    checker.checkObject(path, v, enumMembers);
    checker.checkEach(path, v, 'Values', (p, e) => checker.checkObject(p, e, stringValueMembers));
  }

  /**
   * The path of a named element, such as .Sections[0 (Signatures)].
   * @param {string} path
   * @param {string} name
   * @param {number} index
   * @param {{Name: string}} e
   */
  static makePath(path, name, index, e) {
    return path + '.' + name + '[' + index + ' (' + e.Name + ')]';
  }

  /**
   * Puts a type or enum value name into the shared identifier set.
   * @param {Set<string>} idents
   * @param {string} path
   * @param {string} name
   */
  static markIdent(idents, path, name) {
    if (idents.has(name)) throw parseError(path, 'duplicate type ' + name);
    idents.add(name);
  }

  /**
   * @param {Set<string>} idents
   * @param {string} path
   * @param {any} sec
   */
  static walkTypeNames(idents, path, sec) {
    sec.Structs.forEach((/** @type {any} */ t, /** @type {number} */ i) =>
      checker.markIdent(idents, checker.makePath(path, 'Structs', i, t), t.Name),
    );
    for (const kind of ['Ints', 'Strings']) {
      sec[kind].forEach((/** @type {any} */ t, /** @type {number} */ i) => {
        const p = checker.makePath(path, kind, i, t);
        checker.markIdent(idents, p, t.Name);
        t.Values.forEach((/** @type {any} */ v, /** @type {number} */ j) =>
          checker.markIdent(idents, checker.makePath(p, 'Values', j, v), v.Name),
        );
      });
    }
    sec.Sections.forEach((/** @type {any} */ s, /** @type {number} */ i) =>
      checker.walkTypeNames(idents, checker.makePath(path, 'Sections', i, s), s),
    );
  }

  /**
   * @param {Set<string>} functions
   * @param {string} path
   * @param {any} sec
   */
  static walkFunctionNames(functions, path, sec) {
    sec.Functions.forEach((/** @type {any} */ fn, /** @type {number} */ i) => {
      const p = checker.makePath(path, 'Functions', i, fn);
      if (functions.has(fn.Name)) throw parseError(p, 'duplicate function name ' + fn.Name);
      functions.add(fn.Name);
      for (const [kind, message] of [
        ['Params', 'duplicate parameter name'],
        ['Returns', 'duplicate return name'],
      ]) {
        const names = new Set();
        fn[kind].forEach((/** @type {any} */ a, /** @type {number} */ j) => {
          if (names.has(a.Name)) throw parseError(checker.makePath(p, kind, j, a), message);
          names.add(a.Name);
        });
      }
    });
    sec.Sections.forEach((/** @type {any} */ s, /** @type {number} */ i) =>
      checker.walkFunctionNames(functions, checker.makePath(path, 'Sections', i, s), s),
    );
  }

  /**
   * @param {Set<string>} idents
   * @param {string} path
   * @param {any} sec
   */
  static walkTypewords(idents, path, sec) {
    sec.Structs.forEach((/** @type {any} */ t, /** @type {number} */ i) => {
      const p = checker.makePath(path, 'Structs', i, t);
      t.Fields.forEach((/** @type {any} */ f, /** @type {number} */ j) =>
        checker.checkTypewords(idents, checker.makePath(p, 'Fields', j, f), f.Typewords, true),
      );
    });
    sec.Functions.forEach((/** @type {any} */ fn, /** @type {number} */ i) => {
      const p = checker.makePath(path, 'Functions', i, fn);
      for (const kind of ['Params', 'Returns']) {
        fn[kind].forEach((/** @type {any} */ a, /** @type {number} */ j) =>
          checker.checkTypewords(idents, checker.makePath(p, kind, j, a), a.Typewords, true),
        );
      }
    });
    sec.Sections.forEach((/** @type {any} */ s, /** @type {number} */ i) =>
      checker.walkTypewords(idents, checker.makePath(path, 'Sections', i, s), s),
    );
  }

  /**
   * Tests one typeword list against the grammar and the identifier set.
   * @param {Set<string>} idents
   * @param {string} path
   * @param {string[]} words
   * @param {boolean} nullable whether "nullable" may come next
   */
  static checkTypewords(idents, path, words, nullable) {
    if (words.length === 0) throw parseError(path, 'unexpected end of typewords');
    const [w, ...rest] = words;
    if (w === 'nullable') {
      if (!nullable) throw parseError(path, 'repeated nullable in typewords');
      if (rest.length === 0) throw parseError(path, 'missing typeword after nullable');
      checker.checkTypewords(idents, path, rest, false);
      return;
    }
    if (w === '[]' || w === '{}') {
      if (rest.length === 0) throw parseError(path, 'missing typeword after ' + w);
      checker.checkTypewords(idents, path, rest, true);
      return;
    }
    if (!basicSet.has(w) && !idents.has(w)) throw parseError(path, 'referenced type ' + w + ' does not exist');
    if (rest.length > 0) throw parseError(path, 'leftover typewords ' + rest.join(','));
  }
}

/**
 * Checks a fetched API descriptor and returns it unchanged.
 * @param {any} v
 */
export function parseJSON(v) {
  checker.checkJSON('', v);
  return v;
}

/**
 * Checks a fetched documentation tree in four stages (structure, type names,
 * function names, typewords), each over the whole tree, and returns it
 * unchanged.
 * @param {any} v
 */
export function parseSection(v) {
  checker.checkSection('', v);
  const idents = new Set();
  checker.walkTypeNames(idents, '', v);
  checker.walkFunctionNames(new Set(), '', v);
  checker.walkTypewords(idents, '', v);
  return v;
}
