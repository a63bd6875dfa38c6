// The symbols of an answer and the writer's corrections of them, without a browser:
// node --test web/tests/
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SymbolChoices, indexOfColour, markedLatex, replaceToken, structureOf, symbolsOf } from '../src/symbols.js';

// The server's example answer: x ^ { 2 } + c, written in six strokes.
const ANSWER = {
  status: 'ok', latex: 'x ^ { 2 } + c', probability: 0.71,
  symbols: [
    { index: 0, latex: 'x', probability: 0.8123, strokes: [0, 1],
      candidates: [{ latex: 'X', probability: 0.1502 }, { latex: '\\times', probability: 0.0213 }] },
    { index: 3, latex: '2', probability: 0.9711, strokes: [2], candidates: [{ latex: 'z', probability: 0.0208 }] },
    { index: 5, latex: '+', probability: 0.999, strokes: [3, 4], candidates: [] },
    { index: 6, latex: 'c', probability: 0.552, strokes: [5], candidates: [{ latex: 'C', probability: 0.4301 }] },
  ],
};

test('structure: the structure tokens, and the brackets of a root\'s index', () => {
  const cases = [
    ['x ^ { 2 } + c', [1, 2, 4]],
    ['\\frac { a } { b }', [0, 1, 3, 4, 6]],
    ['\\sqrt [ 3 ] { x }', [0, 1, 3, 4, 6]],
    // Brackets elsewhere are symbols; in the index the first ] outside braces closes it.
    ['[ a ] + \\sqrt [ { ] } ] { x } ]', [4, 5, 6, 8, 9, 10, 12]],
    ['\\sqrt { [ x ] }', [0, 1, 5]],
    ['', []],
  ];
  for (const [latex, places] of cases) {
    assert.deepEqual([...structureOf(latex === '' ? [] : latex.split(' '))].sort((a, b) => a - b), places, latex);
  }
});

test('replacing one token keeps the expression\'s structure, or is refused', () => {
  const cases = [
    ['x ^ { 2 } + c', 0, 'X', 'X ^ { 2 } + c'],
    ['x ^ { 2 } + c', 6, '\\times', 'x ^ { 2 } + \\times'],
    ['\\sqrt [ 3 ] { x }', 2, 'n', '\\sqrt [ n ] { x }'],
    ['( a ]', 2, ')', '( a )'],
    ['( a ]', 0, '[', '[ a ]'],
    // Structure is not replaced, nor does anything become structure.
    ['x ^ { 2 } + c', 1, '_', null],
    ['x ^ { 2 } + c', 2, 'a', null],
    ['x ^ { 2 } + c', 0, '{', null],
    ['x ^ { 2 } + c', 0, '\\frac', null],
    ['\\sqrt [ 3 ] { x }', 1, '(', null],
    ['\\sqrt [ 3 ] { x }', 2, ']', null],
    ['\\sqrt x', 1, '[', null],
    // Not one token, or not a place of this answer.
    ['x ^ { 2 } + c', 0, 'a b', null],
    ['x ^ { 2 } + c', 0, '', null],
    ['x ^ { 2 } + c', 0, 7, null],
    ['x ^ { 2 } + c', 7, 'a', null],
    ['x ^ { 2 } + c', -1, 'a', null],
    ['x ^ { 2 } + c', 1.5, 'a', null],
  ];
  for (const [latex, index, token, want] of cases) {
    assert.equal(replaceToken(latex, index, token), want, `${latex} [${index}] = ${JSON.stringify(token)}`);
  }
});

test('symbols of an answer: kept when they name its symbol tokens, else dropped', () => {
  const symbols = symbolsOf(ANSWER, 6);
  assert.deepEqual(symbols.map((s) => [s.index, s.latex, s.strokes, s.candidates.map((c) => c.latex)]),
    [[0, 'x', [0, 1], ['X', '\\times']], [3, '2', [2], ['z']], [5, '+', [3, 4], []], [6, 'c', [5], ['C']]]);
  assert.equal(symbols[0].probability, 0.8123);
  assert.equal(symbols[0].candidates[0].probability, 0.1502);

  const one = (entry, strokeCount = 6) => symbolsOf({ ...ANSWER, symbols: [entry] }, strokeCount);
  const x = ANSWER.symbols[0];
  const cases = [
    ['another token than the answer has there', { ...x, latex: 'y' }, []],
    ['a structure token', { index: 1, latex: '^', candidates: [] }, []],
    ['an index outside the answer', { ...x, index: 7 }, []],
    ['an index that is no integer', { ...x, index: '0' }, []],
    ['no entry at all', null, []],
  ];
  for (const [what, entry, want] of cases) assert.deepEqual(one(entry), want, what);

  const [kept] = one({ index: 0, latex: 'x', probability: 2, strokes: [4, 1, 1, 9, -1, 0.5, '2'],
    candidates: [{ latex: 'x', probability: 0.3 }, { latex: '}', probability: 0.2 }, { latex: 'X', probability: '0.1' },
      { latex: 'X', probability: 0.1 }, null, { latex: '' }, { latex: 'a' }, { latex: 'b' }, { latex: 'd' }, { latex: 'e' }] }, 5);
  assert.deepEqual(kept.strokes, [1, 4], 'strokes on the page, each once, ascending');
  assert.equal(kept.probability, null, 'a probability outside 0..1 is none');
  assert.deepEqual(kept.candidates, [{ latex: 'X', probability: null }, { latex: 'a', probability: null },
    { latex: 'b', probability: null }, { latex: 'd', probability: null }],
  'candidates: not the token itself, no structure, each once, at most four');

  const twice = symbolsOf({ ...ANSWER, symbols: [ANSWER.symbols[3], ANSWER.symbols[0], { ...ANSWER.symbols[0], latex: 'x', candidates: [] }] }, 6);
  assert.deepEqual(twice.map((s) => [s.index, s.candidates.length]), [[0, 2], [6, 1]], 'answer order, the first entry of an index');

  for (const answer of [{ ...ANSWER, symbols: undefined }, { ...ANSWER, status: 'too_little' }, { ...ANSWER, symbols: {} }, null]) {
    assert.deepEqual(symbolsOf(answer, 6), [], JSON.stringify(answer));
  }
});

