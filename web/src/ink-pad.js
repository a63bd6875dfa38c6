// The writing area: collects pointer strokes in page pixels and draws them smoothly.
import { getStroke } from 'perfect-freehand';

import { scratchedStrokes } from './scratch-out.js';

const LINE_SIZE = 4;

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
    this.strokes = []; // finished: { points: [[x, y, pressure], ...], pen }
    // Every change (a stroke, a scratch-out, Clear) replaces the list: the lists before it are
    // the undo history, those undone the redo history. Strokes are never changed in place, so
    // the lists share them.
    this.undone = [];
    this.redone = [];
    this.active = null; // the stroke being written, with its pointer id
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
    this.active = { id: event.pointerId, pen, points: [[...this.position(event), this.pressure(event, pen)]] };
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
      this.active.points.push([x, y, this.pressure(sample, this.active.pen)]);
    }
    this.draw();
  }

  up(event) {
    if (!this.active || event.pointerId !== this.active.id) return;
    const { pen, points } = this.active;
    this.active = null;
    if (event.type === 'pointercancel' && points.length < 2) {
      this.draw();
      return;
    }
    // A zigzag over earlier strokes erases them and is not kept itself.
    const erased = new Set(scratchedStrokes(points, this.strokes.map((s) => s.points)));
    if (erased.size > 0) this.commit(this.strokes.filter((_, i) => !erased.has(i)));
    else this.commit([...this.strokes, { pen, points }]);
    this.onStrokeEnd?.({ erased: erased.size });
  }

  pressure(event, pen) {
    return pen && event.pressure > 0 ? event.pressure : 0.5;
  }

  changed() {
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
      ctx.fillStyle = getComputedStyle(this.canvas).color;
      const all = this.active ? [...this.strokes, this.active] : this.strokes;
      for (const stroke of all) {
        const outline = getStroke(stroke.points, {
          size: LINE_SIZE,
          thinning: stroke.pen ? 0.6 : 0.4,
          smoothing: 0.5,
          streamline: 0.4,
          simulatePressure: !stroke.pen,
          last: stroke !== this.active,
        });
        ctx.fill(outlinePath(outline));
      }
    });
  }
}
