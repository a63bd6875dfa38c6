// What the page keeps in the browser (localStorage) across a reload: the ink on the page and
// the last expressions recognised. Storage may be off or full (a private window): the page then
// works as before and keeps nothing.
const INK_KEY = 'inktex.ink';
const HISTORY_KEY = 'inktex.history';
export const HISTORY_SIZE = 8;

function read(key) {
  try {
    return JSON.parse(localStorage.getItem(key) ?? 'null');
  } catch {
    return null;
  }
}

function write(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

const isPoint = (p) => Array.isArray(p) && p.length >= 2 && p.every((v) => typeof v === 'number' && Number.isFinite(v));

// The strokes kept, as { pen, points: [[x, y, pressure, ms], ...] }; [] when none or unreadable.
export function savedInk() {
  const strokes = read(INK_KEY);
  if (!Array.isArray(strokes)) return [];
  const readable = strokes.every((s) => s && typeof s.pen === 'boolean' && Array.isArray(s.points) &&
    s.points.length > 0 && s.points.every(isPoint));
  return readable ? strokes.map(({ pen, points }) => ({ pen, points })) : [];
}

export function saveInk(strokes) {
  return write(INK_KEY, strokes.map(({ pen, points }) => ({
    pen: Boolean(pen), points: points.map((p) => p.map((v) => Math.round(v * 100) / 100)),
  })));
}

// The expressions kept, newest first: [{ latex }] with the library's spaced LaTeX tokens.
export function savedHistory() {
  const entries = read(HISTORY_KEY);
  if (!Array.isArray(entries)) return [];
  return entries.filter((e) => e && typeof e.latex === 'string' && e.latex !== '').slice(0, HISTORY_SIZE);
}

// `latex` goes first; an earlier copy of it leaves, and the oldest beyond HISTORY_SIZE.
export function remember(history, latex) {
  const next = [{ latex }, ...history.filter((e) => e.latex !== latex)].slice(0, HISTORY_SIZE);
  write(HISTORY_KEY, next);
  return next;
}

export function forgetHistory() {
  write(HISTORY_KEY, []);
  return [];
}
