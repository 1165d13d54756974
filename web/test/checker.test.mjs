import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseJSON, parseSection, supportedDazevoVersion } from '../src/checker.js';
import { exampleDocs, exampleDescriptor } from './fixtures/example-docs.mjs';

const prefix = 'invalid vovovovar at ';

/** A minimal empty section. @param {string} name */
const sec = (name, extra = {}) => ({ Name: name, Docs: '', Functions: [], Sections: [], Structs: [], Ints: [], Strings: [], ...extra });
const fn = (name, params = [], returns = []) => ({ Name: name, Docs: '', Params: params, Returns: returns });
const arg = (name, ...tw) => ({ Name: name, Typewords: tw });
const struct = (name, ...fields) => ({ Name: name, Docs: '', Fields: fields.map(([n, ...tw]) => ({ Name: n, Docs: '', Typewords: tw })) });
const ints = (name, ...values) => ({ Name: name, Docs: '', Values: values.map(([n, v]) => ({ Name: n, Value: v, Docs: '' })) });
const strs = (name, ...values) => ({ Name: name, Docs: '', Values: values.map(([n, v]) => ({ Name: n, Value: v, Docs: '' })) });

test('the example descriptor and documentation pass unchanged', () => {
  const d = exampleDescriptor('http://localhost:8080/1/example/');
  assert.equal(parseJSON(d), d);
  const docs = exampleDocs();
  const before = JSON.stringify(docs);
  assert.equal(parseSection(docs), docs);
  assert.equal(JSON.stringify(docs), before);
  assert.equal(supportedDazevoVersion, 1);
});

test('descriptor faults', async (t) => {
  /** @type {[string, (d: any) => any, string][]} */
  const cases = [
    ['not an object', () => 'x', ': not a struct object'],
    ['missing', () => undefined, ': not a struct object'],
    ['null', () => null, ': not a struct object, but null'],
    ['array', () => [], '.id: missing field'],
    ['id missing', (d) => (delete d.id, d), '.id: missing field'],
    ['id tested before title', (d) => (delete d.id, delete d.title, d), '.id: missing field'],
    ['title null', (d) => ((d.title = null), d), '.title: wrong type null, expected string'],
    ['functions object', (d) => ((d.functions = {}), d), '.functions: wrong type struct, expected array'],
    ['baseurl number', (d) => ((d.baseurl = 1), d), '.baseurl: wrong type number, expected string'],
    ['version array', (d) => ((d.version = []), d), '.version: wrong type array, expected string'],
    ['dazevoVersion bool', (d) => ((d.dazevoVersion = true), d), '.dazevoVersion: wrong type other, expected number'],
    ['dazevoVersion string', (d) => ((d.dazevoVersion = '1'), d), '.dazevoVersion: wrong type string, expected number'],
    ['vovovovarVersion missing', (d) => (delete d.vovovovarVersion, d), '.vovovovarVersion: missing field'],
    ['members before elements', (d) => ((d.functions = [1]), delete d.vovovovarVersion, d), '.vovovovarVersion: missing field'],
    ['function name number', (d) => ((d.functions[3] = 7), d), '.functions[3]: expected string, saw number'],
    ['function name null', (d) => ((d.functions[0] = null), d), '.functions[0]: expected string, saw object'],
    ['function name bool', (d) => ((d.functions[1] = false), d), '.functions[1]: expected string, saw boolean'],
  ];
  for (const [name, mutate, want] of cases) {
    await t.test(name, () => {
      const d = mutate(exampleDescriptor('http://x/'));
      assert.throws(() => parseJSON(d), { message: prefix + want });
    });
  }
  await t.test('other versions and extra keys pass', () => {
    const d = { ...exampleDescriptor('http://x/'), dazevoVersion: 2, vovovovarVersion: 1.5, extra: {} };
    assert.equal(parseJSON(d), d);
  });
});

