// The symbols of one answer, each with the other readings the network gave it, and the answer
// as the writer corrects it one symbol at a time.
//
// A server that knows them sends `symbols`: one entry per symbol token of the answer (structure
// tokens have none), with `index` its place among the answer's tokens, its probability, the
// strokes it was read from and up to four candidates. An older server sends none, and the page
// offers no symbol choice.

// Tokens that shape the expression rather than name a symbol.
export const STRUCTURE = new Set(['{', '}', '^', '_', '\\frac', '\\sqrt']);
const MAX_CANDIDATES = 4;

const probabilityOf = (value) =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= 1 ? value : null;

// The library's spaced form: tokens between single spaces.
export const tokensOf = (latex) => (latex === '' ? [] : latex.split(' '));

// The places of the tokens that are structure: the structure tokens, and the brackets of a root's
// index (`\sqrt [ 3 ] { x }`), which KaTeX reads up to the first `]` outside braces.
export function structureOf(tokens) {
  const places = new Set();
  for (let i = 0; i < tokens.length; i++) {
    if (STRUCTURE.has(tokens[i])) places.add(i);
    if (tokens[i] !== '\\sqrt' || tokens[i + 1] !== '[') continue;
    places.add(i + 1);
    let depth = 0;
    for (let j = i + 2; j < tokens.length; j++) {
      if (tokens[j] === '{') depth += 1;
      else if (tokens[j] === '}') depth -= 1;
      else if (tokens[j] === ']' && depth === 0) {
        places.add(j);
        break;
      }
    }
  }
  return places;
}

const sameSet = (a, b) => a.size === b.size && [...a].every((v) => b.has(v));
const isToken = (token) => typeof token === 'string' && token !== '' && !/\s/.test(token);

// `latex` with its token at `index` replaced by `token`; null when that would change the
// expression's structure (the token there is structure, or `token` would be: a `]` inside a
// root's index, a `[` after `\sqrt`).
export function replaceToken(latex, index, token) {
  const tokens = tokensOf(latex);
  if (!Number.isInteger(index) || index < 0 || index >= tokens.length || !isToken(token) || STRUCTURE.has(token)) return null;
  const before = structureOf(tokens);
  if (before.has(index)) return null;
  const after = [...tokens];
  after[index] = token;
  return sameSet(before, structureOf(after)) ? after.join(' ') : null;
}

// The answer's symbols, in answer order: [{ index, latex, probability, strokes, candidates:
// [{ latex, probability }], original }]. An entry that does not name a symbol token of this
// answer is dropped, and so are candidates that would break its structure; strokes not on the
// page (of `strokeCount`) are dropped. [] for an answer without them, or that is not "ok".
export function symbolsOf(answer, strokeCount) {
  if (answer?.status !== 'ok' || typeof answer.latex !== 'string' || !Array.isArray(answer.symbols)) return [];
  const tokens = tokensOf(answer.latex);
  const structure = structureOf(tokens);
  const symbols = new Map();
  for (const s of answer.symbols) {
    const index = s?.index;
    if (!Number.isInteger(index) || index < 0 || index >= tokens.length || structure.has(index) ||
      s.latex !== tokens[index] || symbols.has(index)) continue;
    const strokes = [...new Set((Array.isArray(s.strokes) ? s.strokes : [])
      .filter((k) => Number.isInteger(k) && k >= 0 && k < strokeCount))].sort((a, b) => a - b);
    const candidates = [];
    for (const c of Array.isArray(s.candidates) ? s.candidates : []) {
      if (candidates.length === MAX_CANDIDATES) break;
      if (c?.latex === s.latex || candidates.some((o) => o.latex === c?.latex) ||
        replaceToken(answer.latex, index, c?.latex) === null) continue;
      candidates.push({ latex: c.latex, probability: probabilityOf(c.probability) });
    }
    symbols.set(index, { index, latex: s.latex, probability: probabilityOf(s.probability), strokes, candidates, original: s.latex });
  }
  return [...symbols.values()].sort((a, b) => a.index - b.index);
}

const byProbability = (a, b) => (b.probability ?? -1) - (a.probability ?? -1);

// The symbol choices of the answer to one version of the ink. A choice is refused once the ink
// has changed: the candidates are about strokes that are no longer all there.
export class SymbolChoices {
  constructor(answer, { version, strokeCount }) {
    this.version = version;
    this.original = answer?.status === 'ok' && typeof answer.latex === 'string' ? answer.latex : '';
    this.initial = symbolsOf(answer, strokeCount);
    this.reset();
  }

  reset() {
    this.latex = this.original;
    this.symbols = this.initial.map((s) => ({ ...s, candidates: [...s.candidates] }));
  }

  // The symbols the writer changed from what the network read.
  get corrections() {
    return this.symbols.filter((s) => s.latex !== s.original).length;
  }