test('choosing candidates rewrites the answer; the replaced reading becomes a candidate', () => {
  const choices = new SymbolChoices(ANSWER, { version: 3, strokeCount: 6 });
  assert.equal(choices.corrections, 0);
  assert.ok(choices.choose(3, 3, 0)); // c -> C
  assert.ok(choices.choose(3, 0, 1)); // x -> \times
  assert.equal(choices.latex, '\\times ^ { 2 } + C');
  assert.equal(choices.corrections, 2);
  assert.deepEqual(choices.symbols[0].candidates.map((c) => c.latex), ['x', 'X'], 'best first, the network\'s reading among them');
  assert.equal(choices.symbols[0].probability, 0.0213);

  // Back to the network's reading: no longer a correction.
  assert.ok(choices.choose(3, 3, 0));
  assert.equal(choices.latex, '\\times ^ { 2 } + c');
  assert.equal(choices.corrections, 1);
  assert.deepEqual(choices.symbols[3].candidates, [{ latex: 'C', probability: 0.4301 }]);

  assert.equal(choices.choose(3, 2, 0), false, 'a symbol with no candidates');
  assert.equal(choices.choose(3, 9, 0), false, 'no such symbol');

  choices.reset();
  assert.equal(choices.latex, ANSWER.latex);
  assert.equal(choices.corrections, 0);
  assert.deepEqual(choices.symbols, symbolsOf(ANSWER, 6), 'reset brings back the answer\'s own symbols');
});

test('the choices of an answer apply to its own ink only', () => {
  const choices = new SymbolChoices(ANSWER, { version: 3, strokeCount: 6 });
  assert.deepEqual(choices.strokesOf(3, 0), [0, 1]);
  for (const later of [4, 2]) {
    assert.equal(choices.choose(later, 0, 0), false, `version ${later}`);
    assert.deepEqual(choices.strokesOf(later, 0), [], `version ${later}`);
  }
  assert.equal(choices.latex, ANSWER.latex);

  // Strokes a shorter ink does not have are not highlighted.
  assert.deepEqual(new SymbolChoices(ANSWER, { version: 1, strokeCount: 4 }).symbols.map((s) => s.strokes), [[0, 1], [2], [3], []]);
  // An answer without symbols offers none, and refuses every choice.
  const none = new SymbolChoices({ status: 'ok', latex: 'a' }, { version: 1, strokeCount: 1 });
  assert.deepEqual(none.symbols, []);
  assert.equal(none.choose(1, 0, 0), false);
});

test('marking symbols for KaTeX: a colour naming each, around it and its scripts', () => {
  const mark = (latex) => markedLatex(latex, symbolsOf({ status: 'ok', latex, symbols: latex.split(' ')
    .map((t, index) => ({ index, latex: t, candidates: [] })) }, 0));
  const C = (i, body) => `\\textcolor{#${(0x7f0000 + i).toString(16)}}{${body}}`;
  const cases = [
    ['x + c', `${C(0, 'x')} ${C(1, '+')} ${C(2, 'c')}`],
    ['x ^ { 2 } + c', `${C(0, `x ^ { ${C(3, '2')} }`)} ${C(5, '+')} ${C(6, 'c')}`],
    ['\\sum _ { i } ^ { n } i', `${C(0, `\\sum _ { ${C(3, 'i')} } ^ { ${C(7, 'n')} }`)} ${C(9, 'i')}`],
    // A script of one token, and one with scripts of its own.
    ['x ^ 2', `${C(0, `x ^ {${C(2, '2')}}`)}`],
    ['e ^ { x _ { i } }', `${C(0, `e ^ { ${C(3, `x _ { ${C(6, 'i')} }`)} }`)}`],
    ['\\sqrt [ 3 ] { x }', `\\sqrt [ ${C(2, '3')} ] { ${C(5, 'x')} }`],
    ['\\frac { a } { b }', `\\frac { ${C(2, 'a')} } { ${C(5, 'b')} }`],
  ];
  for (const [latex, want] of cases) assert.equal(mark(latex), want, latex);
  assert.equal(markedLatex('x ^ { 2 } + c', []), 'x ^ { 2 } + c', 'nothing marked');
  assert.equal(markedLatex('x ^ { 2 } + c', [{ index: 3 }]), `x ^ { ${C(3, '2')} } + c`, 'one symbol marked');
});

test('a mark\'s colour names its index; other colours name none', () => {
  for (const [css, index] of [['rgb(127, 0, 0)', 0], ['rgb(127, 0, 3)', 3], ['rgb(127, 1, 2)', 258],
    ['rgb(126, 255, 255)', null], ['rgb(128, 0, 0)', null], ['rgba(127, 0, 3, 0.5)', null], ['', null], [undefined, null]]) {
    assert.equal(indexOfColour(css), index, String(css));
  }
});
