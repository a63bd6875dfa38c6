// Gestures that erase: a scribble over strokes (scratch-out) and a quick straight line through
// them (strike-through). Both are decided when the stroke ends, from its shape and the ink it
// crosses; a gesture is not kept as ink. Points are [x, y, pressure, time in ms].
//
// Scratch-out. The pen goes back and forth along one direction (any: 36 are tried), each leg
// covering at least half the stroke's extent along it, and the legs lie close together: neither
// one step from leg to leg, nor the path a quarter of the extent either side of a turn, is
// further apart than OPEN(legs) of the extent (a quarter at three legs, a third from five). A
// "z", "2" or "\sum" makes its way down in one or two steep legs, a "B" or "3" in round bumps
// as deep as they are wide, a printed "m" by stems a third of its height apart. Such a stroke
// erases the strokes it crosses at least twice that it mostly covers, and those inside its
// box, when all its legs but one run through that ink away from their ends (a "B" or "k"
// meets its stem at its turns), or, over a target that its legs miss (a dot), when it has at
// least STRONG_LEGS legs and is not flat (a bar gone over again and again).
//
// Strike-through. A stroke at least MIN_STRIKE long, nearly straight (no point further from its
// chord than STRAIGHT of its length, its path at most MAX_PATH_RATIO times the chord) and fast
// (MIN_SPEED at least, when its points carry times), that crosses at least MIN_STRUCK strokes
// whose median extent is at most 1 / MIN_STRIKE_RATIO of its length. It erases those strokes.
// Writing crosses earlier strokes with straight lines too, but fewer or longer ones: the slash
// of "\neq" crosses two bars, the stem of a "4" the fraction bar under it, an underline the
// tails of two "f".
//
// Points without times count as fast, so that shape and ink alone keep writing apart: replayed
// stroke by stroke, none of the 13 796 strokes of CROHME's test2014 expressions nor of the
// 121 306 of its training sets makes a gesture, scaled to a desktop or a phone writing area.

const DIRECTIONS = 36;
const MIN_LEGS = 3;
const TURN_SHARE = 0.5;
const OPEN3 = 0.25;
const OPEN_STEP = 0.05;
const OPEN_MAX = 0.33;
const openness = (legs) => Math.min(OPEN_MAX, OPEN3 + OPEN_STEP * (legs - 3));
// Narrower than this (page pixels) along its legs is a dot or a tremor, not a scribble.
const MIN_WIDTH = 16;
// Where a leg crosses ink counts as running through it when it lies this share of the width
// or more from either end of the legs.
const EDGE = 0.15;
// A stroke crossed twice is erased when this share of its length lies in the scribble's box
// (widened by a tenth at the ends of the legs, where a scribble may stop short), or this share
// of its extent across the legs lies within the scribble's: the stem of a "+" whose bar is gone
// over again goes on above and below it.
const COVER = 0.4;
const ACROSS_COVER = 0.5;
// A crossing at a shallower angle than this (its sine) is a line run along again.
const MIN_SINE = 0.25;
const STRONG_LEGS = 6;
const MIN_STRONG_SPREAD = 0.3; // its extent across the legs, relative to their length

const MIN_STRIKE = 60;
const STRAIGHT = 0.06;
const MAX_PATH_RATIO = 1.1;
const MIN_SPEED = 0.5; // page pixels a millisecond
const MIN_STRUCK = 3;
const MIN_STRIKE_RATIO = 1.5;

const dot = (p, a) => p[0] * a[0] + p[1] * a[1];

function distinct(points) {
  const pts = [];
  for (const p of points) {
    const last = pts[pts.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) pts.push(p);
  }
  return pts;
}

function pathLengths(pts) {
  const lengths = [0];
  for (let i = 1; i < pts.length; i++) {
    lengths.push(lengths[i - 1] + Math.hypot(pts[i][0] - pts[i - 1][0], pts[i][1] - pts[i - 1][1]));
  }
  return lengths;
}

// The indices at which `main` turns back by at least `turn`, with its first and last extreme:
// [start, turn1, ..., last].
function turningPoints(main, turn) {
  const turns = [];
  let dir = 0;
  let lo = 0;
  let hi = 0;
  let ext = 0;
  for (let i = 1; i < main.length; i++) {
    if (dir === 0) {
      if (main[i] < main[lo]) lo = i;
      if (main[i] > main[hi]) hi = i;
      if (main[hi] - main[lo] >= turn) {
        dir = hi > lo ? 1 : -1;
        turns.push(dir > 0 ? lo : hi);
        ext = dir > 0 ? hi : lo;
      }
    } else if (dir * (main[i] - main[ext]) > 0) {
      ext = i;
    } else if (dir * (main[ext] - main[i]) >= turn) {
      turns.push(ext);
      dir = -dir;
      ext = i;
    }
  }
  if (dir !== 0) turns.push(ext);
  return turns;
}