test('structure faults', async (t) => {
  /** @type {[string, (d: any) => any, string][]} */
  const cases = [
    ['root array', () => [], '.Name: missing field'],
    ['root null', () => null, ': not a struct object, but null'],
    ['root missing', () => undefined, ': not a struct object'],
    ['root number', () => 3, ': not a struct object'],
    ['Structs null', (d) => ((d.Structs = null), d), '.Structs: wrong type null, expected array'],
    ['Strings missing', (d) => (delete d.Strings, d), '.Strings: missing field'],
    ['Docs before Functions', (d) => ((d.Docs = 1), (d.Functions = 1), d), '.Docs: wrong type number, expected string'],
    ['own members before elements', (d) => ((d.Functions[0] = null), delete d.Ints, d), '.Ints: missing field'],
    ['null function', (d) => ((d.Functions[2] = null), d), '.Functions[2]: not a struct object, but null'],
    ['Params object', (d) => ((d.Functions[0].Params = {}), d), '.Functions[0].Params: wrong type struct, expected array'],
    ['Returns missing', (d) => (delete d.Functions[1].Returns, d), '.Functions[1].Returns: missing field'],
    ['param typeword number', (d) => ((d.Functions[2].Params[1].Typewords = [5]), d), '.Functions[2].Params[1].Typewords[0]: expected string, saw number'],
    ['result typewords string', (d) => ((d.Functions[2].Returns[0].Typewords = 'int32'), d), '.Functions[2].Returns[0].Typewords: wrong type string, expected array'],
    ['function completely before next function', (d) => ((d.Functions[0].Returns[0].Name = 1), (d.Functions[1].Name = 1), d), '.Functions[0].Returns[0].Name: wrong type number, expected string'],
    ['params before returns', (d) => ((d.Functions[4].Returns[0].Typewords = null), (d.Functions[4].Params[2].Typewords = [null]), d), '.Functions[4].Params[2].Typewords[0]: expected string, saw object'],
    ['functions before subsections', (d) => ((d.Sections[0].Docs = null), (d.Functions[8].Docs = null), d), '.Functions[8].Docs: wrong type null, expected string'],
    ['subsections before structs', (d) => ((d.Structs[0].Fields = null), (d.Sections[0].Functions[1].Params[0].Typewords[0] = {}), d), '.Sections[0].Functions[1].Params[0].Typewords[0]: expected string, saw object'],
    ['struct fields', (d) => ((d.Structs[1].Fields[1].Docs = false), d), '.Structs[1].Fields[1].Docs: wrong type other, expected string'],
    ['structs before ints', (d) => ((d.Ints[0].Values = 1), (d.Structs[0].Fields[4] = 'x'), d), '.Structs[0].Fields[4]: not a struct object'],
    ['int value string', (d) => ((d.Ints[0].Values[1].Value = '2'), d), '.Ints[0].Values[1].Value: wrong type string, expected number'],
    ['int value docs missing', (d) => (delete d.Ints[0].Values[0].Docs, d), '.Ints[0].Values[0].Docs: missing field'],
    ['ints before strings', (d) => ((d.Strings[0].Values = null), (d.Ints[0].Values[0].Name = null), d), '.Ints[0].Values[0].Name: wrong type null, expected string'],
    ['string value number', (d) => ((d.Strings[0].Values[4].Value = 4), d), '.Strings[0].Values[4].Value: wrong type number, expected string'],
    ['deep subsection', (d) => (d.Sections[0].Sections.push(sec('Deep', { Structs: [{ Name: 'X', Docs: '' }] })), d), '.Sections[0].Sections[0].Structs[0].Fields: missing field'],
    ['structure before duplicates', (d) => (d.Structs.push(struct('ExampleType')), (d.Sections[0].Ints = [{}]), d), '.Sections[0].Ints[0].Name: missing field'],
  ];
  for (const [name, mutate, want] of cases) {
    await t.test(name, () => {
      assert.throws(() => parseSection(mutate(exampleDocs())), { message: prefix + want });
    });
  }
  await t.test('fractional int value, other members and empty enums pass', () => {
    const d = exampleDocs();
    d.Ints[0].Values[0].Value = 1.5;
    d.Ints.push(ints('NoInts'));
    d.Strings.push(strs('NoStrings'));
    Object.assign(d, { DazevoVersion: 'x', Version: 3, Other: null });
    assert.doesNotThrow(() => parseSection(d));
  });
});

test('name faults', async (t) => {
  /** @type {[string, any, string][]} */
  const cases = [
    ['struct twice', sec('R', { Structs: [struct('A'), struct('A')] }), '.Structs[1 (A)]: duplicate type A'],
    ['struct named like an int value elsewhere', sec('R', { Ints: [ints('I', ['V', 1])], Sections: [sec('S', { Structs: [struct('V')] })] }), '.Sections[0 (S)].Structs[0 (V)]: duplicate type V'],
    ['struct before int value in one section', sec('R', { Structs: [struct('V')], Ints: [ints('I', ['V', 1])] }), '.Ints[0 (I)].Values[0 (V)]: duplicate type V'],
    ['ints before strings', sec('R', { Strings: [strs('S', ['X', 'x'])], Ints: [ints('I', ['X', 1])] }), '.Strings[0 (S)].Values[0 (X)]: duplicate type X'],
    ['enum named like its value', sec('R', { Strings: [strs('S', ['S', 's'])] }), '.Strings[0 (S)].Values[0 (S)]: duplicate type S'],
    ['int value twice', sec('R', { Ints: [ints('I', ['A', 1], ['A', 2])] }), '.Ints[0 (I)].Values[1 (A)]: duplicate type A'],
    ['type names before function names', sec('R', { Functions: [fn('f'), fn('f')], Sections: [sec('S', { Structs: [struct('T'), struct('T')] })] }), '.Sections[0 (S)].Structs[1 (T)]: duplicate type T'],
    ['function in two sections', sec('R', { Functions: [fn('f')], Sections: [sec('S', { Functions: [fn('g'), fn('f')] })] }), '.Sections[0 (S)].Functions[1 (f)]: duplicate function name f'],
    ['parameter twice', sec('R', { Functions: [fn('f', [arg('a', 'int32'), arg('a', 'string')])] }), '.Functions[0 (f)].Params[1 (a)]: duplicate parameter name'],
    ['unnamed parameters collide', sec('R', { Functions: [fn('f', [arg('', 'int32'), arg('', 'int32')])] }), '.Functions[0 (f)].Params[1 ()]: duplicate parameter name'],
    ['result twice', sec('R', { Functions: [fn('f', [], [arg('r', 'int32'), arg('r', 'int32')])] }), '.Functions[0 (f)].Returns[1 (r)]: duplicate return name'],
    ['params of the first function before the next name', sec('R', { Functions: [fn('f', [arg('a', 'bool'), arg('a', 'bool')]), fn('f')] }), '.Functions[0 (f)].Params[1 (a)]: duplicate parameter name'],
    ['function names before typewords', sec('R', { Functions: [fn('f', [arg('a', 'Missing')]), fn('f')] }), '.Functions[1 (f)]: duplicate function name f'],
  ];
  for (const [name, doc, want] of cases) {
    await t.test(name, () => assert.throws(() => parseSection(doc), { message: prefix + want }));
  }
  await t.test('a parameter and a result may share a name; names need not be identifiers', () => {
    const doc = sec('R', {
      Functions: [fn('f', [arg('x', 'int32')], [arg('x', 'int32')]), fn('', [], [])],
      Sections: [sec('R'), sec('R')],
      Structs: [struct('', ['a', 'int32'], ['a', 'string'])],
    });
    assert.doesNotThrow(() => parseSection(doc));
  });
});

