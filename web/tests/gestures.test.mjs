// Scratch-out and strike-through without a browser: node --test web/tests/
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { gestureOf } from '../src/gestures.js';
import { boxOf, fitInto, inkmlStrokes } from './ink.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const read = (path) => JSON.parse(readFileSync(path, 'utf8'));
const recorded = read(join(here, 'fixtures', 'gestures.json'));
const handwriting = read(join(here, 'fixtures', 'handwriting.json'));
const bundledDir = join(here, '..', '..', 'tests', 'web', 'fixtures');
const bundled = readdirSync(bundledDir).filter((f) => f.endsWith('.json')).sort()
  .map((f) => ({ source: f, strokes: read(join(bundledDir, f)).strokes }));

// The writing area at 1280 x 800 and at 390 x 844, where the browser test writes.
const AREAS = { desktop: { x: 0, y: 0, width: 737, height: 662 }, phone: { x: 0, y: 0, width: 372, height: 442 } };

const inkOf = (c) => recorded.expressions[c.expression].strokes;
const expected = (c) => (c.kind ? { kind: c.kind, erased: c.erases } : null);

// The points turned by `degrees` about (160, 110) and scaled by `scale`, times kept.
function turned(points, degrees, scale) {
  const [c, s] = [Math.cos((degrees * Math.PI) / 180), Math.sin((degrees * Math.PI) / 180)];
  return points.map(([x, y, ...rest]) => {
    const [dx, dy] = [x - 160, y - 110];
    return [400 + scale * (dx * c - dy * s), 400 + scale * (dx * s + dy * c), ...rest];
  });
}

test('recorded gestures erase the strokes they cover, and a slow line stays ink', () => {
  for (const c of recorded.cases) {
    assert.deepEqual(gestureOf(c.gesture, inkOf(c)), expected(c), c.name);
  }
});

test('a gesture is the same turned any way and at any size', () => {
  for (const c of recorded.cases) {
    for (const degrees of [30, 90, 145, 200, 270]) {
      for (const scale of [0.7, 1.6]) {
        const ink = inkOf(c).map((s) => turned(s, degrees, scale));
        assert.deepEqual(gestureOf(turned(c.gesture, degrees, scale), ink), expected(c),
          `${c.name}, turned ${degrees} degrees, scaled ${scale}`);
      }
    }
  }
});

test('a gesture over empty paper, or over ink it does not reach, is ink', () => {
  for (const c of recorded.cases) {
    assert.equal(gestureOf(c.gesture, []), null, `${c.name}, on empty paper`);
    const away = inkOf(c).map((s) => s.map(([x, y]) => [x + 1000, y]));
    assert.equal(gestureOf(c.gesture, away), null, `${c.name}, beside the ink`);
  }
});

test('a line is a strike-through only when fast, straight, and through three short strokes', () => {
  const stem = (x, length) => [[x, 100 - length / 2], [x + 2, 100], [x, 100 + length / 2]];
  // From (0, 100) to (240, 104) in `ms`, bowing `bow` pixels at its middle.
  const line = ({ ms = 200, bow = 0, to = 240 } = {}) => Array.from({ length: 21 }, (_, i) =>
    [(to * i) / 20, 100 + (4 * i) / 20 + bow * Math.sin((Math.PI * i) / 20), 0.5, (ms * i) / 20]);
  const three = [stem(40, 40), stem(120, 40), stem(200, 40)];
  const cases = [
    ['through three short strokes', line(), three, [0, 1, 2]],
    ['without times (counted as fast)', line().map(([x, y]) => [x, y]), three, [0, 1, 2]],
    ['drawn in 3 s', line({ ms: 3000 }), three, []],
    ['bowed 30 px', line({ bow: 30 }), three, []],
    ['through two strokes, as the slash of "\\neq" crosses two bars', line(), three.slice(1), []],
    ['through strokes nearly as long as itself', line(), [stem(40, 200), stem(120, 200), stem(200, 200)], []],
    ['shorter than 60 px', line({ to: 50 }), [stem(10, 8), stem(25, 8), stem(40, 8)], []],
  ];
  for (const [name, points, ink, erased] of cases) {
    assert.deepEqual(gestureOf(points, ink), erased.length ? { kind: 'strike-through', erased } : null, name);
  }
});

test('where they were written, strokes that look like scribbles erase nothing', () => {
  // m, w, z, \sum, a looped 8, and strokes gone over again (the stem of an R and an h, the bar
  // of a +, a scribbled dot), each over the earlier strokes its box meets.
  for (const { label, source, points, over } of handwriting.symbols) {
    assert.equal(gestureOf(points, over), null, `${label} (${source})`);
  }
});

test('letters written across earlier strokes are kept as ink', () => {
  // Not the strokes gone over again: on top of another symbol those read as scratching it out.
  const letters = handwriting.symbols.filter((s) => ['3', '8', 'm', 'w', 'z', '\\sum', 'loop'].includes(s.label));
  assert.equal(letters.length, 18);
  for (const [area, box] of Object.entries(AREAS)) {
    for (const { source, strokes } of bundled) {
      const ink = fitInto(strokes, box, 24);
      ink.forEach((stroke, k) => {
        const b = boxOf([stroke]);
        for (const { label, source: from, points } of letters) {
          const at = boxOf([points]);
          const moved = points.map(([x, y]) => [x - (at.x0 + at.x1) / 2 + (b.x0 + b.x1) / 2, y - (at.y0 + at.y1) / 2 + (b.y0 + b.y1) / 2]);
          assert.equal(gestureOf(moved, ink), null, `${area}: ${label} (${from}) across stroke ${k + 1} of ${source}`);
        }
      });
    }
  }
});

// Writes each expression stroke by stroke into the writing areas; the gestures found, as text.
function replay(expressions) {
  const found = [];
  let strokes = 0;
  for (const [area, box] of Object.entries(AREAS)) {
    for (const { source, strokes: raw } of expressions) {
      const ink = fitInto(raw, box, 24);
      ink.forEach((stroke, i) => {
        strokes += 1;
        const gesture = gestureOf(stroke, ink.slice(0, i));
        if (gesture) found.push(`${area}: ${source}, stroke ${i + 1} ${gesture.kind} ${gesture.erased}`);
      });
    }
  }
  return { found, strokes };
}

test('the bundled expressions, written stroke by stroke, make no gesture', () => {
  const expressions = [...bundled, ...handwriting.expressions];
  assert.equal(expressions.length, 4);
  assert.deepEqual(replay(expressions).found, []);
});

const crohme = resolve(process.env.INKTEX_CROHME_DIR ?? join(here, '..', '..', '..', 'shared', 'data', 'crohme'));
const test2014 = join(crohme, 'test2014');
const have2014 = existsSync(test2014);

test('every test2014 expression, written stroke by stroke, makes no gesture',
  { skip: !have2014 && `no CROHME test2014 set at ${test2014} (set INKTEX_CROHME_DIR to the folder that holds it)` },
  (t) => {
    const files = readdirSync(test2014).filter((f) => f.endsWith('.inkml')).sort();
    assert.ok(files.length > 0, `no .inkml files in ${test2014}`);
    const expressions = files.map((f) => ({ source: f, strokes: inkmlStrokes(readFileSync(join(test2014, f), 'utf8')) }));
    const { found, strokes } = replay(expressions);
    t.diagnostic(`${files.length} expressions, ${strokes} strokes written (desktop and phone areas), ${found.length} gestures`);
    assert.deepEqual(found, []);
  });
