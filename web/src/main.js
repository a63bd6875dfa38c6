import katex from 'katex';
import 'katex/dist/katex.min.css';
import './style.css';

import { compactLatex } from './compact-latex.js';
import { COPY_FORMS, copyForms } from './copy-forms.js';
import { InkPad } from './ink-pad.js';
import { LatestRequest } from './latest-request.js';
import { percent, readingsOf } from './readings.js';
import { forgetHistory, remember, saveInk, savedHistory, savedInk } from './saved.js';
import { SymbolChoices, markSymbolElements, markedLatex } from './symbols.js';

const $ = (id) => document.getElementById(id);
const view = {
  canvas: $('ink'),
  placeholder: $('placeholder'),
  eraser: $('eraser'),
  undo: $('undo'),
  redo: $('redo'),
  clear: $('clear'),
  padNote: $('pad-note'),
  answer: $('answer'),
  rendered: $('rendered'),
  symbolMenu: $('symbol-menu'),
  symbolMenuTitle: $('symbol-menu-title'),
  symbolMenuList: $('symbol-menu-list'),
  probability: $('probability'),
  alternatives: $('alternatives'),
  alternativesList: $('alternatives-list'),
  latex: $('latex'),
  copy: $('copy'),
  copyFormat: $('copy-format'),
  status: $('status'),
  timing: $('timing'),
  featuresPanel: $('features-panel'),
  features: $('features'),
  featuresNote: $('features-note'),
  history: $('history'),
  historyList: $('history-list'),
  historyForget: $('history-forget'),
};

// The library's diagnostic answers, in words a writer can act on.
const DIAGNOSES = {
  too_little: 'Too Little: keep writing, there is not enough ink to read yet.',
  too_fast: 'Too Fast: the ink is too short or too straight to read; write larger or add strokes.',
  data_error: 'Data error: something went wrong with this ink. Undo the last stroke or clear and try again.',
};

let version = 0; // counts changes of the ink; answers carry the version they were asked for
let answered = null; // the version the shown answer is for
let featuresUrl = '';
// The readings of the answer shown, best first, and which of them is shown: the network's best
// until the writer chooses another, and again with the next answer (the ink changed).
let readings = [];
let shown = 0;
let forms = null; // the copy forms of the reading shown
// The symbols of the server's answer (reading 0) with their other readings, and the answer as
// the writer corrected it; null while no answer is shown. Its own version keeps its choices
// off other ink.
let symbols = null;
let selected = null; // the position in symbols.symbols of the symbol whose menu is open
const NBEST = 5;
let history = savedHistory(); // the last expressions recognised, newest first

const pad = new InkPad(view.canvas, { onChange: inkChanged, onStrokeEnd: strokeEnded });

const seconds = (ms) => (ms < 1000 ? `${ms / 1000} s` : `${Math.round(ms / 1000)} s`);

const recognizer = new LatestRequest('api/recognize', {
  read: (response) => response.json(),
  onAnswer: showAnswer,
  onFailure: (message, { version: asked }) => {
    if (asked !== version) return;
    setPending(false);
    setStatus('failed', `The server could not read this ink: ${message}`);
    view.timing.textContent = '';
  },
  onRetry: (message, { version: asked, delayMs }) => {
    if (asked !== version) return;
    setPending(false);
    setStatus('retrying', `Not read yet: ${message}. Asking again in ${seconds(delayMs)}; your ink is kept.`);
    view.timing.textContent = '';
  },
});

const featureView = new LatestRequest('api/features', {
  read: (response) => response.blob(),
  onAnswer: (png, { version: asked }) => {
    if (asked !== version) return;
    if (featuresUrl) URL.revokeObjectURL(featuresUrl);
    featuresUrl = URL.createObjectURL(png);
    view.features.src = featuresUrl;
    view.featuresNote.textContent =
      'The ink after scaling, then the seven channels of its path signature map.';
  },
  onFailure: (message) => {
    view.featuresNote.textContent = `No feature view: ${message}`;
  },
  onRetry: (message, { delayMs }) => {
    view.featuresNote.textContent = `No feature view yet: ${message}. Asking again in ${seconds(delayMs)}.`;
  },
});

