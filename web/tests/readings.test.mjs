// The readings the page offers for one answer, from either shape of the server's answer:
// node --test web/tests/
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { percent, readingsOf } from '../src/readings.js';

test('readings of an answer, from a server with and without alternatives', () => {
  const cases = [
    ['a server that sends neither key: the answer alone, no probability',
      { status: 'ok', latex: 'x ^ { 2 }', ms: 3 },
      [{ latex: 'x ^ { 2 }', probability: null }]],
    ['alternatives best first, the answer first',
      { status: 'ok', latex: 'x ^ { 2 }', probability: 0.82, alternatives: [
        { latex: 'x ^ { 2 }', probability: 0.82 }, { latex: 'x ^ { z }', probability: 0.05 },
        { latex: 'x 2', probability: 0.01 }] },
      [{ latex: 'x ^ { 2 }', probability: 0.82 }, { latex: 'x ^ { z }', probability: 0.05 },
        { latex: 'x 2', probability: 0.01 }]],
    ['the answer missing from the list goes first; the list keeps its order',
      { status: 'ok', latex: 'a', probability: 0.5, alternatives: [{ latex: 'b', probability: 0.2 }, { latex: 'c', probability: 0.1 }] },
      [{ latex: 'a', probability: 0.5 }, { latex: 'b', probability: 0.2 }, { latex: 'c', probability: 0.1 }]],
    ['a null probability of the answer takes the one its list entry gives',
      { status: 'ok', latex: 'a', probability: null, alternatives: [{ latex: 'b', probability: 0.3 }, { latex: 'a', probability: 0.6 }] },
      [{ latex: 'a', probability: 0.6 }, { latex: 'b', probability: 0.3 }]],
    ['repeated, empty and malformed entries are dropped; probabilities outside 0..1 are none',
      { status: 'ok', latex: 'a', probability: 1.5, alternatives: [{ latex: 'a' }, { latex: 'a', probability: 0.1 }, {},
        null, { latex: '' }, { latex: 7 }, { latex: 'b', probability: '0.2' }, { latex: 'c', probability: -0.1 }, { latex: 'b' }] },
      [{ latex: 'a', probability: 0.1 }, { latex: 'b', probability: null }, { latex: 'c', probability: null }]],
    ['alternatives: [] is the answer alone', { status: 'ok', latex: 'a', probability: 0.9, alternatives: [] },
      [{ latex: 'a', probability: 0.9 }]],
    ['a diagnosis has no readings', { status: 'too_little', latex: '', probability: null, alternatives: [] }, []],
    ['nor has an answer without LaTeX', { status: 'ok', latex: '' }, []],
    ['nor has something that is no answer', null, []],
  ];
  for (const [what, answer, readings] of cases) assert.deepEqual(readingsOf(answer), readings, what);
});

test('probabilities as the page words them', () => {
  const nb = (text) => text.replaceAll(' ', '\u00a0');
  for (const [probability, text] of [
    [0.82, '82 %'], [0.825, '83 %'], [0.05, '5 %'], [0.004, '< 1 %'], [0, '0 %'],
    [0.996, '> 99 %'], [1, '100 %'], [null, ''],
  ]) assert.equal(percent(probability), nb(text), String(probability));
});
