// The scratch-out gesture without a browser: node --test web/tests/
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { isZigzag, scratchedStrokes } from '../src/scratch-out.js';

const here = dirname(fileURLToPath(import.meta.url));
const handwriting = JSON.parse(readFileSync(join(here, 'fixtures', 'handwriting.json'), 'utf8'));
const expressionDir = join(here, '..', '..', 'tests', 'web', 'fixtures');
const expressions = [
  ...handwriting.expressions,
  ...['504_em_46', '509_em_90', 'RIT_2014_305'].map((name) => ({
    source: name, ...JSON.parse(readFileSync(join(expressionDir, `${name}.json`), 'utf8')),
  })),
];

// A scribble as a hand draws it: `legs` runs of `width` back and forth along `angle` (degrees,
// 0 across the page), advancing `advance` in all across them; `round` blends the sharp turns
// of a triangle wave into the round ones of a cosine; `jitter` shakes each point by up to that
// many pixels.
function scribble({ legs = 7, width = 80, advance = 40, angle = 0, at = [300, 200], round = 0.3,
  jitter = 0, perLeg = 12 }) {
  let seed = 7;
  const random = () => ((seed = (seed * 48271) % 2147483647) / 2147483647) - 0.5;
  const [c, s] = [Math.cos((angle * Math.PI) / 180), Math.sin((angle * Math.PI) / 180)];
  const points = [];
  for (let i = 0; i <= legs * perLeg; i++) {
    const t = i / perLeg;
    const phase = t % 2;
    const triangle = phase <= 1 ? phase : 2 - phase;
    const along = width * ((1 - round) * triangle + round * (1 - Math.cos(Math.PI * t)) / 2) - width / 2;
    const across = advance * (t / legs) - advance / 2;
    points.push([at[0] + along * c - across * s + jitter * random(), at[1] + along * s + across * c + jitter * random()]);
  }
  return points;
}

test('scribbles are zigzags whichever way they are drawn', () => {
  const cases = {
    'across, three times back and forth': {},
    'down the page': { angle: 90 },
    slanted: { angle: 35 },
    'against the slant': { angle: -60 },
    'round turns, shaky': { round: 1, jitter: 3 },
    'sharp turns, many legs': { round: 0, legs: 12, advance: 30 },
    'on the spot': { advance: 24, width: 60 },
    'down a tall symbol': { angle: 90, width: 120, advance: 60 },
    'over a small symbol': { width: 30, advance: 15, perLeg: 6 },
  };
  for (const [name, options] of Object.entries(cases)) {
    assert.ok(isZigzag(scribble(options)), name);
  }
});

test('strokes that only look a little like scribbles are not zigzags', () => {
  const cases = {
    'twice back and forth': { legs: 5 },
    'a tremor': { width: 15, advance: 6 },
    'a line gone over again and again': { advance: 8 },
    'advancing further than its legs are long ("mmm")': { angle: 90, width: 40, advance: 120 },
    'one long leg': { legs: 1 },
  };
  for (const [name, options] of Object.entries(cases)) {
    assert.ok(!isZigzag(scribble(options)), name);
  }
});

test('handwriting is not taken for a zigzag: m, w, z, \\sum and their trickier cousins', () => {
  for (const { label, source, points } of handwriting.symbols) {
    assert.ok(!isZigzag(points), `${label} (${source})`);
  }
  for (const { source, strokes } of expressions) {
    strokes.forEach((points, i) => {
      if (source.includes('18_em_7') && i === 3) return; // the scribbled dot, below
      assert.ok(!isZigzag(points), `${source}, stroke ${i + 1}`);
    });
  }
});

test('writing real expressions stroke by stroke erases nothing', () => {
  // One of them dots its i with a scribble that meets the top of the stem once.
  for (const { source, strokes } of expressions) {
    for (let i = 1; i < strokes.length; i++) {
      assert.deepEqual(scratchedStrokes(strokes[i], strokes.slice(0, i)), [], `${source}, stroke ${i + 1}`);
    }
  }
});

test('a zigzag erases the strokes it crosses or covers, and nothing else', () => {
  const line = (x0, y0, x1, y1, n = 10) =>
    Array.from({ length: n + 1 }, (_, i) => [x0 + ((x1 - x0) * i) / n, y0 + ((y1 - y0) * i) / n]);
  const ink = [
    line(280, 140, 320, 260), // an x taller than the scribble at (300, 196)
    line(320, 140, 280, 260),
    [[300, 200]], // a dot inside it, crossed by none of its legs
    line(400, 170, 400, 230), // a stroke beside it
    line(200, 165, 320, 165), // a bar the scribble's first leg crosses once
  ];
  const zigzag = scribble({ width: 80, advance: 70, at: [300, 196] });
  assert.ok(isZigzag(zigzag));
  assert.deepEqual(scratchedStrokes(zigzag, ink), [0, 1, 2]);
  assert.deepEqual(scratchedStrokes(zigzag, []), [], 'over empty paper it erases nothing');

  const w = handwriting.symbols.find((s) => s.label === 'w').points;
  const under = [line(Math.min(...w.map((p) => p[0])), w[10][1], Math.max(...w.map((p) => p[0])), w[10][1])];
  assert.deepEqual(scratchedStrokes(w, under), [], 'a w written across a line leaves it');
});
