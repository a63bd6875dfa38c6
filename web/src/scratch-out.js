// The scratch-out gesture: a zigzag drawn over earlier strokes erases the strokes it crosses.
//
// A zigzag here is a stroke that goes back and forth along one direction at least
// MIN_REVERSALS times (three times there and back), each leg covering most of its width, within
// a box no deeper across the legs than it is wide along them. Handwriting has fewer reversals
// ("z" 2, "w" and "\sum" 3, a printed "m" 4) or, where it has more (an "m" with a lead-in or
// retraced stems, "mm", a looped "8"), it advances across its legs as it goes and so spreads
// out further than its legs are long. Over the CROHME 2014 sets (135 000 strokes) two strokes
// pass as zigzags, and writing their expressions stroke by stroke erases nothing. Only a zigzag
// that crosses or covers earlier ink erases; one over empty paper stays as ink.

const MIN_REVERSALS = 5;
// A turn counts when the pen comes back this share of the stroke's width along the axis.
const TURN_SHARE = 0.35;
// The stroke's spread across the axis, relative to its width along it: at most MAX_SPREAD (the
// legs run along the long side of the box) and at least MIN_SPREAD (a line gone over again and
// again, as some writers do with a stem or a bar, stays on itself).
const MAX_SPREAD = 1.0;
const MIN_SPREAD = 0.3;
// Narrower than this (page pixels) along the axis is a dot or a tremor, not a gesture.
const MIN_WIDTH = 24;

const dot = (p, a) => p[0] * a[0] + p[1] * a[1];

// The points at which the stroke turns back along `main` by at least `turn`, with its first
// and last extreme: [start, turn1, ..., last].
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

// How the stroke goes back and forth along each of its two principal axes:
// [{ reversals, spread }, ...], empty when it is too short or small to be a gesture.
function zigzagShapes(points) {
  const pts = [];
  for (const p of points) {
    const last = pts[pts.length - 1];
    if (!last || last[0] !== p[0] || last[1] !== p[1]) pts.push([p[0], p[1]]);
  }
  if (pts.length < 2 * MIN_REVERSALS) return [];

  // The legs run along one of the principal axes of the points, whichever way the zigzag is
  // drawn (across, down, slanted): along the first when the legs are longer than the drift,
  // along the second when it drifts further than its legs are long.
  const n = pts.length;
  const mx = pts.reduce((s, p) => s + p[0], 0) / n;
  const my = pts.reduce((s, p) => s + p[1], 0) / n;
  let sxx = 0;
  let syy = 0;
  let sxy = 0;
  for (const [x, y] of pts) {
    sxx += (x - mx) ** 2;
    syy += (y - my) ** 2;
    sxy += (x - mx) * (y - my);
  }
  const angle = Math.atan2(2 * sxy, sxx - syy) / 2;
  const u = [Math.cos(angle), Math.sin(angle)];
  const v = [-u[1], u[0]];

  const shapes = [];
  for (const [axis, across] of [[u, v], [v, u]]) {
    const main = pts.map((p) => dot(p, axis));
    const perp = pts.map((p) => dot(p, across));
    const width = Math.max(...main) - Math.min(...main);
    if (width < MIN_WIDTH) continue;
    const turns = turningPoints(main, TURN_SHARE * width);
    if (turns.length < 2) continue;
    const spread = (Math.max(...perp) - Math.min(...perp)) / width;
    shapes.push({ reversals: turns.length - 2, spread });
  }
  return shapes;
}

export function isZigzag(points) {
  return zigzagShapes(points).some((s) =>
    s.reversals >= MIN_REVERSALS && s.spread >= MIN_SPREAD && s.spread <= MAX_SPREAD);
}

function box(points) {
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  return { x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) };
}

const cross = (o, a, b) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);

function segmentsCross(a, b, c, d) {
  const d1 = cross(c, d, a);
  const d2 = cross(c, d, b);
  const d3 = cross(a, b, c);
  const d4 = cross(a, b, d);
  return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

function crossings(p, q, enough) {
  let count = 0;
  for (let i = 1; i < p.length; i++) {
    for (let j = 1; j < q.length; j++) {
      if (segmentsCross(p[i - 1], p[i], q[j - 1], q[j]) && ++count >= enough) return count;
    }
  }
  return count;
}

// The indices of the strokes (arrays of [x, y, ...] points) that `zigzag` erases: those its
// legs cross at least twice (one crossing is the end of a leg running into a neighbour, as a
// scribbled dot may touch the stem under it), and those lying wholly inside its box (a dot or
// a bar it scribbles over without crossing often). Empty when `zigzag` is not a zigzag.
export function scratchedStrokes(zigzag, strokes) {
  if (!isZigzag(zigzag)) return [];
  const z = box(zigzag);
  const erased = [];
  strokes.forEach((stroke, index) => {
    const s = box(stroke);
    if (s.x1 < z.x0 || s.x0 > z.x1 || s.y1 < z.y0 || s.y0 > z.y1) return;
    const inside = s.x0 >= z.x0 && s.x1 <= z.x1 && s.y0 >= z.y0 && s.y1 <= z.y1;
    if (inside || crossings(zigzag, stroke, 2) >= 2) erased.push(index);
  });
  return erased;
}
