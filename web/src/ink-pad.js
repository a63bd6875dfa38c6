// The writing area: collects pointer strokes in page pixels and draws them smoothly. In pen mode
// a stroke is ink or, when it is a gesture, erases what it covers; in eraser mode the pointer
// removes every stroke it touches.
import { getStroke } from 'perfect-freehand';

import { gestureOf } from './gestures.js';

const LINE_SIZE = 4;
// How near (page pixels) the eraser must come to a stroke to take it: a finger is broader.
const ERASER_REACH = { mouse: 6, pen: 6, touch: 12 };

// perfect-freehand gives the outline of a stroke as a polygon; quadratic curves through the
// midpoints of its edges draw it without corners.
function outlinePath(outline) {
  const path = new Path2D();
  if (outline.length < 3) return path;
  path.moveTo(outline[0][0], outline[0][1]);
  for (let i = 0; i < outline.length; i++) {
    const [x0, y0] = outline[i];
    const [x1, y1] = outline[(i + 1) % outline.length];
    path.quadraticCurveTo(x0, y0, (x0 + x1) / 2, (y0 + y1) / 2);
  }
  path.closePath();
  return path;
}

// Two decimals keep sub-pixel pen positions and the request small.
const round = (v) => Math.round(v * 100) / 100;

export class InkPad {
  constructor(canvas, { onChange, onStrokeEnd }) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.strokes = []; // finished: { points: [[x, y, pressure, ms since the stroke began], ...], pen }
    // Every change (a stroke, a scratch-out, Clear) replaces the list: the lists before it are
    // the undo history, those undone the redo history. Strokes are never changed in place, so
    // the lists share them.
    this.undone = [];
    this.redone = [];
    this.active = null; // the stroke being written, with its pointer id
    this.eraser = false;
    this.highlighted = new Set(); // indices of strokes drawn in the accent colour
    this.onChange = onChange;
    this.onStrokeEnd = onStrokeEnd;
    this.frame = 0;

    canvas.addEventListener('pointerdown', (e) => this.down(e));
    canvas.addEventListener('pointermove', (e) => this.move(e));
    canvas.addEventListener('pointerup', (e) => this.up(e));
    canvas.addEventListener('pointercancel', (e) => this.up(e));
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  // Ink kept from before (a reload): it replaces the strokes, with no undo history.
  restore(strokes) {
    if (this.active) return;
    this.strokes = strokes.map(({ pen, points }) => ({ pen, points }));
    this.undone = [];
    this.redone = [];
    this.changed();
  }

  setEraser(on) {
    // A stroke half drawn in the other mode is dropped.
    if (this.active) {
      this.active = null;
      this.draw();
    }
    this.eraser = on;
    this.canvas.classList.toggle('erasing', on);
  }

  // Draws the strokes at `indices` in the accent colour, until the next call or ink change.
  highlight(indices = []) {
    const next = new Set(indices);
    if (next.size === this.highlighted.size && [...next].every((i) => this.highlighted.has(i))) return;
    this.highlighted = next;
    this.draw();
  }

  get strokeCount() {
    return this.strokes.length;
  }

  // The ink reader's JSON stroke form; the server scales it.
  toJSON() {
    return { strokes: this.strokes.map((s) => s.points.map(([x, y]) => [x, y])) };
  }

  get canUndo() {
    return this.undone.length > 0;
  }

  get canRedo() {
    return this.redone.length > 0;
  }

  // A new change: what was undone before it cannot be redone after it.
  commit(strokes) {
    this.undone.push(this.strokes);
    this.redone = [];
    this.strokes = strokes;
    this.changed();
  }

  undo() {
    if (this.active || !this.canUndo) return false;
    this.redone.push(this.strokes);
    this.strokes = this.undone.pop();
    this.changed();
    return true;
  }

  redo() {
    if (this.active || !this.canRedo) return false;
    this.undone.push(this.strokes);
    this.strokes = this.redone.pop();
    this.changed();
    return true;
  }

  removeLast() {
    if (this.active || this.strokes.length === 0) return false;
    this.commit(this.strokes.slice(0, -1));
    return true;
  }

  clear() {
    if (this.active) {
      this.active = null;
      this.draw();
    }
    if (this.strokes.length === 0) return false;
    this.commit([]);
    return true;
  }

  position(event) {
    const box = this.canvas.getBoundingClientRect();
    return [round(event.clientX - box.left), round(event.clientY - box.top)];
  }

  down(event) {
    // One stroke at a time: a second finger or the palm is not writing.
    if (this.active || (event.pointerType === 'mouse' && event.button !== 0)) return;
    event.preventDefault();
    this.canvas.setPointerCapture(event.pointerId);
    const pen = event.pointerType === 'pen';
    const [x, y] = this.position(event);
    this.active = { id: event.pointerId, pen, start: event.timeStamp, points: [[x, y, this.pressure(event, pen), 0]] };
    if (this.eraser) {
      this.active.reach = ERASER_REACH[event.pointerType] ?? ERASER_REACH.mouse;
      this.active.touched = new Set();
      this.erase(this.active.points[0], this.active.points[0]);
    }
    this.draw();
  }