// The widest of the stroke's turns: how far apart the path is a quarter of `width` before and
// after each, relative to `width`. Small at the hairpins of a scribble, large at a round bump.
function widestTurn(pts, lengths, turns, width) {
  const at = (s) => {
    let i = 0;
    while (i + 1 < pts.length && lengths[i + 1] < s) i++;
    if (i + 1 >= pts.length) return pts[pts.length - 1];
    const f = (s - lengths[i]) / (lengths[i + 1] - lengths[i] || 1);
    return [pts[i][0] + f * (pts[i + 1][0] - pts[i][0]), pts[i][1] + f * (pts[i + 1][1] - pts[i][1])];
  };
  let widest = 0;
  for (let k = 1; k + 1 < turns.length; k++) {
    const s = lengths[turns[k]];
    const [a, b] = [at(Math.max(0, s - width / 4)), at(s + width / 4)];
    widest = Math.max(widest, Math.hypot(a[0] - b[0], a[1] - b[1]) / width);
  }
  return widest;
}

// The stroke as a scribble, along the direction in which it has the most legs close enough
// together, or null. Lengths are in page pixels, `open` and `spread` relative to `width`.
export function scribbleShape(points) {
  const pts = distinct(points);
  if (pts.length < 2 * MIN_LEGS) return null;
  const lengths = pathLengths(pts);
  let best = null;
  for (let k = 0; k < DIRECTIONS; k++) {
    const angle = (Math.PI * k) / DIRECTIONS;
    const axis = [Math.cos(angle), Math.sin(angle)];
    const main = pts.map((p) => dot(p, axis));
    const from = Math.min(...main);
    const width = Math.max(...main) - from;
    if (width < MIN_WIDTH) continue;
    const turns = turningPoints(main, TURN_SHARE * width);
    const legs = turns.length - 1;
    if (legs < MIN_LEGS || (best && legs < best.legs)) continue;
    const across = [-axis[1], axis[0]];
    const perp = pts.map((p) => dot(p, across));
    let step = 0;
    for (let i = 1; i < turns.length; i++) step = Math.max(step, Math.abs(perp[turns[i]] - perp[turns[i - 1]]));
    const open = Math.max(step / width, widestTurn(pts, lengths, turns, width));
    if (open > openness(legs) || (best && legs === best.legs && open >= best.open)) continue;
    const acrossFrom = Math.min(...perp);
    const spread = (Math.max(...perp) - acrossFrom) / width;
    best = { legs, turns, width, open, spread, axis, across, from, acrossFrom };
  }
  return best;
}

function box(points) {
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (const [x, y] of points) {
    x0 = Math.min(x0, x);
    y0 = Math.min(y0, y);
    x1 = Math.max(x1, x);
    y1 = Math.max(y1, y);
  }
  return { x0, y0, x1, y1 };
}

const overlap = (a, b) => a.x1 >= b.x0 && a.x0 <= b.x1 && a.y1 >= b.y0 && a.y0 <= b.y1;

const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);