function inkBody() {
  return JSON.stringify(pad.toJSON());
}

// A server that does not know `nbest` ignores it, and answers without alternatives.
function recognizeBody() {
  return JSON.stringify({ ...pad.toJSON(), nbest: NBEST });
}

function inkChanged() {
  version += 1;
  const strokes = pad.strokeCount;
  view.undo.disabled = !pad.canUndo;
  view.redo.disabled = !pad.canRedo;
  view.clear.disabled = strokes === 0;
  view.placeholder.hidden = strokes > 0;
  view.padNote.textContent = '';
  document.body.dataset.strokes = String(strokes);
  saveInk(pad.strokes);
  closeSymbolMenu();
  if (strokes === 0) {
    recognizer.cancel();
    featureView.cancel();
    showEmpty();
    return;
  }
  // While the server is away the message stays up: this ink goes with the next attempt.
  if (!recognizer.retrying) setPending(true);
  recognizer.send(version, recognizeBody());
  if (view.featuresPanel.open) featureView.send(version, inkBody());
  markStale();
}

const ERASED_BY = { 'scratch-out': 'Scratched out', 'strike-through': 'Struck through', eraser: 'Erased' };

function strokeEnded({ kind, erased }) {
  if (erased === 0) return;
  view.padNote.textContent =
    `${ERASED_BY[kind]} ${erased} stroke${erased === 1 ? '' : 's'}; Undo brings ${erased === 1 ? 'it' : 'them'} back.`;
}

function setPending(pending) {
  document.body.dataset.pending = pending ? 'true' : 'false';
  view.status.classList.toggle('pending', pending);
}

// An answer for other ink than that on the page (the ink changed since, and its own answer
// has not come, or could not be had) is marked out of date, and Copy and the other readings
// are off until the answer for this ink arrives: they are about strokes no longer there.
function markStale() {
  const any = readings.length > 0;
  const stale = any && answered !== version;
  view.answer.dataset.stale = String(stale);
  document.body.dataset.stale = String(stale);
  const text = forms?.[view.copyFormat.value] ?? null;
  view.copy.disabled = !any || stale || text === null;
  view.copy.title = stale ? 'The answer is for earlier ink; Copy waits for the answer to this ink'
    : any && text === null ? 'No MathML: KaTeX cannot typeset this LaTeX' : '';
  for (const button of view.alternativesList.querySelectorAll('button')) button.disabled = stale;
  if (stale) closeSymbolMenu();
}

function setStatus(status, text) {
  view.status.dataset.status = status;
  view.status.textContent = text;
}

// The reading `shown` of `readings`, typeset, with its probability, the other readings to
// choose from, and in the text box the form Copy copies.
function showReading() {
  const reading = readings[shown];
  const latex = latexShown();
  const corrected = correctable() && symbols.corrections > 0;
  view.answer.dataset.latex = latex;
  view.answer.dataset.chosen = String(shown > 0);
  view.answer.dataset.corrected = String(corrected);
  forms = reading ? copyForms(latex) : null;
  closeSymbolMenu();
  if (reading) typesetAnswer(latex);
  else view.rendered.replaceChildren();
  // The network's probability is of its reading, not of the writer's correction.
  const probability = reading && !corrected ? percent(reading.probability) : '';
  view.probability.textContent = probability && `Probability ${probability}`;
  view.probability.hidden = probability === '';
  showAlternatives();
  showForm();
}

// Symbols can be chosen in the server's own reading alone: the others come without them.
const correctable = () => shown === 0 && symbols !== null;

// The LaTeX of the reading shown, with the writer's corrections.
const latexShown = () => (correctable() ? symbols.latex : readings[shown]?.latex ?? '');

// The formula, its symbols marked so that they can be chosen when the answer names them.
function typesetAnswer(latex) {
  const marks = correctable() ? symbols.symbols : [];
  if (marks.length > 0) {
    try {
      katex.render(markedLatex(latex, marks), view.rendered, { displayMode: true, throwOnError: true });
      markSymbolElements(view.rendered.querySelector('.katex-html'));
      markSymbols();
      return;
    } catch {
      // KaTeX cannot typeset it: shown as it is below, in KaTeX's error colour, without marks.
    }
  }
  katex.render(latex, view.rendered, { displayMode: true, throwOnError: false });
}