  move(event) {
    if (!this.active || event.pointerId !== this.active.id) return;
    // The browser merges the moves of one frame; the merged ones still carry every sample.
    const samples = event.getCoalescedEvents ? event.getCoalescedEvents() : [];
    for (const sample of samples.length ? samples : [event]) {
      const [x, y] = this.position(sample);
      const last = this.active.points[this.active.points.length - 1];
      if (last[0] === x && last[1] === y) continue;
      const point = [x, y, this.pressure(sample, this.active.pen), Math.max(0, Math.round(sample.timeStamp - this.active.start))];
      this.active.points.push(point);
      if (this.active.touched) this.erase(last, point);
    }
    this.draw();
  }

  // The eraser moved from a to b: the strokes it came near are taken when the pointer lifts.
  erase(a, b) {
    const { reach, touched } = this.active;
    this.strokes.forEach((stroke, index) => {
      if (!touched.has(index) && nearPath(a, b, stroke.points, reach)) touched.add(index);
    });
  }

  up(event) {
    if (!this.active || event.pointerId !== this.active.id) return;
    const { pen, points, touched } = this.active;
    this.active = null;
    if (touched) {
      if (touched.size > 0) this.commit(this.strokes.filter((_, i) => !touched.has(i)));
      else this.draw();
      this.onStrokeEnd?.({ kind: 'eraser', erased: touched.size });
      return;
    }
    if (event.type === 'pointercancel' && points.length < 2) {
      this.draw();
      return;
    }
    // A gesture erases what it covers and is not kept itself.
    const gesture = gestureOf(points, this.strokes.map((s) => s.points));
    if (gesture) {
      const erased = new Set(gesture.erased);
      this.commit(this.strokes.filter((_, i) => !erased.has(i)));
      this.onStrokeEnd?.({ kind: gesture.kind, erased: erased.size });
    } else {
      this.commit([...this.strokes, { pen, points }]);
      this.onStrokeEnd?.({ kind: 'ink', erased: 0 });
    }
  }

  pressure(event, pen) {
    return pen && event.pressure > 0 ? event.pressure : 0.5;
  }

  changed() {
    // The indices named other strokes.
    this.highlighted = new Set();
    this.draw();
    this.onChange?.();
  }

  resize() {
    const ratio = window.devicePixelRatio || 1;
    const { width, height } = this.canvas.getBoundingClientRect();
    this.canvas.width = Math.max(1, Math.round(width * ratio));
    this.canvas.height = Math.max(1, Math.round(height * ratio));
    this.context.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.draw();
  }

  // Draws once per frame however many events arrive.
  draw() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      const ctx = this.context;
      ctx.save();
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
      ctx.restore();
      const style = getComputedStyle(this.canvas);
      const ink = style.color;
      const accent = style.getPropertyValue('--accent').trim() || ink;
      const writing = this.active && !this.active.touched;
      const all = writing ? [...this.strokes, this.active] : this.strokes;
      const touched = this.active?.touched;
      const outline = (stroke, size) => outlinePath(getStroke(stroke.points, {
        size,
        thinning: stroke.pen ? 0.6 : 0.4,
        smoothing: 0.5,
        streamline: 0.4,
        simulatePressure: !stroke.pen,
        last: stroke !== this.active,
      }));
      for (const [index, stroke] of all.entries()) {
        const lit = this.highlighted.has(index) && stroke !== this.active;
        // A highlighted stroke gets a broad faint band under it: the accent alone is too
        // close to the ink colour to find a thin line by.
        if (lit) {
          ctx.fillStyle = accent;
          ctx.globalAlpha = 0.25;
          ctx.fill(outline(stroke, LINE_SIZE * 4));
        }
        ctx.fillStyle = lit ? accent : ink;
        // What the eraser has touched shows faintly until it lifts.
        ctx.globalAlpha = touched?.has(index) ? 0.2 : 1;
        ctx.fill(outline(stroke, LINE_SIZE));
      }
      ctx.globalAlpha = 1;
    });
  }
}

function distanceToSegment(p, a, b) {
  const [dx, dy] = [b[0] - a[0], b[1] - a[1]];
  const t = dx || dy ? Math.max(0, Math.min(1, ((p[0] - a[0]) * dx + (p[1] - a[1]) * dy) / (dx * dx + dy * dy))) : 0;
  return Math.hypot(p[0] - a[0] - t * dx, p[1] - a[1] - t * dy);
}

// Whether the segment a-b comes within `reach` of the polyline `points`.
function nearPath(a, b, points, reach) {
  if (points.length === 1) return distanceToSegment(points[0], a, b) <= reach;
  for (let i = 1; i < points.length; i++) {
    const [c, d] = [points[i - 1], points[i]];
    if (Math.min(distanceToSegment(c, a, b), distanceToSegment(d, a, b), distanceToSegment(a, c, d), distanceToSegment(b, c, d)) <= reach) return true;
    // Crossing without an end near the other segment.
    const side = (o, p, q) => (p[0] - o[0]) * (q[1] - o[1]) - (p[1] - o[1]) * (q[0] - o[0]);
    if (side(a, b, c) * side(a, b, d) < 0 && side(c, d, a) * side(c, d, b) < 0) return true;
  }
  return false;
}
