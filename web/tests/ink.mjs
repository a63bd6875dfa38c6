// Ink for the tests: InkML traces, and expressions fitted into a writing area as a person
// writes them (centred, at most three times their size).

// The strokes of an InkML document: every <trace>, its points' x and y (further channels
// dropped).
export function inkmlStrokes(text) {
  const strokes = [];
  for (const match of text.matchAll(/<(?:[\w-]+:)?trace\b[^>]*>([^<]*)<\/(?:[\w-]+:)?trace>/g)) {
    const points = match[1].split(',').map((p) => p.trim().split(/\s+/).slice(0, 2).map(Number))
      .filter((p) => p.length === 2 && p.every(Number.isFinite));
    if (points.length > 0) strokes.push(points);
  }
  return strokes;
}

export function fitInto(strokes, box, margin) {
  const xs = strokes.flat().map((p) => p[0]);
  const ys = strokes.flat().map((p) => p[1]);
  const [x0, y0] = [Math.min(...xs), Math.min(...ys)];
  const w = Math.max(...xs) - x0 || 1;
  const h = Math.max(...ys) - y0 || 1;
  const scale = Math.min((box.width - 2 * margin) / w, (box.height - 2 * margin) / h, 3);
  const left = box.x + (box.width - w * scale) / 2;
  const top = box.y + (box.height - h * scale) / 2;
  return strokes.map((s) => s.map(([x, y]) => [left + (x - x0) * scale, top + (y - y0) * scale]));
}

export function boxOf(strokes) {
  const xs = strokes.flat().map((p) => p[0]);
  const ys = strokes.flat().map((p) => p[1]);
  return { x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) };
}