  // Candidate `k` of symbol `position` takes its place; the reading it replaces becomes a
  // candidate, so that the writer can go back. False when the ink is no longer `version`'s.
  choose(version, position, k) {
    const symbol = this.symbols[position];
    const candidate = symbol?.candidates[k];
    if (version !== this.version || !candidate) return false;
    const latex = replaceToken(this.latex, symbol.index, candidate.latex);
    if (latex === null) return false;
    this.latex = latex;
    this.symbols[position] = {
      ...symbol,
      latex: candidate.latex,
      probability: candidate.probability,
      candidates: [{ latex: symbol.latex, probability: symbol.probability }, ...symbol.candidates.filter((_, i) => i !== k)]
        .sort(byProbability),
    };
    return true;
  }

  // The strokes to highlight for symbol `position`: none once the ink has changed.
  strokesOf(version, position) {
    return version === this.version ? this.symbols[position]?.strokes ?? [] : [];
  }
}

// A symbol is marked for KaTeX by a colour of its own: \textcolor is the one command KaTeX lays
// out exactly as if it were not there (it adds no box, so spacing, the cancelling of binary
// operators, limits and the placing of scripts stay as they are). Each symbol's colour names its
// index; the page finds the glyphs by it, and takes the colour away again.
const MARK_BASE = 0x7f0000;
const MARK_LIMIT = 0x10000;
const markColour = (index) => `#${(MARK_BASE + index).toString(16)}`;

// The index a mark's colour names, from the browser's form of it ("rgb(127, 0, 3)"); null for
// any other colour.
export function indexOfColour(css) {
  const m = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(css ?? '');
  if (!m) return null;
  const index = ((Number(m[1]) << 16) | (Number(m[2]) << 8) | Number(m[3])) - MARK_BASE;
  return index >= 0 && index < MARK_LIMIT ? index : null;
}

// Tokens after which the next token is an argument: a mark there needs braces of its own.
const TAKES_ARGUMENT = new Set(['^', '_', '\\frac', '\\sqrt']);

// The LaTeX KaTeX typesets for an answer whose symbols can be chosen. A symbol with scripts is
// marked with them: a colour around the base alone would hide that it is one glyph (KaTeX then
// places its scripts differently, and a big operator's limits beside it); the scripts' own
// symbols carry marks of their own inside.
export function markedLatex(latex, symbols) {
  const tokens = tokensOf(latex);
  const marked = new Set(symbols.map((s) => s.index).filter((i) => i < MARK_LIMIT));
  // The end of the group starting at `j`: a braced group, or one token.
  const groupEnd = (j, to) => {
    if (tokens[j] !== '{') return Math.min(j + 1, to);
    for (let depth = 0, k = j; k < to; k++) {
      depth += tokens[k] === '{' ? 1 : tokens[k] === '}' ? -1 : 0;
      if (depth === 0) return k + 1;
    }
    return to;
  };
  const emit = (from, to) => {
    const parts = [];
    for (let i = from; i < to;) {
      if (!marked.has(i)) {
        parts.push(tokens[i]);
        i += 1;
        continue;
      }
      let end = i + 1;
      while ((tokens[end] === '^' || tokens[end] === '_') && end + 1 < to) end = groupEnd(end + 1, to);
      const body = [tokens[i], emit(i + 1, end)].filter((p) => p !== '').join(' ');
      const mark = `\\textcolor{${markColour(i)}}{${body}}`;
      parts.push(TAKES_ARGUMENT.has(tokens[i - 1]) ? `{${mark}}` : mark);
      i = end;
    }
    return parts.join(' ');
  };
  return emit(0, tokens.length);
}

// After KaTeX typeset markedLatex into `root`: each symbol's glyphs (those under its mark and
// not under a mark inside it) get data-sym="INDEX" on the innermost element holding them all,
// and the marks' colours go. Returns { index: element }.
export function markSymbolElements(root) {
  const marks = [];
  for (const element of root.querySelectorAll('[style*="color"]')) {
    const index = indexOfColour(element.style.color);
    if (index === null) continue;
    element.dataset.symMark = String(index);
    marks.push(element);
  }
  const found = {};
  for (const element of marks) {
    const index = element.dataset.symMark;
    if (element.parentElement?.closest(`[data-sym-mark="${index}"]`) || found[index]) continue; // inside its own mark
    const own = [];
    const walker = root.ownerDocument.createTreeWalker(element, 4 /* NodeFilter.SHOW_TEXT */);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.textContent.replace(/[\s\u200b]/g, '') !== '' && node.parentElement.closest('[data-sym-mark]').dataset.symMark === index) {
        own.push(node.parentElement);
      }
    }
    let target = own[0] ?? element;
    while (target !== element && !own.every((e) => target.contains(e))) target = target.parentElement;
    target.dataset.sym = index;
    found[index] = target;
  }
  for (const element of marks) {
    element.style.color = '';
    delete element.dataset.symMark;
  }
  return found;
}
