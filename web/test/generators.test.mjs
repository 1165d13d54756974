import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseHTML } from 'linkedom';

const { window } = parseHTML('<!doctype html><html><head></head><body></body></html>');
Object.assign(globalThis, { document: window.document, HTMLElement: window.HTMLElement, Element: window.Element });

const g = await import('../src/generators.js');
const { verifyArg } = await import('../src/verifier.js');
const { exampleDocs } = await import('./fixtures/example-docs.mjs');

const app = { style: { comment: { className: 'comment' } } };
const field = (name, docs, ...tw) => ({ Name: name, Docs: docs, Typewords: tw });
const struct = (name, docs, ...fields) => ({ Name: name, Docs: docs, Fields: fields });
const enumOf = (name, docs, ...values) => ({ Name: name, Docs: docs, Values: values.map(([n, v]) => ({ Name: n, Value: v, Docs: '' })) });

/** The type map of a documentation tree, as the docs view builds it. */
function typeMap(section, map = new Map()) {
  for (const t of [...section.Structs, ...section.Strings, ...section.Ints]) map.set(t.Name, t);
  for (const s of section.Sections) typeMap(s, map);
  return map;
}

const exampleTypes = typeMap(exampleDocs());
const types = new Map([
  ...exampleTypes,
  ['T', struct('T', 'T docs.', field('ID', '', 'int32'), field('Name', 'D', 'string'))],
  ['One', enumOf('One', '', ['OnlyX', 'x'])],
  ['Times', struct('Times', '', field('When', '', '[]', 'timestamp'), field('N', '', 'int32'))],
  ['Floaty', struct('Floaty', '', field('F', 'ratio', 'float32'), field('Longer', '', 'bool'))],
  ['Empty', struct('Empty', '')],
  ['Odd', { Name: 'Odd', Docs: '' }],
  ['NoValues', { Name: 'NoValues', Docs: '', Values: [] }],
]);

/** The text of example pieces, and the texts of their comment spans. */
function flatten(pieces) {
  let text = '';
  const comments = [];
  for (const p of pieces) {
    if (typeof p === 'string') text += p;
    else {
      assert.equal(p.className, 'comment');
      text += p.textContent;
      comments.push(p.textContent);
    }
  }
  return { text, comments };
}

/** A timestamp as the examples show it, for comparing texts made at another instant. */
const stamp = /\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z/g;
const T = '0000-00-00T00:00:00.000Z';
const unstamp = (s) => s.replace(stamp, T);