// Makes the marked symbols one stop of Tab (the first, or the one last chosen), the arrow keys
// going from symbol to symbol. The typeset symbols then say what they are, in place of
// KaTeX's MathML, which would read the formula a second time.
function markSymbols(focusIndex = null) {
  const html = view.rendered.querySelector('.katex-html');
  html?.removeAttribute('aria-hidden');
  html?.setAttribute('role', 'group');
  html?.setAttribute('aria-label', 'The answer\'s symbols: arrow keys go from one to the next, Enter shows its other readings');
  view.rendered.querySelector('.katex-mathml')?.setAttribute('aria-hidden', 'true');
  const spans = symbolSpans();
  spans.forEach((span, k) => {
    const symbol = symbols.symbols.find((s) => String(s.index) === span.dataset.sym);
    const chance = percent(symbol.probability);
    const others = symbol.candidates.length;
    span.classList.add('symbol');
    span.dataset.corrected = String(symbol.latex !== symbol.original);
    span.tabIndex = (focusIndex === null ? k === 0 : span.dataset.sym === String(focusIndex)) ? 0 : -1;
    span.setAttribute('role', 'button');
    span.setAttribute('aria-controls', 'symbol-menu');
    span.setAttribute('aria-expanded', 'false');
    span.setAttribute('aria-label', `${symbol.latex}${chance && `, probability ${chance}`}, ` +
      (others === 0 ? 'no other reading' : `${others} other reading${others === 1 ? '' : 's'}`));
  });
}

// In answer order, which is not the page's where limits go above their operator.
const symbolSpans = () => [...view.rendered.querySelectorAll('.katex-html [data-sym]')]
  .sort((a, b) => Number(a.dataset.sym) - Number(b.dataset.sym));
const positionOf = (span) => symbols.symbols.findIndex((s) => String(s.index) === span?.dataset.sym);
const symbolsLive = () => correctable() && symbols.version === version && answered === version;

function focusSymbol(span) {
  for (const other of symbolSpans()) other.tabIndex = other === span ? 0 : -1;
  span.focus();
}

// The menu of symbol `span`: its other readings, best first, with their probabilities, under it;
// its strokes drawn in the accent colour while it is open.
function openSymbolMenu(span, { focusFirst = false } = {}) {
  if (!symbolsLive()) return;
  const position = positionOf(span);
  const symbol = symbols.symbols[position];
  if (!symbol) return;
  closeSymbolMenu();
  selected = position;
  span.classList.add('selected');
  span.setAttribute('aria-expanded', 'true');
  const chance = percent(symbol.probability);
  view.symbolMenuTitle.textContent = symbol.candidates.length === 0
    ? `${symbol.latex}${chance && ` (${chance})`}: no other reading`
    : `${symbol.latex}${chance && ` (${chance})`}, or:`;
  view.symbolMenuList.replaceChildren(...symbol.candidates.map(({ latex, probability }, k) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'symbol-candidate';
    button.dataset.candidate = String(k);
    const candidateChance = percent(probability);
    button.setAttribute('aria-label', `Use ${latex}${candidateChance && `, probability ${candidateChance}`}`);
    const formula = document.createElement('span');
    formula.className = 'symbol-candidate-formula';
    katex.render(latex, formula, { displayMode: false, throwOnError: false });
    button.append(formula);
    if (candidateChance) {
      const note = document.createElement('span');
      note.className = 'symbol-candidate-probability';
      note.textContent = candidateChance;
      button.append(note);
    }
    button.addEventListener('click', () => chooseSymbol(position, k));
    const item = document.createElement('li');
    item.append(button);
    return item;
  }));
  view.symbolMenu.hidden = false;
  placeSymbolMenu();
  pad.highlight(symbols.strokesOf(version, position));
  if (focusFirst) view.symbolMenuList.querySelector('button')?.focus();
}