test('typeword faults', async (t) => {
  /** @type {[string[], string | null][]} */
  const cases = [
    [[], 'unexpected end of typewords'],
    [['nullable'], 'missing typeword after nullable'],
    [['nullable', 'nullable', 'int32'], 'repeated nullable in typewords'],
    [['[]'], 'missing typeword after []'],
    [['{}'], 'missing typeword after {}'],
    [['[]', 'nullable'], 'missing typeword after nullable'],
    [['int32', 'string'], 'leftover typewords string'],
    [['int32', 'string', 'int32'], 'leftover typewords string,int32'],
    [['Missing'], 'referenced type Missing does not exist'],
    [['T', 'int32'], 'leftover typewords int32'],
    [['Missing', 'int32'], 'referenced type Missing does not exist'],
    [['nullable', '[]', 'nullable', 'int32'], null],
    [['[]', '{}', 'nullable', 'T'], null],
    [['{}', '[]', '[]', 'timestamp'], null],
    [['nullable', 'E'], null],
    [['V'], null], // an enum value name passes here; the verifier refuses it later
  ];
  for (const [words, want] of cases) {
    await t.test(JSON.stringify(words), () => {
      const doc = sec('R', {
        Structs: [struct('T', ['a', 'int32'])],
        Ints: [ints('E', ['V', 1])],
        Functions: [fn('f', [arg('p', ...words)])],
      });
      if (want === null) assert.doesNotThrow(() => parseSection(doc));
      else assert.throws(() => parseSection(doc), { message: prefix + '.Functions[0 (f)].Params[0 (p)]: ' + want });
    });
  }
  await t.test('walk order: struct fields, then params, then results, then subsections', async (t) => {
    /** @type {[string, any, string][]} */
    const order = [
      ['fields first', sec('R', { Structs: [struct('T', ['a', 'X'])], Functions: [fn('f', [arg('p', 'Y')])] }), '.Structs[0 (T)].Fields[0 (a)]: referenced type X does not exist'],
      ['params before results', sec('R', { Functions: [fn('f', [arg('p', 'Y')], [arg('r', 'Z')])] }), '.Functions[0 (f)].Params[0 (p)]: referenced type Y does not exist'],
      ['results', sec('R', { Functions: [fn('f', [arg('p', 'int32')], [arg('r', 'Z')])] }), '.Functions[0 (f)].Returns[0 (r)]: referenced type Z does not exist'],
      ['own before subsections', sec('R', { Sections: [sec('S', { Functions: [fn('g', [arg('p', 'A')])] })], Functions: [fn('f', [], [arg('r', 'B')])] }), '.Functions[0 (f)].Returns[0 (r)]: referenced type B does not exist'],
      ['subsection', sec('R', { Sections: [sec('S', { Functions: [fn('g', [arg('p', '[]')])] })] }), '.Sections[0 (S)].Functions[0 (g)].Params[0 (p)]: missing typeword after []'],
      ['types of any section', sec('R', { Sections: [sec('S', { Structs: [struct('T', ['n', 'nullable', 'U'])] })], Strings: [strs('U', ['u', 'u'])] }), null],
    ];
    for (const [name, doc, want] of order) {
      await t.test(name, () => {
        if (want === null) assert.doesNotThrow(() => parseSection(doc));
        else assert.throws(() => parseSection(doc), { message: prefix + want });
      });
    }
  });
});