test('example values and their JSON text', async (t) => {
  /** @type {[string[], string][]} */
  const cases = [
    [['bool'], 'false'],
    [['int8'], '0'],
    [['uint64'], '0'],
    [['int64s'], '"0"'],
    [['nullable', 'int64s'], '"0"'],
    [['uint64s'], '"0"'],
    [['float32'], '0'],
    [['string'], '""'],
    [['any'], '"..."'],
    [['timestamp'], `"${T}"`],
    [['nullable', 'bool'], 'false'],
    [['[]', 'string'], '[\n\t""\n]'],
    [['[]', '{}', 'bool'], '[\n\t{\n\t\t"key1": false\n\t}\n]'],
    [['{}', 'nullable', '[]', 'int32'], '{\n\t"key1": [\n\t\t0\n\t]\n}'],
    [['Status'], '"new"'],
    [['Flags'], '1'],
    [['nullable', 'Flags'], '1'],
    [['Empty'], '{}'],
    [['NestedType'], '{\n\t"ID": 0,\n\t"Name": ""\n}'],
    [
      ['ExampleType'],
      '{\n\t"ID": 0,\n\t"Nested": {\n\t\t"ID": 0,\n\t\t"Name": ""\n\t},\n\t"Array": [\n\t\t""\n\t],\n\t"Map": {\n\t\t"key1": "..."\n\t},\n\t"Any": "..."\n}',
    ],
  ];
  for (const [words, want] of cases) {
    await t.test(JSON.stringify(words), () => {
      const frozen = Object.freeze([...words]);
      assert.equal(unstamp(g.ParamJSON(types, frozen)), want);
      const list = [...words];
      const value = g.exampleObject(types, list);
      assert.equal(list.length, 0, 'exampleObject consumes its list');
      assert.equal(unstamp(JSON.stringify(value, null, '\t')), want);
    });
  }
  await t.test('the example of a nullable int64s is the string 0', () => {
    assert.equal(g.exampleObject(types, ['nullable', 'int64s']), '0');
  });
  await t.test('the timestamp is the current time', () => {
    const before = Date.now();
    const v = g.exampleObject(types, ['timestamp']);
    assert.match(v, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.ok(Math.abs(Date.parse(v) - before) < 5000);
  });
});

test('example value failures', async (t) => {
  /** @type {[string[], string][]} */
  const cases = [
    [[], 'empty type'],
    [['nullable'], 'empty type after nullable'],
    [['[]'], 'empty type'],
    [['int32', 'string'], 'leftover token in type'],
    [['[]', 'int32', 'int32'], 'leftover token in type'],
    [['123'], 'unknown keyword in type'],
    [['-'], 'unknown keyword in type'],
    [['T', 'int32'], 'leftover token in type'],
    [['Missing'], 'identifier for unknown type Missing'],
    [['FlagRead'], 'identifier for unknown type FlagRead'],
    [['Odd'], 'unknown named type: {"Name":"Odd","Docs":""}'],
  ];
  for (const [words, want] of cases) {
    await t.test(JSON.stringify(words), () => {
      assert.throws(() => g.exampleObject(types, [...words]), { message: want });
      assert.throws(() => g.ParamJSON(types, words), { message: want });
    });
  }
});

test('example text of typewords', async (t) => {
  /** @type {[string[], string, string, string, string[]?][]} */
  const cases = [
    [['any'], '', '', '"..."'],
    [['bool'], '  ', '\t', '  false'],
    [['uint16'], '', '', '0'],
    [['int64s'], '', '', '"0"'],
    [['float64'], '', '', '0.0'],
    [['nullable', 'string'], ' ', '', ' ""'],
    [['timestamp'], '', '', `"${T}"`],
    [['[]', 'string'], '', '', '[\n\t""\n]'],
    [['[]', 'string'], 'X', '\t', 'X[\n\t\t""\n\t]'],
    [['{}', 'int32'], '', '\t', '{\n\t\t"key1": 0\n\t}'],
    [['[]', '{}', 'bool'], '', '', '[\n\t{\n\t\t"key1": false\n\t}\n]'],
    [['Status'], '', '', '"new"  /* or: "pending", "active", "completed", "failed" */', ['  /* or: "pending", "active", "completed", "failed" */']],
    [['One'], '', '', '"x"  /* or:  */'],
    [['Flags'], '', '', '1  /* (FlagRead), or: 2 (FlagWrite) */', ['  /* (FlagRead), or: 2 (FlagWrite) */']],
    [['nullable', 'Flags'], '', '', '1  /* (FlagRead), or: 2 (FlagWrite) */'],
    [['Empty'], '', '', '{\n}'],
    [['Empty'], '', '\t\t', '{\n\t\t}'],
    [['NestedType'], '', '', '{\n\t"ID":   0,      \n\t"Name": ""     \n}'],
    [['T'], '', '', '{\n\t"ID":   0,      \n\t"Name": ""     \t// D\n}', ['\t// D\n']],
    [['[]', 'T'], '', '', '[\n\t{\n\t\t"ID":   0,      \n\t\t"Name": ""     \t\t// D\n\t}\n]'],
    [['Times'], '', '', `{\n\n\t"When": [\n\t\t"${T}"\n\t],\n\t"N":    0${' '.repeat(27)}\n}`],
    [['Floaty'], '', '', '{\n\t"F":      0.0,      \t// ratio\n\t"Longer": false  \n}'],
    [
      ['ExampleType'],
      '',
      '',
      '{\n' +
        '\t"ID":     0,      \n' +
        '\n\t"Nested": {\n\t\t"ID":   0,      \n\t\t"Name": ""     \n\t},\n' +
        '\n\t"Array": [\n\t\t""\n\t],\n' +
        '\n\t"Map": {\n\t\t"key1": "..."\n\t},\n' +
        '\t"Any":    "..."  \n' +
        '}',
    ],
  ];
  for (const [words, first, later, want, comments] of cases) {
    await t.test(`${JSON.stringify(words)} ${JSON.stringify(first)} ${JSON.stringify(later)}`, () => {
      const list = [...words];
      const got = flatten(g.typeJS0(app, types, list, first, later));
      assert.equal(list.length, 0, 'typeJS0 consumes its list');
      assert.equal(unstamp(got.text), want);
      if (comments) assert.deepEqual(got.comments, comments);
    });
  }
});

test('example text failures', async (t) => {
  /** @type {[string[], string][]} */
  const cases = [
    [[], 'invalid empty typewords'],
    [['nullable'], 'invalid empty nullable typewords'],
    [['[]'], 'invalid empty typewords'],
    [['12'], 'invalid field type: ["12"]'],
    [['nullable', ''], 'invalid field type: ["nullable",""]'],
    [['[]', '-'], 'invalid field type: ["-"]'],
    [['Missing'], 'unknown type'],
    [['Odd'], 'unknown named type: {"Name":"Odd","Docs":""}'],
    [['int32', 'bool'], 'leftover tokens in type: ["int32","bool"]'],
    [['nullable', 'T', 'x'], 'leftover tokens in type: ["nullable","T","x"]'],
    [['[]', 'string', 'x'], 'leftover tokens in type: ["string","x"]'],
  ];
  for (const [words, want] of cases) {
    await t.test(JSON.stringify(words), () => assert.throws(() => g.typeJS0(app, types, [...words], '', ''), { message: want }));
  }
});

test('TypeJS and VarJS blocks', async (t) => {
  /** @type {[string, () => HTMLElement, string][]} */
  const cases = [
    ['struct T', () => g.TypeJS(app, types, 't', types.get('T')), '// T docs.\nvar t = {\n\t"ID":   0,      \n\t"Name": ""     \t// D\n}\n\n'],
    ['int enum', () => g.TypeJS(app, types, 'flags', types.get('Flags')), '// Flags are an example for int enums.\nvar flags = 1  /* (FlagRead), or: 2 (FlagWrite) */\n\n'],
    ['struct without docs', () => g.TypeJS(app, types, 'e', types.get('Empty')), 'var e = {\n}\n\n'],
    ['basic parameter', () => g.VarJS(app, types, 'x', ['float64']), 'var x = 0;\n\n'],
    ['list parameter', () => g.VarJS(app, types, 'array', ['[]', 'string']), 'var array = [\n\t""\n];\n\n'],
    ['list of a struct shows plain JSON', () => g.VarJS(app, types, 'ts', ['[]', 'T']), 'var ts = [\n\t{\n\t\t"ID": 0,\n\t\t"Name": ""\n\t}\n];\n\n'],
    ['nullable int', () => g.VarJS(app, types, 'intptr', ['nullable', 'int32']), 'var intptr = 0;\n\n'],
    ['named parameter', () => g.VarJS(app, types, 'status', ['Status']), '// Status is an example for a string enum.\nvar status = "new"  /* or: "pending", "active", "completed", "failed" */\n\n'],
    ['nullable named parameter', () => g.VarJS(app, types, 'n', ['nullable', 'T']), '// T docs.\nvar n = {\n\t"ID":   0,      \n\t"Name": ""     \t// D\n}\n\n'],
  ];
  for (const [name, make, want] of cases) {
    await t.test(name, () => {
      const block = make();
      assert.equal(block.textContent, want);
      // named types begin with the docs' comment span, plain parameters with their text
      const first = block.firstChild;
      assert.equal(first.nodeType === 1 && first.className === 'comment', !/^var /.test(want) || name === 'struct without docs');
    });
  }
  await t.test('an unknown named parameter type fails', () => {
    assert.throws(() => g.VarJS(app, types, 'x', ['Missing']), { message: 'unknown identifier for type' });
    assert.throws(() => g.VarJS(app, types, 'x', ['nullable', 'Missing']), { message: 'unknown identifier for type' });
  });
});

test('the example type of the example API, byte for byte', () => {
  const block = g.TypeJS(app, exampleTypes, g.lowerName('NestedType'), exampleTypes.get('NestedType'));
  assert.equal(
    block.textContent,
    '// NestedType is used inside ExampleType.\n' +
      '// A type that is not basic and is used inside another type must be a named type.\n' +
      '// An array of string is possible, because string is a basic type.\n' +
      '// An array of an inline record is not, because the record has no name to refer to.\n' +
      '// So the inline record gets a name of its own, such as NestedType.\n' +
      'var nestedType = {\n\t"ID":   0,      \n\t"Name": ""     \n}\n\n',
  );
});

test('struct fields with long or multi-line docs get their comment above', () => {
  const long = 'word '.repeat(30).trim();
  const m = new Map([
    ['S', struct('S', '', field('A', 'one\ntwo', 'int32'), field('Bb', long, 'string'), field('C', 'short', 'int32'))],
  ]);
  const text = flatten(g.typeJS0(app, m, ['S'], '', '')).text;
  const wrapped = g.wrap(long, 93);
  assert.equal(wrapped.length, 2);
  assert.equal(
    text,
    '{\n' +
      '\n\t// one\n\t// two\n\t"A":  0,\n' +
      `\n\t// ${wrapped[0]}\n\t// ${wrapped[1]}\n\t"Bb": "",\n` +
      '\t"C":  0      \t// short\n' +
      '}',
  );
});

test('comments', async (t) => {
  /** @type {[string, string, string[]][]} */
  const cases = [
    ['', '', []],
    ['  \n\t ', '\t', []],
    ['Read\n', '', ['// Read\n']],
    ['  a\n\nb  ', '\t', ['\t// a\n', '\t// b\n']],
    ['para one\n\npara two', '', ['// para one\n', '// para two\n']],
  ];
  for (const [text, indent, want] of cases) {
    await t.test(JSON.stringify([text, indent]), () => assert.deepEqual(g.formatComment(text, indent), want));
  }
  await t.test('width follows the indent, tabs counting four columns, never below 40', () => {
    const words = Array.from({ length: 200 }, (_, i) => 'w' + (i % 10)).join(' ');
    /** @type {[string, number][]} */
    const widths = [
      ['', 97],
      ['\t', 93],
      ['\t\t', 89],
      ['  ', 95],
      ['\t'.repeat(20), 40],
    ];
    for (const [indent, width] of widths) {
      const lines = g.formatComment(words, indent);
      assert.deepEqual(
        lines,
        g.wrap(words, width).map((l) => indent + '// ' + l + '\n'),
        JSON.stringify(indent),
      );
      assert.ok(lines.every((l) => l.length - indent.length - 4 <= width - 1));
      assert.ok(lines.some((l) => l.length - indent.length - 4 >= width - 3), 'lines fill the width');
    }
  });
});

test('wrap', async (t) => {
  /** @type {[string, number, string[]][]} */
  const cases = [
    ['', 10, []],
    ['abc', 10, ['abc']],
    ['aaa bbb ccc', 8, ['aaa bbb', 'ccc']],
    ['aaa bbb ccc', 7, ['aaa', 'bbb', 'ccc']],
    ['aaaa bbb', 9, ['aaaa bbb']],
    ['aaaa bbbb', 9, ['aaaa', 'bbbb']],
    ['averyveryverylongword x', 5, ['averyveryverylongword', 'x']],
    ['a  b', 10, ['a  b']],
    ['  a', 10, ['a']],
    ['a ', 10, ['a ']],
  ];
  for (const [text, width, want] of cases) {
    await t.test(JSON.stringify([text, width]), () => assert.deepEqual(g.wrap(text, width), want));
  }
});

test('names and classification helpers', () => {
  assert.equal(g.lowerName('ExampleType'), 'exampleType');
  assert.equal(g.lowerName(''), '');
  assert.equal(g.lowerName('Ä'), 'ä');
  /** @type {[string[], boolean][]} */
  const inline = [
    [['int32'], true],
    [['nullable', 'timestamp'], true],
    [['[]', 'int32'], false],
    [['T'], false],
    [['nullable', 'T'], false],
    [['nullable', 'nullable', 'int32'], false],
  ];
  for (const [w, want] of inline) assert.equal(g.isInline(w), want, JSON.stringify(w));
  /** @type {[string, boolean][]} */
  const ident = [
    ['T', true],
    ['x1', true],
    ['nullable', true],
    ['string', false],
    ['[]', false],
    ['{}', false],
    ['', false],
    ['123', false],
    ['_', false],
  ];
  for (const [w, want] of ident) assert.equal(g.isIdentifier(w), want, w);
  assert.equal(g.tabSize, 4);
});

test('recursive types are cut where a value can end, and marked in the text', async (t) => {
  const rec = new Map([
    ['Node', struct('Node', '', field('Value', '', 'int32'), field('Next', '', 'nullable', 'Node'), field('Kids', '', '[]', 'Node'), field('ByName', '', '{}', 'Node'))],
    ['A', struct('A', '', field('B', '', 'B'))],
    ['B', struct('B', '', field('A', '', 'nullable', 'A'), field('As', '', '[]', 'A'))],
    ['Loop', struct('Loop', '', field('Self', '', 'Loop'))],
    ['Pair', struct('Pair', '', field('L', '', 'Leaf'), field('R', '', 'Leaf'))],
    ['Leaf', struct('Leaf', '', field('N', '', 'int32'))],
  ]);
  /** @type {[string[], string, boolean][]} */
  const values = [
    [['Node'], '{"Value":0,"Next":null,"Kids":[],"ByName":{}}', true],
    [['A'], '{"B":{"A":null,"As":[]}}', true],
    [['B'], '{"A":null,"As":[]}', true], // A holds B again, so the nullable A is cut
    [['[]', 'Node'], '[{"Value":0,"Next":null,"Kids":[],"ByName":{}}]', true],
    [['[]', 'Loop'], '[]', true],
    [['nullable', 'Loop'], 'null', true],
    [['{}', 'Loop'], '{}', true],
    [['Loop'], 'null', false], // no finite value exists
    [['Pair'], '{"L":{"N":0},"R":{"N":0}}', true], // a type used twice is no repetition
  ];
  for (const [words, want, valid] of values) {
    await t.test('value ' + JSON.stringify(words), () => {
      const v = g.exampleObject(rec, [...words]);
      assert.equal(JSON.stringify(v), want);
      if (valid) assert.doesNotThrow(() => verifyArg('', v, words, true, false, rec));
      else assert.throws(() => verifyArg('', v, words, true, false, rec));
    });
  }
  /** @type {[string, string, string[]][]} */
  const texts = [
    [
      'Node',
      '{\n\t"Value":  0,      \n\n\t"Next": null  /* recursive Node */,\n\n\t"Kids": []  /* recursive Node */,\n\n\t"ByName": {}  /* recursive Node */\n}',
      ['', '  /* recursive Node */', '', '  /* recursive Node */', '', '  /* recursive Node */'],
    ],
    ['Loop', '{\n\n\t"Self": null  /* recursive Loop */\n}', ['', '  /* recursive Loop */']],
  ];
  for (const [name, want, comments] of texts) {
    await t.test('text ' + name, () => {
      const got = flatten(g.typeJS0(app, rec, [name], '', ''));
      assert.equal(got.text, want);
      assert.deepEqual(got.comments, comments);
      assert.ok(g.TypeJS(app, rec, 'x', rec.get(name)).textContent.includes('recursive ' + name));
    });
  }
});

test('enums without values show null and a note; their values never verify', () => {
  assert.equal(g.ParamJSON(types, ['NoValues']), 'null');
  assert.equal(flatten(g.typeJS0(app, types, ['NoValues'], '', '')).text, 'null  /* NoValues documents no values */');
  assert.throws(() => verifyArg('', null, ['NoValues'], true, false, types), { message: 'bad value null for named type NoValues' });
});

test('example values of the example API pass the verifier', () => {
  for (const fn of [...exampleDocs().Functions, ...exampleDocs().Sections[0].Functions]) {
    for (const p of fn.Params) {
      const v = JSON.parse(g.ParamJSON(exampleTypes, p.Typewords));
      assert.doesNotThrow(() => verifyArg('', v, p.Typewords, true, false, exampleTypes), fn.Name + ' ' + p.Name);
    }
  }
});