// Under the symbol, inside the answer panel.
function placeSymbolMenu() {
  const span = symbolSpans().find((s) => positionOf(s) === selected);
  if (!span || view.symbolMenu.hidden) return;
  const panel = view.answer.getBoundingClientRect();
  const at = span.getBoundingClientRect();
  const width = view.symbolMenu.offsetWidth;
  const left = Math.min(Math.max(at.left + at.width / 2 - width / 2 - panel.left, 4), panel.width - width - 4);
  view.symbolMenu.style.left = `${Math.max(left, 0)}px`;
  view.symbolMenu.style.top = `${at.bottom - panel.top + 6}px`;
}

function closeSymbolMenu({ refocus = false } = {}) {
  if (selected === null) return;
  const span = symbolSpans().find((s) => positionOf(s) === selected);
  selected = null;
  view.symbolMenu.hidden = true;
  view.symbolMenuList.replaceChildren();
  pad.highlight([]);
  if (span) {
    span.classList.remove('selected');
    span.setAttribute('aria-expanded', 'false');
    if (refocus) focusSymbol(span);
  }
}

// The writer takes candidate `k` for the symbol at `position`: the answer is typeset anew with
// it, and Copy and the history follow. The focus stays on that symbol.
function chooseSymbol(position, k) {
  if (!symbolsLive() || !symbols.choose(version, position, k)) return;
  const index = symbols.symbols[position].index;
  showReading();
  markSymbols(index);
  setStatus('ok', typesetStatus());
  symbolSpans().find((s) => s.dataset.sym === String(index))?.focus();
}

function showAlternatives() {
  // A correction can make the answer one of the other readings: it is not offered again.
  const latex = latexShown();
  const others = readings.map((reading, index) => ({ ...reading, index }))
    .filter(({ index, latex: other }) => index !== shown && other !== latex);
  view.alternativesList.replaceChildren(...others.map(({ latex, probability, index }) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'alternative';
    button.dataset.index = String(index);
    const chance = percent(probability);
    // The typeset formula is no name a screen reader can say; its LaTeX is.
    button.setAttribute('aria-label', `Use ${compactLatex(latex)}${chance && `, probability ${chance}`}`);
    const formula = document.createElement('span');
    formula.className = 'alternative-formula';
    // Display style, as the answer is: an inline fraction would be too small to tell apart.
    katex.render(latex, formula, { displayMode: true, throwOnError: false });
    button.append(formula);
    if (chance) {
      const note = document.createElement('span');
      note.className = 'alternative-probability';
      note.textContent = chance;
      button.append(note);
    }
    button.addEventListener('click', () => choose(index));
    const item = document.createElement('li');
    item.append(button);
    return item;
  }));
  view.alternatives.hidden = others.length === 0;
}

// The text box shows what Copy would copy.
function showForm() {
  view.latex.textContent = forms?.[view.copyFormat.value] ?? '';
  view.copy.textContent = 'Copy';
  markStale();
}

function typesetStatus() {
  if (view.rendered.querySelector('.katex') === null) return 'Recognised, but KaTeX cannot typeset this LaTeX.';
  const corrections = correctable() ? symbols.corrections : 0;
  if (corrections > 0) return `Recognised; showing your correction of ${corrections} symbol${corrections === 1 ? '' : 's'}.`;
  return shown === 0 ? 'Recognised.' : `Recognised; showing your choice, reading ${shown + 1} of ${readings.length}.`;
}

// The writer takes another reading for the answer. The list is drawn anew without it, so the
// focus goes to the button now in the chosen one's place, to stay in the list.
function choose(index) {
  if (answered !== version || index === shown || !readings[index]) return;
  const place = [...view.alternativesList.querySelectorAll('button')].findIndex((b) => b.dataset.index === String(index));
  // Another reading replaces the answer, and with it the writer's corrections of its symbols.
  symbols?.reset();
  shown = index;
  showReading();
  setStatus('ok', typesetStatus());
  const buttons = view.alternativesList.querySelectorAll('button');
  buttons[Math.min(place, buttons.length - 1)]?.focus();
}