function segmentsCross(a, b, c, d) {
  const d1 = cross(c, d, a);
  const d2 = cross(c, d, b);
  const d3 = cross(a, b, c);
  const d4 = cross(a, b, d);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

function sine(a, b, c, d) {
  const [u, v] = [[b[0] - a[0], b[1] - a[1]], [d[0] - c[0], d[1] - c[1]]];
  return Math.abs(u[0] * v[1] - u[1] * v[0]) / (Math.hypot(...u) * Math.hypot(...v) || 1);
}

// The segments of `p` (i for the one ending at point i) that cross `q`, once a crossing.
function crossingSegments(p, q) {
  const at = [];
  const qb = box(q);
  for (let i = 1; i < p.length; i++) {
    const [a, b] = [p[i - 1], p[i]];
    if (Math.max(a[0], b[0]) < qb.x0 || Math.min(a[0], b[0]) > qb.x1 ||
      Math.max(a[1], b[1]) < qb.y0 || Math.min(a[1], b[1]) > qb.y1) continue;
    for (let j = 1; j < q.length; j++) {
      if (segmentsCross(a, b, q[j - 1], q[j]) && sine(a, b, q[j - 1], q[j]) >= MIN_SINE) at.push(i);
    }
  }
  return at;
}

// Whether the scribble `shape` covers most of `stroke` (see COVER).
function covers(shape, stroke) {
  const pts = stroke.map((p) => [dot(p, shape.axis), dot(p, shape.across)]);
  const [m0, m1] = [shape.from - 0.1 * shape.width, shape.from + 1.1 * shape.width];
  const [c0, c1] = [shape.acrossFrom, shape.acrossFrom + shape.spread * shape.width];
  let inside = 0;
  let total = 0;
  for (let i = 1; i < pts.length; i++) {
    const length = Math.hypot(pts[i][0] - pts[i - 1][0], pts[i][1] - pts[i - 1][1]);
    const [m, c] = [(pts[i][0] + pts[i - 1][0]) / 2, (pts[i][1] + pts[i - 1][1]) / 2];
    total += length;
    if (m >= m0 && m <= m1 && c >= c0 && c <= c1) inside += length;
  }
  if (total > 0 && inside >= COVER * total) return true;
  const cs = pts.map((p) => p[1]);
  const [s0, s1] = [Math.min(...cs), Math.max(...cs)];
  return Math.min(s1, c1) - Math.max(s0, c0) >= ACROSS_COVER * Math.max(s1 - s0, 1);
}

// Whether all of `stroke` lies in the scribble's box, drawn along its legs.
function inside(shape, stroke) {
  return stroke.every((p) => {
    const [m, c] = [dot(p, shape.axis) - shape.from, dot(p, shape.across) - shape.acrossFrom];
    return m >= 0 && m <= shape.width && c >= 0 && c <= shape.spread * shape.width;
  });
}

// The strokes (arrays of [x, y, ...] points) that the scribble `points` erases, by index:
// empty when it is no scribble or erases nothing.
export function scratchedStrokes(points, strokes) {
  const shape = scribbleShape(points);
  if (!shape) return [];
  const pts = distinct(points);
  const own = box(pts);
  // Leg k runs from point turns[k] to turns[k + 1].
  const legOf = (segment) => {
    let k = 0;
    while (k + 2 < shape.turns.length && shape.turns[k + 1] < segment) k++;
    return k;
  };
  // Where along the legs a segment lies, from 0 at one end of them to 1 at the other.
  const along = (i) => ((dot(pts[i - 1], shape.axis) + dot(pts[i], shape.axis)) / 2 - shape.from) / shape.width;
  const erased = [];
  const legsThrough = new Set();
  strokes.forEach((stroke, index) => {
    const theirs = box(stroke);
    if (!overlap(own, theirs)) return;
    const at = crossingSegments(pts, distinct(stroke));
    if (!inside(shape, stroke) && !(at.length >= 2 && covers(shape, stroke))) return;
    erased.push(index);
    for (const segment of at) {
      const t = along(segment);
      if (t >= EDGE && t <= 1 - EDGE) legsThrough.add(legOf(segment));
    }
  });
  if (erased.length === 0) return [];
  const throughInk = legsThrough.size >= shape.legs - 1;
  const strong = shape.legs >= STRONG_LEGS && shape.spread >= MIN_STRONG_SPREAD;
  return throughInk || strong ? erased : [];
}

// Whether `points` is a strike-through line by its shape and speed alone.
export function isStrikeLine(points) {
  const pts = distinct(points);
  if (pts.length < 2) return false;
  const [a, b] = [pts[0], pts[pts.length - 1]];
  const chord = Math.hypot(b[0] - a[0], b[1] - a[1]);
  if (chord < MIN_STRIKE) return false;
  const length = pathLengths(pts)[pts.length - 1];
  if (length > MAX_PATH_RATIO * chord) return false;
  for (const p of pts) if (Math.abs(cross(a, b, p)) / chord > STRAIGHT * chord) return false;
  const [t0, t1] = [a[3], b[3]];
  if (Number.isFinite(t0) && Number.isFinite(t1) && t1 > t0) return length / (t1 - t0) >= MIN_SPEED;
  return true;
}

// The strokes that the strike-through `points` erases, by index: empty when it is none.
export function struckStrokes(points, strokes) {
  if (!isStrikeLine(points)) return [];
  const pts = distinct(points);
  const chord = Math.hypot(pts[pts.length - 1][0] - pts[0][0], pts[pts.length - 1][1] - pts[0][1]);
  const own = box(pts);
  const struck = [];
  const extents = [];
  strokes.forEach((stroke, index) => {
    const theirs = box(stroke);
    if (!overlap(own, theirs) || crossingSegments(pts, distinct(stroke)).length === 0) return;
    struck.push(index);
    extents.push(Math.max(theirs.x1 - theirs.x0, theirs.y1 - theirs.y0));
  });
  if (struck.length < MIN_STRUCK) return [];
  extents.sort((x, y) => x - y);
  return extents[Math.floor(extents.length / 2)] * MIN_STRIKE_RATIO <= chord ? struck : [];
}

// The gesture that the stroke `points`, drawn after `strokes`, makes: { kind, erased } with kind
// 'scratch-out' or 'strike-through' and the indices of the strokes it erases, or null for ink.
export function gestureOf(points, strokes) {
  const struck = struckStrokes(points, strokes);
  if (struck.length > 0) return { kind: 'strike-through', erased: struck };
  const scratched = scratchedStrokes(points, strokes);
  if (scratched.length > 0) return { kind: 'scratch-out', erased: scratched };
  return null;
}
