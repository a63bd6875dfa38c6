import katex from 'katex';
import 'katex/dist/katex.min.css';
import './style.css';

import { InkPad } from './ink-pad.js';
import { LatestRequest } from './latest-request.js';

const $ = (id) => document.getElementById(id);
const view = {
  canvas: $('ink'),
  placeholder: $('placeholder'),
  undo: $('undo'),
  redo: $('redo'),
  clear: $('clear'),
  padNote: $('pad-note'),
  answer: $('answer'),
  rendered: $('rendered'),
  latex: $('latex'),
  copy: $('copy'),
  status: $('status'),
  timing: $('timing'),
  featuresPanel: $('features-panel'),
  features: $('features'),
  featuresNote: $('features-note'),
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

function inkChanged() {
  version += 1;
  const strokes = pad.strokeCount;
  view.undo.disabled = !pad.canUndo;
  view.redo.disabled = !pad.canRedo;
  view.clear.disabled = strokes === 0;
  view.placeholder.hidden = strokes > 0;
  view.padNote.textContent = '';
  document.body.dataset.strokes = String(strokes);
  if (strokes === 0) {
    recognizer.cancel();
    featureView.cancel();
    showEmpty();
    return;
  }
  const body = inkBody();
  // While the server is away the message stays up: this ink goes with the next attempt.
  if (!recognizer.retrying) setPending(true);
  recognizer.send(version, body);
  if (view.featuresPanel.open) featureView.send(version, body);
  markStale();
}

function strokeEnded({ erased }) {
  if (erased === 0) return;
  view.padNote.textContent =
    `Scratched out ${erased} stroke${erased === 1 ? '' : 's'}; Undo brings ${erased === 1 ? 'it' : 'them'} back.`;
}

function setPending(pending) {
  document.body.dataset.pending = pending ? 'true' : 'false';
  view.status.classList.toggle('pending', pending);
}

// An answer for other ink than that on the page (the ink changed since, and its own answer
// has not come, or could not be had) is marked out of date, and Copy is off until the answer
// for this ink arrives: it would put on the clipboard LaTeX for strokes no longer there.
function markStale() {
  const shown = view.latex.textContent !== '';
  const stale = shown && answered !== version;
  view.answer.dataset.stale = String(stale);
  document.body.dataset.stale = String(stale);
  view.copy.disabled = !shown || stale;
  view.copy.title = stale ? 'The answer is for earlier ink; Copy waits for the answer to this ink' : '';
}

function setStatus(status, text) {
  view.status.dataset.status = status;
  view.status.textContent = text;
}

function showLatex(latex) {
  view.latex.textContent = latex;
  view.copy.textContent = 'Copy';
  if (latex === '') {
    view.rendered.replaceChildren();
    return;
  }
  katex.render(latex, view.rendered, { displayMode: true, throwOnError: false });
}

function showEmpty() {
  answered = null;
  setPending(false);
  showLatex('');
  markStale();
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
  if (answer.status === 'ok') {
    showLatex(answer.latex);
    const typeset = view.rendered.querySelector('.katex') !== null;
    setStatus('ok', typeset ? 'Recognised.' : 'Recognised, but KaTeX cannot typeset this LaTeX.');
  } else {
    showLatex('');
    setStatus(answer.status, DIAGNOSES[answer.status] ?? `Unexpected answer: ${answer.status}`);
  }
  markStale();
}

async function copyLatex() {
  const text = view.latex.textContent;
  if (!text) return;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // No clipboard API outside a secure context (a page opened by LAN address): select the
    // text so that the system's copy works.
    const range = document.createRange();
    range.selectNodeContents(view.latex);
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    document.execCommand('copy');
  }
  view.copy.textContent = 'Copied';
}

view.undo.addEventListener('click', () => pad.undo());
view.redo.addEventListener('click', () => pad.redo());
view.clear.addEventListener('click', () => pad.clear());
view.copy.addEventListener('click', copyLatex);
view.featuresPanel.addEventListener('toggle', () => {
  if (view.featuresPanel.open && pad.strokeCount > 0) featureView.send(version, inkBody());
});
document.addEventListener('keydown', (event) => {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const key = event.key.toLowerCase();
  if (key === 'z' && !event.shiftKey) pad.undo();
  else if ((key === 'z' && event.shiftKey) || (key === 'y' && !event.shiftKey)) pad.redo();
  else return;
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
