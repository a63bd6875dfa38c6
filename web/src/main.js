import katex from 'katex';
import 'katex/dist/katex.min.css';
import './style.css';

import { compactLatex } from './compact-latex.js';
import { COPY_FORMS, copyForms } from './copy-forms.js';
import { InkPad } from './ink-pad.js';
import { LatestRequest } from './latest-request.js';
import { percent, readingsOf } from './readings.js';
import { forgetHistory, remember, saveInk, savedHistory, savedInk } from './saved.js';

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
  if (strokes === 0) {
    recognizer.cancel();
    featureView.cancel();
    showEmpty();
showHistory();
setEraser(false);
// The ink of the last visit, read again.
const kept = savedInk();
if (kept.length > 0) pad.restore(kept);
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
}

function setStatus(status, text) {
  view.status.dataset.status = status;
  view.status.textContent = text;
}

// The reading `shown` of `readings`, typeset, with its probability, the other readings to
// choose from, and in the text box the form Copy copies.
function showReading() {
  const reading = readings[shown];
  const latex = reading?.latex ?? '';
  view.answer.dataset.latex = latex;
  view.answer.dataset.chosen = String(shown > 0);
  forms = reading ? copyForms(latex) : null;
  if (reading) katex.render(latex, view.rendered, { displayMode: true, throwOnError: false });
  else view.rendered.replaceChildren();
  const probability = reading ? percent(reading.probability) : '';
  view.probability.textContent = probability && `Probability ${probability}`;
  view.probability.hidden = probability === '';
  showAlternatives();
  showForm();
}

function showAlternatives() {
  const others = readings.map((reading, index) => ({ ...reading, index })).filter(({ index }) => index !== shown);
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
  return shown === 0 ? 'Recognised.' : `Recognised; showing your choice, reading ${shown + 1} of ${readings.length}.`;
}

// The writer takes another reading for the answer. The list is drawn anew without it, so the
// focus goes to the button now in the chosen one's place, to stay in the list.
function choose(index) {
  if (answered !== version || index === shown || !readings[index]) return;
  const place = [...view.alternativesList.querySelectorAll('button')].findIndex((b) => b.dataset.index === String(index));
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
const currentAnswer = () => (answered === version && readings[shown]?.latex) || '';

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