function showEmpty() {
  answered = null;
  document.body.dataset.strokes = '0';
  setPending(false);
  readings = [];
  shown = 0;
  symbols = null;
  showReading();
  setStatus('empty', 'Nothing written yet.');
  view.timing.textContent = '';
  view.rendered.dataset.strokes = '0';
  view.features.removeAttribute('src');
  view.featuresNote.textContent = '';
}

function showAnswer(answer, { version: asked, roundTripMs }) {
  if (asked !== version) return; // the ink changed since; its own answer is on the way
  answered = asked;
  setPending(false);
  view.rendered.dataset.strokes = String(pad.strokeCount);
  const serverMs = typeof answer.ms === 'number' ? answer.ms : NaN;
  view.timing.textContent =
    `Answered in ${Math.round(roundTripMs)} ms` +
    (Number.isFinite(serverMs) ? ` (recognition ${serverMs.toFixed(1)} ms).` : '.');
  readings = readingsOf(answer);
  shown = 0;
  symbols = readings.length > 0 ? new SymbolChoices(answer, { version: asked, strokeCount: pad.strokeCount }) : null;
  showReading();
  if (answer.status === 'ok') setStatus('ok', typesetStatus());
  else setStatus(answer.status, DIAGNOSES[answer.status] ?? `Unexpected answer: ${answer.status}`);
}

// Puts `text` on the clipboard. Without the clipboard API (a page opened by LAN address is no
// secure context) it selects `shown`, which holds the text, so that the system's copy works.
async function copyText(text, shown) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    const range = document.createRange();
    range.selectNodeContents(shown);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    document.execCommand('copy');
  }
}

// The answer on the page, when it is for this ink: what Copy copies, and what the history keeps.
const currentAnswer = () => (answered === version && readings[shown] && latexShown()) || '';

async function copyAnswer() {
  const text = forms?.[view.copyFormat.value];
  if (!text || view.copy.disabled) return false;
  rememberAnswer();
  await copyText(text, view.latex);
  view.copy.textContent = 'Copied';
  return true;
}

function rememberAnswer() {
  const latex = currentAnswer();
  if (latex && view.status.dataset.status === 'ok') {
    history = remember(history, latex);
    showHistory();
  }
}

// Clear keeps the expression it takes away in the history.
function clearInk() {
  rememberAnswer();
  pad.clear();
}

function showHistory() {
  view.historyList.replaceChildren(...history.map(({ latex }) => {
    const item = document.createElement('li');
    const formula = document.createElement('span');
    formula.className = 'history-formula';
    katex.render(latex, formula, { displayMode: false, throwOnError: false });
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'history-copy';
    button.textContent = 'Copy';
    button.setAttribute('aria-label', `Copy ${compactLatex(latex)}`);
    const text = document.createElement('code');
    text.className = 'history-text';
    button.addEventListener('click', async () => {
      const all = copyForms(latex);
      text.textContent = all[view.copyFormat.value] ?? all.compact;
      await copyText(text.textContent, text);
      for (const other of view.historyList.querySelectorAll('.history-copy')) other.textContent = 'Copy';
      button.textContent = 'Copied';
    });
    item.dataset.latex = latex;
    item.append(formula, button, text);
    return item;
  }));
  view.history.hidden = history.length === 0;
}

function setEraser(on) {
  pad.setEraser(on);
  view.eraser.setAttribute('aria-pressed', String(on));
  document.body.dataset.mode = on ? 'eraser' : 'pen';
}

const nothingSelected = () => {
  const selection = window.getSelection();
  return !selection || selection.isCollapsed || selection.toString() === '';
};

