// What the page keeps across a reload, against a stand-in for the browser's localStorage.
import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import { HISTORY_SIZE, forgetHistory, remember, saveInk, savedHistory, savedInk } from '../src/saved.js';

let store;
beforeEach(() => {
  store = new Map();
  globalThis.localStorage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
  };
});

test('the ink comes back as it was saved, and unreadable ink as none', () => {
  const ink = [{ pen: true, points: [[10.123, 20, 0.31, 0], [11, 21.5, 0.8, 8]] }, { pen: false, points: [[30, 40]] }];
  saveInk(ink);
  assert.deepEqual(savedInk(), [{ pen: true, points: [[10.12, 20, 0.31, 0], [11, 21.5, 0.8, 8]] }, { pen: false, points: [[30, 40]] }]);
  const stroke = (points, pen = false) => JSON.stringify([{ pen, points }]);
  for (const bad of ['{', '{"strokes": []}', '[[[1, 2]]]', stroke([]), stroke([[1]]), stroke([['1', 2]]),
    stroke([[1, null]]), stroke([[1, 2]], 'yes')]) {
    store.set('inktex.ink', bad);
    assert.deepEqual(savedInk(), [], bad);
  }
});

test('the history keeps the newest expressions first, each once, at most HISTORY_SIZE', () => {
  let history = savedHistory();
  assert.deepEqual(history, []);
  for (let i = 0; i < HISTORY_SIZE + 2; i++) history = remember(history, `x ^ { ${i} }`);
  history = remember(history, 'x ^ { 5 }');
  const kept = savedHistory();
  assert.deepEqual(kept, history);
  assert.equal(kept.length, HISTORY_SIZE);
  assert.deepEqual(kept.slice(0, 3).map((e) => e.latex), ['x ^ { 5 }', `x ^ { ${HISTORY_SIZE + 1} }`, `x ^ { ${HISTORY_SIZE} }`]);
  assert.equal(kept.filter((e) => e.latex === 'x ^ { 5 }').length, 1);
  assert.deepEqual(forgetHistory(), []);
  assert.deepEqual(savedHistory(), []);
});

test('without storage (a private window, a full quota) nothing is kept and nothing fails', () => {
  globalThis.localStorage = {
    getItem: () => { throw new Error('denied'); },
    setItem: () => { throw new Error('quota'); },
  };
  assert.equal(saveInk([{ pen: false, points: [[1, 2]] }]), false);
  assert.deepEqual(savedInk(), []);
  assert.deepEqual(remember([], 'y'), [{ latex: 'y' }]);
  assert.deepEqual(savedHistory(), []);
});