view.eraser.addEventListener('click', () => setEraser(!pad.eraser));
view.undo.addEventListener('click', () => pad.undo());
view.redo.addEventListener('click', () => pad.redo());
view.clear.addEventListener('click', clearInk);
view.copy.addEventListener('click', copyAnswer);
view.historyForget.addEventListener('click', () => {
  history = forgetHistory();
  showHistory();
  view.copy.focus();
});
// A symbol of the formula: a click or a tap opens its menu (again: closes it); the arrow keys
// go from symbol to symbol, the menu following when it is open; Enter, Space or Down open it
// with the focus on its first reading.
view.rendered.addEventListener('click', (event) => {
  const span = event.target.closest?.('[data-sym]');
  if (!span || !symbolsLive()) return;
  const open = selected !== null && positionOf(span) === selected;
  focusSymbol(span);
  if (open) closeSymbolMenu();
  else openSymbolMenu(span);
});
view.rendered.addEventListener('keydown', (event) => {
  const span = event.target.closest?.('[data-sym]');
  if (!span || event.ctrlKey || event.metaKey || event.altKey) return;
  const spans = symbolSpans();
  const at = spans.indexOf(span);
  const next = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: spans.length - 1 }[event.key];
  if (next !== undefined) {
    const to = spans[Math.max(0, Math.min(next, spans.length - 1))];
    const following = selected !== null;
    focusSymbol(to);
    if (following && to !== span) openSymbolMenu(to);
  } else if (event.key === 'Enter' || event.key === ' ' || event.key === 'ArrowDown') {
    openSymbolMenu(span, { focusFirst: true });
  } else if (event.key === 'Escape' && selected !== null) {
    closeSymbolMenu();
  } else {
    return;
  }
  event.preventDefault();
});
view.symbolMenu.addEventListener('keydown', (event) => {
  const buttons = [...view.symbolMenuList.querySelectorAll('button')];
  const at = buttons.indexOf(document.activeElement);
  if (event.key === 'Escape') closeSymbolMenu({ refocus: true });
  else if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && buttons.length > 0) {
    buttons[(at + (event.key === 'ArrowDown' ? 1 : buttons.length - 1)) % buttons.length].focus();
  } else return;
  event.preventDefault();
});
// The menu closes when the writer goes elsewhere: a press or the focus outside it and its symbol.
const inSymbolChoice = (node) => node instanceof Element &&
  (view.symbolMenu.contains(node) || (view.rendered.contains(node) && node.closest('[data-sym]') !== null));
document.addEventListener('pointerdown', (event) => {
  if (selected !== null && !inSymbolChoice(event.target)) closeSymbolMenu();
});
document.addEventListener('focusin', (event) => {
  if (selected !== null && !inSymbolChoice(event.target)) closeSymbolMenu();
});
view.rendered.addEventListener('scroll', placeSymbolMenu);
window.addEventListener('resize', placeSymbolMenu);
view.copyFormat.append(...COPY_FORMS.map(({ id, label }) => new Option(label, id)));
view.copyFormat.addEventListener('change', showForm);
view.featuresPanel.addEventListener('toggle', () => {
  if (view.featuresPanel.open && pad.strokeCount > 0) featureView.send(version, inkBody());
});
// Keys, except while a form control has them: Ctrl+Z undo, Ctrl+Shift+Z and Ctrl+Y redo,
// Ctrl+C copy the answer (when no text is selected: then the system copies that), Delete or
// Backspace remove the last stroke, with Shift all of them, E the eraser on and off.
document.addEventListener('keydown', (event) => {
  if (event.target.closest?.('input, textarea, select, [contenteditable="true"]')) return;
  const key = event.key.toLowerCase();
  if ((event.ctrlKey || event.metaKey) && !event.altKey) {
    if (key === 'z' && !event.shiftKey) pad.undo();
    else if ((key === 'z' && event.shiftKey) || (key === 'y' && !event.shiftKey)) pad.redo();
    else if (key === 'c' && !event.shiftKey && nothingSelected() && !view.copy.disabled) copyAnswer();
    else return;
  } else if (event.ctrlKey || event.metaKey || event.altKey) {
    return;
  } else if (key === 'delete' || key === 'backspace') {
    if (event.shiftKey) clearInk();
    else pad.removeLast();
  } else if (key === 'e' && !event.shiftKey) {
    setEraser(!pad.eraser);
  } else {
    return;
  }
  event.preventDefault();
});
// The canvas takes its ink colour from the style at each drawing: draw again when it changes.
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => pad.draw());
// Back online: ask at once rather than at the end of the backoff.
window.addEventListener('online', () => {
  recognizer.retryNow();
  featureView.retryNow();
});

showEmpty();
showHistory();
setEraser(false);
// The ink of the last visit, read again.
const kept = savedInk();
if (kept.length > 0) pad.restore(kept);
