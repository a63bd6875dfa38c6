// The page in a real browser: starts `inktex serve`, writes CROHME expressions onto the canvas
// as pointer movements (mouse on a desktop-sized window, touch on a phone-sized one), and checks
// that the page shows what `inktex recognize` answers for the same ink, typeset by KaTeX; then
// Undo and Redo (buttons and keys), Clear, the feature view, scratch-out and strike-through over
// recorded gestures (mouse and touch), the eraser and the keys, a server that stops answering
// and comes back, the copy forms, the other readings (alternatives) to choose from, another
// reading of one symbol (with a click, the keys and a tap, its strokes highlighted), the layout
// at both sizes (nothing over the writing area, Copy on the first phone screen), the ink and the
// recent expressions kept across a reload, and the dark scheme, with screenshots.
//
// node web/tests/browser.mjs --inktex BIN --model PT --dict DICT --fixtures DIR [--out DIR]
//   [--web DIR] [--chromium PATH] [--screenshot FILE [--screenshot-of FIXTURE]]
// Builds the page first when web/dist is missing or older than its sources.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { compactLatex } from '../src/compact-latex.js';
import { percent } from '../src/readings.js';
import { fitInto } from './ink.mjs';

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');

const { values: opt } = parseArgs({
  options: {
    inktex: { type: 'string' },
    model: { type: 'string' },
    dict: { type: 'string' },
    fixtures: { type: 'string' },
    web: { type: 'string', default: join(webRoot, 'dist') },
    out: { type: 'string', default: join(webRoot, 'test-results') },
    chromium: { type: 'string', default: process.env.CHROMIUM ?? '' },
    screenshot: { type: 'string' },
    'screenshot-of': { type: 'string' },
  },
});
for (const name of ['inktex', 'model', 'dict', 'fixtures']) {
  if (!opt[name]) {
    console.error(`browser test: --${name} is required`);
    process.exit(2);
  }
}
mkdirSync(opt.out, { recursive: true });

// ---------------------------------------------------------------------------------------------
let passed = 0;
let failed = 0;
let skipped = 0;
function check(ok, what, detail = '') {
  if (ok) {
    passed += 1;
    console.log(`ok - ${what}`);
  } else {
    failed += 1;
    console.log(`not ok - ${what}${detail ? `: ${detail}` : ''}`);
  }
  return ok;
}

// Checks that cannot run here, said so: never a silent pass.
function skip(what, reason) {
  skipped += 1;
  console.log(`SKIP - ${what}: ${reason}`);
}

function newestMtime(path) {
  const info = statSync(path);
  if (!info.isDirectory()) return info.mtimeMs;
  return Math.max(info.mtimeMs, ...readdirSync(path).map((entry) => newestMtime(join(path, entry))));
}

function buildPageIfNeeded() {
  if (opt.web !== join(webRoot, 'dist')) return;
  const built = join(opt.web, 'index.html');
  const sources = ['index.html', 'src', 'package-lock.json', 'vite.config.js'].map((p) => join(webRoot, p));
  if (existsSync(built) && statSync(built).mtimeMs >= Math.max(...sources.map(newestMtime))) return;
  const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
  if (!existsSync(join(webRoot, 'node_modules', 'vite'))) {
    console.log('# installing the page\'s packages (npm ci)');
    execFileSync(npm, ['ci', '--no-audit', '--no-fund'], { cwd: webRoot, stdio: 'inherit' });
  }
  console.log('# building the page');
  execFileSync(npm, ['run', 'build'], { cwd: webRoot, stdio: 'inherit' });
}

function findChromium() {
  if (opt.chromium) return opt.chromium;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      if (dir && existsSync(join(dir, name))) return join(dir, name);
    }
  }
  throw new Error('no chromium on PATH; set CHROMIUM or pass --chromium');
}

// Starts the server on a free loopback port and resolves with its address.
function startServer() {
  const child = spawn(opt.inktex, ['serve', '--host', '127.0.0.1', '--port', '0',
    '--model', opt.model, '--dict', opt.dict, '--web', opt.web], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const address = new Promise((resolveAddress, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${log}`)), 30000);
    const read = (chunk) => {
      log += chunk;
      const match = /listening on (http:\/\/\S+)/.exec(log);
      if (match) {
        clearTimeout(timer);
        resolveAddress(match[1]);
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', (code) => reject(new Error(`server exited with ${code}:\n${log}`)));
  });
  return { child, address };
}

function recognizeWithTool(body, name) {
  const file = join(scratch, `${name}.json`);
  writeFileSync(file, body);
  let output;
  try {
    output = execFileSync(opt.inktex, ['recognize', '--json', '--model', opt.model, '--dict', opt.dict, file],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    output = e.stdout ?? ''; // exit code 1 for a diagnostic answer; the line says which
  }
  const line = output.split('\n').find((l) => l.startsWith('{'));
  if (!line) throw new Error(`inktex recognize printed no answer for ${file}`);
  return JSON.parse(line);
}

const statusOf = (answer) => answer.status;
const brief = (text) => JSON.stringify(text.length > 60 ? `${text.slice(0, 57)}...` : text);

// ---------------------------------------------------------------------------------------------
// Fixtures: CROHME strokes, fitted into the writing area as a person would write them.
function loadFixtures() {
  return readdirSync(opt.fixtures).filter((f) => f.endsWith('.json')).sort().map((f) => {
    const ink = JSON.parse(readFileSync(join(opt.fixtures, f), 'utf8'));
    return { name: f.replace(/\.json$/, ''), truth: ink.truth, strokes: ink.strokes };
  });
}

async function writeWithMouse(page, stroke) {
  await page.mouse.move(stroke[0][0], stroke[0][1]);
  await page.mouse.down();
  for (const [x, y] of stroke.slice(1)) await page.mouse.move(x, y);
  await page.mouse.up();
}

// Draws recorded points ([x, y, pressure, ms]) at their own pace: each move waits for its time
// since the first (the overhead of a move only ever makes a stroke slower).
async function drawPaced(points, down, move, up) {
  const start = Date.now();
  await down(points[0]);
  for (const p of points.slice(1)) {
    const wait = start + (p[3] ?? 0) - Date.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    await move(p);
  }
  await up();
}

const drawWithMouse = (page, points) => drawPaced(points,
  async ([x, y]) => { await page.mouse.move(x, y); await page.mouse.down(); },
  ([x, y]) => page.mouse.move(x, y), () => page.mouse.up());

function drawWithFinger(cdp, points) {
  const at = ([x, y]) => ({ touchPoints: [{ x, y, id: 1, radiusX: 2, radiusY: 2, force: 0.5 }] });
  return drawPaced(points, (p) => cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', ...at(p) }),
    (p) => cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', ...at(p) }),
    () => cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] }));
}

async function writeWithFinger(cdp, stroke) {
  const at = ([x, y]) => ({ touchPoints: [{ x, y, id: 1, radiusX: 2, radiusY: 2, force: 0.5 }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', ...at(stroke[0]) });
  for (const p of stroke.slice(1)) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', ...at(p) });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

// Waits until the page shows the answer for exactly `strokes` strokes, and for the ink on it.
async function settled(page, strokes, timeout = 15000) {
  await page.waitForFunction(
    (n) => document.body.dataset.pending === 'false' && document.body.dataset.stale !== 'true' &&
      document.body.dataset.strokes === String(n) && document.getElementById('rendered').dataset.strokes === String(n),
    strokes, { timeout });
  return page.evaluate(() => ({
    status: document.getElementById('status').dataset.status,
    statusText: document.getElementById('status').textContent,
    latex: document.getElementById('answer').dataset.latex, // the reading shown, as spaced tokens
    text: document.getElementById('latex').textContent, // the text box: what Copy copies
    chosen: document.getElementById('answer').dataset.chosen === 'true',
    katex: document.querySelector('#rendered .katex') !== null,
    timing: document.getElementById('timing').textContent,
  }));
}

// The request bodies the page sent, newest last.
function watchRequests(page) {
  const bodies = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/recognize')) bodies.push(request.postData());
  });
  return bodies;
}

function samePlaces(sent, written, box) {
  // The page reports canvas pixels; the test wrote page pixels. Allow rounding of event
  // coordinates to whole pixels.
  if (sent.length !== written.length) return `sent ${sent.length} strokes, wrote ${written.length}`;
  for (let s = 0; s < sent.length; s++) {
    if (sent[s].length < 2 || sent[s].length > written[s].length) {
      return `stroke ${s + 1}: sent ${sent[s].length} points for ${written[s].length} written`;
    }
    for (const [a, b] of [[sent[s][0], written[s][0]], [sent[s].at(-1), written[s].at(-1)]]) {
      const dx = a[0] - (b[0] - box.x);
      const dy = a[1] - (b[1] - box.y);
      if (Math.hypot(dx, dy) > 1.5) return `stroke ${s + 1}: point (${a}) is not where it was written`;
    }
  }
  return '';
}

// Writes one expression and checks the page's answer against the command line.
async function writeAndCompare(page, fixture, write, box, bodies, label) {
  const strokes = fitInto(fixture.strokes, box, 24);
  for (let i = 0; i < strokes.length; i++) {
    await write(strokes[i]);
    // After the first stroke: the diagnosis in plain words, when the ink is still too little.
    if (i === 0 && fixture.strokes[0].length + 1 < 30) {
      const first = await settled(page, 1);
      check(first.status === 'too_little' && /keep writing/i.test(first.statusText),
        `${label}: one short stroke is answered "Too Little" in plain words`, JSON.stringify(first));
    }
  }
  const shown = await settled(page, strokes.length);
  const body = bodies.at(-1);
  const sent = JSON.parse(body).strokes;
  const where = samePlaces(sent, strokes, box);
  check(where === '', `${label}: the page sends the strokes where they were written`, where);

  const tool = recognizeWithTool(body, `${label}-${fixture.name}`);
  const expected = tool.status === 'ok' ? tool.latex : '';
  check(shown.status === statusOf(tool) && shown.latex === expected && shown.text === compactLatex(expected),
    `${label}: ${fixture.name} shows what inktex recognize answers (${brief(expected || tool.status)}), compact in the text box`,
    `page ${JSON.stringify(shown)}, tool ${JSON.stringify(tool)}`);
  if (tool.status === 'ok') check(shown.katex, `${label}: ${fixture.name} is typeset by KaTeX`);
  check(/Answered in \d+ ms \(recognition [\d.]+ ms\)/.test(shown.timing), `${label}: the answer time is shown`, shown.timing);
  return { strokes: strokes.length, shown };
}

// The box of some strokes in page pixels.
// A desktop-sized page at `url` that may use the clipboard, watching its script errors, the
// requests it sends and the answers it gets.
async function desktopPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const bodies = watchRequests(page);
  const answers = watchAnswers(page);
  await page.goto(url);
  const box = await page.locator('#ink').boundingBox();
  return { context, page, errors, bodies, answers, box };
}

function boxOf(strokes) {
  const xs = strokes.flat().map((p) => p[0]);
  const ys = strokes.flat().map((p) => p[1]);
  return { x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) };
}

// A scribble over a box: four times across and back, going down it.
function scribbleOver({ x0, y0, x1, y1 }) {
  const width = Math.max(x1 - x0, 40) + 20;
  const depth = Math.min(Math.max(y1 - y0, 20) + 10, width * 0.8);
  const [cx, cy] = [(x0 + x1) / 2, (y0 + y1) / 2];
  const points = [];
  for (let i = 0; i <= 8 * 10; i++) {
    const t = i / 10;
    const phase = t % 2;
    points.push([cx - width / 2 + width * (phase <= 1 ? phase : 2 - phase), cy - depth / 2 + depth * (t / 8)]);
  }
  return points;
}

// A stroke of another writer's moved so that its middle is at `centre`.
function movedTo(points, [cx, cy]) {
  const b = boxOf([points]);
  return points.map(([x, y]) => [x - (b.x0 + b.x1) / 2 + cx, y - (b.y0 + b.y1) / 2 + cy]);
}

const sentStrokes = (bodies) => JSON.parse(bodies.at(-1)).strokes;

// Checks the contrast of the disabled controls (all four at load) against WCAG AA for text.
async function checkDisabledContrast(page, label) {
  const controls = await textContrasts(page, 'button:disabled');
  const ratios = controls.map((c) => `${c.what} ${c.ratio.toFixed(2)}`);
  check(controls.length === 4 && controls.every((c) => c.ratio >= 4.5),
    `${label}: disabled controls have a contrast of at least 4.5:1`, ratios.join(', '));
}

// The colour of the ink drawn on the canvas (its opaque pixels) and the page's paper behind it.
async function inkColour(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(() => {
    const canvas = document.getElementById('ink');
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const sum = [0, 0, 0];
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] !== 255) continue;
      for (let c = 0; c < 3; c++) sum[c] += data[i + c];
      n += 1;
    }
    const paper = getComputedStyle(canvas.parentElement).backgroundColor.match(/\d+/g).slice(0, 3).map(Number);
    return { ink: sum.map((v) => Math.round(v / Math.max(n, 1))), pixels: n, paper };
  });
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((c) => c / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

// Responses of 400 or more while the page loads. Headless Chromium asks for no favicon, so the
// icon a browser with a window would ask for (the page's own, or /favicon.ico) is asked here.
async function loadWithoutErrors(page, url) {
  const bad = [];
  const watch = (response) => { if (response.status() >= 400) bad.push(`${response.status()} ${response.url()}`); };
  page.on('response', watch);
  await page.goto(url, { waitUntil: 'networkidle' });
  page.off('response', watch);
  const icon = await page.evaluate(() => document.querySelector('link[rel~="icon"]')?.href ?? new URL('/favicon.ico', location.href).href);
  if (!icon.startsWith('data:')) {
    const response = await page.request.get(icon);
    if (response.status() >= 400) bad.push(`${response.status()} ${icon} (the icon)`);
  }
  return bad;
}

// ---------------------------------------------------------------------------------------------
// The readings of an answer (alternatives) and what Copy copies.

// The JSON of the recognition answers the page received, as promises, in the order they came:
// after settled(), the last is the answer shown.
function watchAnswers(page) {
  const answers = [];
  page.on('response', (response) => {
    if (response.url().endsWith('/api/recognize') && response.ok()) answers.push(response.json().catch(() => null));
  });
  return answers;
}

// Other readings a stand-in network gives beside any answer, so that the page's handling of
// them is tested whatever the server and its network send.
const STAND_IN = [
  { latex: 'x ^ { 2 }', probability: 0.2 },
  { latex: '\\frac { d y } { d x }', probability: 0.1 },
  { latex: '\\sin x', probability: 0.004 },
];

// Every "ok" answer of the server gets the answer at 62 % and the stand-in readings. While
// `control.held` is a promise, answers wait for it.
async function standInAlternatives(page) {
  const control = { held: null };
  await page.route('**/api/recognize', async (route) => {
    const response = await route.fetch();
    const answer = await response.json();
    if (control.held) await control.held;
    if (answer.status === 'ok') {
      answer.probability = 0.62;
      answer.alternatives = [{ latex: answer.latex, probability: 0.62 }, ...STAND_IN.filter((a) => a.latex !== answer.latex)];
    }
    await route.fulfill({ response, json: answer });
  });
  return control;
}

// What the answer panel shows of the readings.
function readingsView(page) {
  return page.evaluate(() => {
    const answer = document.getElementById('answer');
    const probability = document.getElementById('probability');
    const list = document.getElementById('alternatives');
    const focused = document.activeElement?.closest('#alternatives-list button');
    return {
      latex: answer.dataset.latex,
      chosen: answer.dataset.chosen === 'true',
      katex: document.querySelector('#rendered .katex') !== null,
      status: document.getElementById('status').textContent,
      probability: probability.hidden ? '' : probability.textContent,
      listShown: !list.hidden && list.getBoundingClientRect().height > 0,
      others: [...document.querySelectorAll('#alternatives-list button')].map((b) => ({
        index: Number(b.dataset.index),
        label: b.getAttribute('aria-label'),
        katex: b.querySelector('.katex') !== null,
        probability: b.querySelector('.alternative-probability')?.textContent ?? '',
        disabled: b.disabled,
      })),
      focused: focused ? Number(focused.dataset.index) : null,
      // The focused control's outline, and the colour of the panel around it.
      ring: focused && {
        style: getComputedStyle(focused).outlineStyle,
        width: parseFloat(getComputedStyle(focused).outlineWidth),
        colour: getComputedStyle(focused).outlineColor.match(/\d+/g).slice(0, 3).map(Number),
        back: getComputedStyle(answer).backgroundColor.match(/\d+/g).slice(0, 3).map(Number),
      },
    };
  });
}

// '' when the panel shows reading `index` of `readings` (best first) as the answer, with its
// probability, and the others, best first, each typeset with its probability; else what differs.
function showsReading(view, readings, index) {
  const reading = readings[index];
  const wanted = (p) => (p === null || p === undefined ? '' : percent(p));
  if (view.latex !== reading.latex || !view.katex) return `shows ${JSON.stringify(view.latex)}, typeset ${view.katex}, not reading ${index + 1}`;
  if (view.chosen !== (index > 0)) return `chosen ${view.chosen} for reading ${index + 1}`;
  const probability = wanted(reading.probability);
  if (view.probability !== (probability && `Probability ${probability}`)) return `probability ${JSON.stringify(view.probability)}, not ${probability}`;
  const others = readings.map((r, i) => ({ ...r, i })).filter(({ i }) => i !== index);
  if (view.listShown !== others.length > 0) return `the list is ${view.listShown ? '' : 'not '}shown for ${others.length} other readings`;
  if (view.others.length !== others.length) return `${view.others.length} other readings listed, not ${others.length}`;
  for (let k = 0; k < others.length; k++) {
    const [seen, want] = [view.others[k], others[k]];
    if (seen.index !== want.i || !seen.katex || seen.probability !== wanted(want.probability) ||
      !seen.label.startsWith(`Use ${compactLatex(want.latex)}`)) {
      return `other reading ${k + 1} is ${JSON.stringify(seen)}, not reading ${want.i + 1} ${JSON.stringify(want)}`;
    }
  }
  return '';
}

// Copy in the form chosen in the menu (the one shown when `form` is not given); resolves with
// what the clipboard then holds.
async function copyAs(page, form) {
  if (form) await page.selectOption('#copy-format', form);
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied', null, { timeout: 5000 });
  return page.evaluate(() => navigator.clipboard.readText());
}

// The readings of `answer`, shown on the page for `strokes` strokes: the list, a click, Enter
// and Space on a focused reading, Copy of a choice, and a fresh answer after the ink changes.
async function checkReadings(page, label, answer, { strokes, box, bodies }) {
  const readings = [{ latex: answer.latex, probability: answer.probability },
    ...answer.alternatives.filter((a) => a.latex !== answer.latex)];
  let view = await readingsView(page);
  let wrong = showsReading(view, readings, 0);
  check(wrong === '', `${label}: the answer shows its probability, and the ${readings.length - 1} other readings typeset with theirs, best first`, wrong);

  await page.click('#alternatives-list button[data-index="1"]');
  view = await readingsView(page);
  wrong = showsReading(view, readings, 1);
  check(wrong === '' && /your choice/i.test(view.status), `${label}: a click on a reading makes it the answer`,
    `${wrong} status ${JSON.stringify(view.status)}`);

  // The focus stays in the list, on the button now where the chosen one was.
  const focused = view.focused;
  if (check(focused !== null, `${label}: after a choice the focus stays on a reading of the list`, JSON.stringify(view))) {
    await page.keyboard.press('Enter');
    view = await readingsView(page);
    wrong = showsReading(view, readings, focused);
    check(wrong === '', `${label}: Enter on the focused reading makes it the answer`, wrong);
    const ring = view.ring;
    check(ring !== null && ring.style !== 'none' && ring.width >= 2 && contrast(ring.colour, ring.back) >= 3,
      `${label}: the focused reading has a visible focus ring, at 3:1 or more`, JSON.stringify(ring));
  }
  const target = view.others.at(-1).index;
  await page.focus(`#alternatives-list button[data-index="${target}"]`);
  await page.keyboard.press(' ');
  view = await readingsView(page);
  wrong = showsReading(view, readings, target);
  check(wrong === '', `${label}: Space on a focused reading makes it the answer`, wrong);
  const copied = await copyAs(page);
  check(copied === compactLatex(readings[target].latex),
    `${label}: Copy copies the reading chosen (${brief(compactLatex(readings[target].latex))})`, `copied ${JSON.stringify(copied)}`);

  // The ink changes: the choice goes, and the new ink's answer comes as always.
  await writeWithMouse(page, [[box.x + 30, box.y + box.height - 40], [box.x + 50, box.y + box.height - 40], [box.x + 70, box.y + box.height - 41]]);
  const fresh = await settled(page, strokes + 1);
  const tool = recognizeWithTool(bodies.at(-1), `${label.replace(/\W+/g, '-')}-fresh`);
  check(!fresh.chosen && fresh.status === tool.status && fresh.latex === (tool.status === 'ok' ? tool.latex : ''),
    `${label}: a stroke after a choice brings a fresh answer (${brief(tool.latex || tool.status)})`,
    `page ${JSON.stringify(fresh)}, tool ${JSON.stringify(tool)}`);
  await page.click('#undo');
  const back = await settled(page, strokes);
  check(!back.chosen && back.latex === answer.latex,
    `${label}: Undo brings the ink's own answer back, not the reading chosen before`, JSON.stringify(back));
}

// The text colour of the elements `selector` finds against what is behind them, in the page.
async function textContrasts(page, selector) {
  const colours = await page.evaluate((sel) => {
    const rgba = (css) => {
      const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
      return [r, g, b, a];
    };
    // The colour behind an element: its own background over its ancestors', over white.
    const backdrop = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) layers.push(rgba(getComputedStyle(e).backgroundColor));
      let colour = [255, 255, 255];
      for (const [r, g, b, a] of layers.reverse()) colour = [r * a + colour[0] * (1 - a), g * a + colour[1] * (1 - a), b * a + colour[2] * (1 - a)];
      return colour;
    };
    return [...document.querySelectorAll(sel)].map((e) => ({
      what: e.className || e.id, text: rgba(getComputedStyle(e).color).slice(0, 3), back: backdrop(e),
    }));
  }, selector);
  return colours.map((c) => ({ what: c.what, ratio: contrast(c.text, c.back) }));
}

function checkContrasts(ratios, what) {
  check(ratios.length > 0 && ratios.every((r) => r.ratio >= 4.5), what,
    ratios.map((r) => `${r.what} ${r.ratio.toFixed(2)}`).join(', ') || 'nothing found');
}

// The readings' texts: the answer's probability, each reading's formula and probability.
const READING_TEXTS = '#probability, .alternative .katex, .alternative-probability';

// ---------------------------------------------------------------------------------------------
// The symbols of an answer, each with its other readings (`symbols`).

const STRUCTURE_TOKENS = new Set(['{', '}', '^', '_', '\\frac', '\\sqrt']);

// Stand-in candidates: a letter's other case and another letter, a digit's successor and "z",
// "a" and "b" for anything else. Brackets get no entry: a root's index makes them structure.
function standInCandidates(token) {
  if (/^[A-Za-z]$/.test(token)) {
    return [token === token.toLowerCase() ? token.toUpperCase() : token.toLowerCase(), token === 'q' ? 'p' : 'q'];
  }
  if (/^\d$/.test(token)) return [String((Number(token) + 1) % 10), 'z'];
  return ['a', 'b'];
}

// The stand-in `symbols` of an answer written in `strokeCount` strokes: each symbol token at
// 80 %, its candidates at 15 and 3 %, the strokes shared out in order (a symbol may get none);
// the last symbol has no candidates, so that "no other reading" is seen too.
function standInSymbols(latex, strokeCount) {
  const tokens = latex.split(' ');
  const places = tokens.map((t, i) => i).filter((i) => !STRUCTURE_TOKENS.has(tokens[i]) && tokens[i] !== '[' && tokens[i] !== ']');
  return places.map((index, k) => ({
    index, latex: tokens[index], probability: 0.8,
    strokes: [...Array(strokeCount).keys()].filter((s) => Math.floor((s * places.length) / strokeCount) === k),
    candidates: k === places.length - 1 && places.length > 1 ? []
      : standInCandidates(tokens[index]).filter((c) => c !== tokens[index]).map((c, j) => ({ latex: c, probability: [0.15, 0.03][j] })),
  }));
}

// The server's `symbols` when it sends them, else stand-ins; and, for an answer with no other
// reading, the stand-in readings too. `control.real` says whether the last answer had its own.
async function standInSymbolAnswers(page) {
  const control = { held: null, real: null };
  await page.route('**/api/recognize', async (route) => {
    const response = await route.fetch();
    const answer = await response.json();
    if (control.held) await control.held;
    control.real = 'symbols' in answer;
    if (answer.status === 'ok' && !control.real) {
      answer.symbols = standInSymbols(answer.latex, JSON.parse(route.request().postData()).strokes.length);
    }
    if (answer.status === 'ok' && !(answer.alternatives?.length >= 2)) {
      answer.probability ??= 0.62;
      answer.alternatives = [{ latex: answer.latex, probability: answer.probability }, ...STAND_IN.filter((a) => a.latex !== answer.latex)];
    }
    await route.fulfill({ response, json: answer });
  });
  return control;
}

// `latex` with its token at `index` replaced.
const replaced = (latex, index, token) => latex.split(' ').map((t, i) => (i === index ? token : t)).join(' ');

// What the page shows of the symbols: the marked ones, the focus, and the menu.
function symbolView(page) {
  return page.evaluate(() => {
    const answer = document.getElementById('answer');
    const menu = document.getElementById('symbol-menu');
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { x0: r.left, y0: r.top, x1: r.right, y1: r.bottom };
    };
    const active = document.activeElement;
    return {
      latex: answer.dataset.latex,
      corrected: answer.dataset.corrected === 'true',
      katex: document.querySelector('#rendered .katex') !== null,
      status: document.getElementById('status').textContent,
      syms: [...document.querySelectorAll('#rendered .katex-html [data-sym]')].map((e) => Number(e.dataset.sym)),
      stops: [...document.querySelectorAll('#rendered [data-sym][tabindex="0"]')].length,
      focused: active?.dataset?.sym !== undefined ? Number(active.dataset.sym)
        : active?.dataset?.candidate !== undefined ? `candidate ${active.dataset.candidate}` : null,
      menu: menu.hidden ? null : {
        title: document.getElementById('symbol-menu-title').textContent,
        items: [...menu.querySelectorAll('button')].map((b) => ({
          label: b.getAttribute('aria-label'), katex: b.querySelector('.katex') !== null,
          probability: b.querySelector('.symbol-candidate-probability')?.textContent ?? '',
        })),
        box: box(menu),
        of: (() => {
          const open = document.querySelector('#rendered [data-sym][aria-expanded="true"]');
          return open ? { sym: Number(open.dataset.sym), box: box(open) } : null;
        })(),
      },
    };
  });
}

// The canvas pixels drawn in the accent colour (the glow under a highlighted stroke included),
// and how many of them lie in `box` (canvas pixels).
async function accentPixels(page, box = null) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate((b) => {
    const canvas = document.getElementById('ink');
    const ratio = canvas.width / canvas.getBoundingClientRect().width;
    const probe = document.createElement('span');
    probe.style.color = 'var(--accent)';
    document.body.append(probe);
    const accent = getComputedStyle(probe).color.match(/\d+/g).slice(0, 3).map(Number);
    probe.remove();
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    let inside = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] === 0 || Math.max(...[0, 1, 2].map((c) => Math.abs(data[i + c] - accent[c]))) > 24) continue;
      count += 1;
      const [x, y] = [((i / 4) % canvas.width) / ratio, Math.floor(i / 4 / canvas.width) / ratio];
      if (b && x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) inside += 1;
    }
    return { count, inside };
  }, box);
}

// ---------------------------------------------------------------------------------------------
// Gestures, the eraser, the layout.

const recorded = JSON.parse(readFileSync(join(webRoot, 'tests', 'fixtures', 'gestures.json'), 'utf8'));
const sameStrokes = (a, b) => JSON.stringify(a) === JSON.stringify(b);
const ERASED_NOTE = { 'scratch-out': 'Scratched out', 'strike-through': 'Struck through' };

// Each recorded case: its expression written `at` the writing area's corner, then its gesture
// drawn at its own pace. The page must erase what the case says (and say so), or keep the
// gesture as ink, and Undo must bring the strokes back.
async function checkRecordedGestures(page, { label, box, bodies, write, draw, cases }) {
  const shift = (points) => points.map(([x, y, ...rest]) => [box.x + 24 + x, box.y + 24 + y, ...rest]);
  const moved = [];
  for (const c of cases) {
    if (await page.locator('#clear').isEnabled()) await page.click('#clear');
    await settled(page, 0);
    const ink = recorded.expressions[c.expression].strokes;
    for (const stroke of ink) await write(shift(stroke));
    await settled(page, ink.length);
    const before = sentStrokes(bodies);
    await draw(shift(c.gesture));
    const left = c.kind ? ink.length - c.erases.length : ink.length + 1;
    await settled(page, left).catch(() => {});
    const now = Number(await page.evaluate(() => document.body.dataset.strokes));
    const kept = now > 0 ? sentStrokes(bodies) : [];
    const note = await page.locator('#pad-note').textContent();
    const nowBox = await page.locator('#ink').boundingBox();
    if (!sameStrokes(nowBox, box)) moved.push(`after ${c.name}: ${JSON.stringify(nowBox)}`);
    if (c.kind) {
      const erased = c.erases.length;
      check(now === left && sameStrokes(kept, before.filter((_, i) => !c.erases.includes(i))) &&
        note.startsWith(`${ERASED_NOTE[c.kind]} ${erased} stroke${erased === 1 ? '' : 's'}`),
      `${label}: ${c.kind}, ${c.name}, erases strokes ${c.erases.map((i) => i + 1).join(', ')} of ${ink.length} and is not kept`,
      `${now} strokes left, note ${JSON.stringify(note)}`);
      await page.click('#undo');
      await settled(page, ink.length);
      check(sameStrokes(sentStrokes(bodies), before), `${label}: Undo brings back what ${c.name} erased`);
    } else {
      check(now === left && sameStrokes(kept.slice(0, -1), before) && note === '',
        `${label}: ${c.name} is kept as ink, erasing nothing`, `${now} strokes, note ${JSON.stringify(note)}`);
    }
  }
  check(moved.length === 0, `${label}: the writing area keeps its place and size when the note on an erasure comes`, moved.join('; '));
}

// The boxes of the page's parts, and what is on top at points of the writing area: its corners
// (where the tools used to float), its middle and the middle of each edge.
function measureLayout(page) {
  return page.evaluate(() => {
    const rect = (e) => {
      const r = e.getBoundingClientRect();
      return { x0: r.left, y0: r.top, x1: r.right, y1: r.bottom };
    };
    const ink = document.getElementById('ink');
    const r = rect(ink);
    const probes = [];
    for (const fx of [0.01, 0.5, 0.99]) {
      for (const fy of [0.01, 0.5, 0.99]) {
        const [x, y] = [r.x0 + fx * (r.x1 - r.x0), r.y0 + fy * (r.y1 - r.y0)];
        probes.push({ x: Math.round(x), y: Math.round(y), on: document.elementFromPoint(x, y)?.id || document.elementFromPoint(x, y)?.className || '?' });
      }
    }
    const hint = document.querySelector('.hint');
    return {
      viewport: { width: innerWidth, height: innerHeight, scrollY, scrollWidth: document.documentElement.scrollWidth },
      ink: r,
      tools: [...document.querySelectorAll('.tools button')].map((b) => ({ id: b.id, ...rect(b) })),
      answer: rect(document.getElementById('answer')),
      rendered: rect(document.getElementById('rendered')),
      latex: rect(document.getElementById('latex')),
      copy: rect(document.getElementById('copy')),
      format: rect(document.getElementById('copy-format')),
      hint: { ...rect(hint), shown: getComputedStyle(hint).display !== 'none' && hint.offsetHeight > 0 },
      bar: rect(document.querySelector('.bar')),
      probes,
    };
  });
}

const meets = (a, b) => a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
const inView = (a, v) => a.x0 >= 0 && a.y0 >= 0 && a.x1 <= v.width && a.y1 <= v.height;

// Nothing lies over the writing area; the writing area, the answer and Copy fit the first screen
// without overlapping; the hint shows.
function checkLayout(l, label, { slack = 0 } = {}) {
  const covered = l.probes.filter((p) => p.on !== 'ink');
  const overTools = l.tools.filter((t) => meets(t, l.ink)).map((t) => t.id);
  check(covered.length === 0 && overTools.length === 0, `${label}: nothing lies over the writing area (its corners, edges and middle reach the canvas; no tool meets it)`,
    `${JSON.stringify(covered)} tools ${overTools}`);
  const parts = { 'writing area': l.ink, formula: l.rendered, 'LaTeX text': l.latex, Copy: l.copy, 'copy menu': l.format };
  const overlaps = [];
  const names = Object.keys(parts);
  for (let i = 0; i < names.length; i++) {
    for (let j = i + 1; j < names.length; j++) if (meets(parts[names[i]], parts[names[j]])) overlaps.push(`${names[i]} / ${names[j]}`);
  }
  const outside = names.filter((n) => !inView(parts[n], l.viewport));
  // A phone's own bars may take some of the screen's foot: Copy must not sit at the fold.
  const spare = l.viewport.height - l.copy.y1;
  check(l.viewport.scrollY === 0 && overlaps.length === 0 && outside.length === 0 && spare >= slack,
    `${label}: the writing area, the formula, the LaTeX and Copy fit the first screen (${l.viewport.width} x ${l.viewport.height}) without overlapping${slack ? `, ${slack} px or more to spare under Copy` : ''}`,
    `overlapping ${overlaps.join(', ') || 'none'}; outside ${outside.join(', ') || 'none'}; ${spare} px under Copy; ${JSON.stringify(parts)}`);
  check(!meets(l.answer, l.ink) && l.viewport.scrollWidth <= l.viewport.width, `${label}: the answer panel is beside or under the writing area, and the page fits the width`,
    JSON.stringify({ answer: l.answer, ink: l.ink, scrollWidth: l.viewport.scrollWidth }));
  check(l.hint.shown && l.hint.y1 <= l.bar.y1 && l.hint.x1 <= l.viewport.width, `${label}: the hint shows, in the header`, JSON.stringify(l.hint));
}

// ---------------------------------------------------------------------------------------------
const handwriting = JSON.parse(readFileSync(join(webRoot, 'tests', 'fixtures', 'handwriting.json'), 'utf8'));
const scratch = mkdtempSync(join(tmpdir(), 'inktex-browser-'));
buildPageIfNeeded();
const fixtures = loadFixtures();
const { chromium } = await import('playwright-core');
const { copyForms } = await import('../src/copy-forms.js'); // KaTeX, installed with the page
const server = startServer();
// The server must not outlive this script, also when the script is stopped (a test timeout).
process.on('exit', () => server.child.kill('SIGTERM'));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1));
let browser;
let typeset; // a fixture whose answer KaTeX typesets
try {
  const url = await server.address;
  console.log(`# server at ${url}`);
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });

  // Desktop, mouse.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const outside = [];
    page.on('request', (r) => { if (!r.url().startsWith(url) && !r.url().startsWith(`blob:${url}`)) outside.push(r.url()); });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const bodies = watchRequests(page);
    const loadErrors = await loadWithoutErrors(page, url);
    check(loadErrors.length === 0, 'desktop: no request of the first load fails (no 404, no favicon missing)', loadErrors.join(', '));
    await checkDisabledContrast(page, 'light');
    const box = await page.locator('#ink').boundingBox();

    let last;
    for (const fixture of fixtures) {
      if (await page.locator('#clear').isEnabled()) await page.click('#clear');
      last = await writeAndCompare(page, fixture, (s) => writeWithMouse(page, s), box, bodies, 'desktop');
      if (last.shown.katex) typeset ??= fixture;
      // A picture of the page for the documentation: after the named expression, or the last.
      if (opt.screenshot && fixture.name === (opt['screenshot-of'] ?? fixtures.at(-1).name)) {
        await page.screenshot({ path: opt.screenshot });
      }
    }
    await page.screenshot({ path: join(opt.out, 'desktop.png') });
    checkLayout(await measureLayout(page), 'desktop');

    // The feature view of the current ink.
    await page.click('#features-panel summary');
    const features = await page.waitForFunction(() => {
      const img = document.getElementById('features');
      const note = document.getElementById('features-note').textContent;
      return (img.complete && img.naturalWidth > 0 && img.getAttribute('src')) || note.startsWith('No feature view') ? { width: img.naturalWidth, note } : null;
    }, null, { timeout: 15000 }).then((h) => h.jsonValue());
    check(features.width > 0, 'desktop: the feature view shows the picture of inktex show', JSON.stringify(features));
    await page.screenshot({ path: join(opt.out, 'desktop-features.png'), fullPage: true });

    // Undo with the button, then with Ctrl+Z: each answer covers one stroke fewer.
    await page.click('#undo');
    let after = await settled(page, last.strokes - 1);
    check(after.status !== 'empty', 'desktop: Undo removes one stroke and asks again', JSON.stringify(after));
    await page.keyboard.press('Control+z');
    after = await settled(page, last.strokes - 2);
    check(after.status !== 'empty', 'desktop: Ctrl+Z removes one stroke and asks again', JSON.stringify(after));

    // Redo with the button, Ctrl+Shift+Z and Ctrl+Y: each brings one stroke back, and the
    // whole ink its answer again.
    await page.click('#redo');
    await settled(page, last.strokes - 1);
    await page.keyboard.press('Control+Shift+Z');
    after = await settled(page, last.strokes);
    check(after.latex === last.shown.latex && after.status === last.shown.status,
      'desktop: Redo and Ctrl+Shift+Z bring the strokes back with their answer', `${JSON.stringify(after)} for ${JSON.stringify(last.shown)}`);
    await page.keyboard.press('Control+z');
    await settled(page, last.strokes - 1);
    await page.keyboard.press('Control+y');
    after = await settled(page, last.strokes);
    check(after.latex === last.shown.latex, 'desktop: Ctrl+Y redoes too', JSON.stringify(after));
    // A new stroke drops what was undone.
    await page.keyboard.press('Control+z');
    await settled(page, last.strokes - 1);
    await writeWithMouse(page, [[box.x + 30, box.y + box.height - 40], [box.x + 50, box.y + box.height - 40], [box.x + 70, box.y + box.height - 41]]);
    await settled(page, last.strokes);
    const redoOff = await page.locator('#redo').isDisabled();
    await page.keyboard.press('Control+Shift+Z');
    await page.waitForTimeout(300);
    const strokesNow = await page.evaluate(() => document.body.dataset.strokes);
    check(redoOff && strokesNow === String(last.strokes), 'desktop: a new stroke drops the redo history',
      `redo disabled ${redoOff}, ${strokesNow} strokes after Ctrl+Shift+Z`);

    await page.click('#clear');
    const cleared = await page.evaluate(() => ({
      strokes: document.body.dataset.strokes,
      latex: document.getElementById('latex').textContent,
      katex: document.querySelector('#rendered .katex') !== null,
      status: document.getElementById('status').dataset.status,
    }));
    check(cleared.strokes === '0' && cleared.latex === '' && !cleared.katex && cleared.status === 'empty',
      'desktop: Clear empties the page', JSON.stringify(cleared));

    // Scratch-out: a zigzag over the last stroke erases it (and whatever else it crosses) and is
    // not kept; Undo brings the strokes back.
    const written = fitInto(fixtures[0].strokes, box, 24);
    for (const stroke of written) await writeWithMouse(page, stroke);
    const whole = await settled(page, written.length);
    const wholeBody = bodies.at(-1);
    const wholeStrokes = JSON.parse(wholeBody).strokes;
    await writeWithMouse(page, scribbleOver(boxOf([written.at(-1)])));
    await page.waitForFunction((n) => Number(document.body.dataset.strokes) < n, written.length, { timeout: 5000 })
      .catch(() => {});
    const left = Number(await page.evaluate(() => document.body.dataset.strokes));
    if (left > 0) await settled(page, left);
    const kept = left > 0 ? sentStrokes(bodies) : [];
    // What is left is the written strokes in order, less some that include the last.
    let k = 0;
    for (const stroke of wholeStrokes) if (k < kept.length && JSON.stringify(kept[k]) === JSON.stringify(stroke)) k += 1;
    const lastGone = !kept.some((s) => JSON.stringify(s) === JSON.stringify(wholeStrokes.at(-1)));
    const note = await page.locator('#pad-note').textContent();
    check(left < written.length && k === kept.length && lastGone && /Scratched out \d+ stroke/.test(note),
      'desktop: a zigzag over the last stroke erases it and is not kept',
      `${written.length} strokes, ${left} left, ${k} of them written before; note ${JSON.stringify(note)}`);
    await page.click('#undo');
    const restored = await settled(page, written.length);
    check(bodies.at(-1) === wholeBody && restored.latex === whole.latex,
      'desktop: Undo brings the scratched-out strokes back, with their answer', JSON.stringify(restored));

    // Another writer's "w", "m" and "\sum" written across the first stroke stay as ink.
    const across = boxOf([written[0]]);
    for (const label of ['w', 'm', '\\sum']) {
      const symbol = handwriting.symbols.find((s) => s.label === label).points;
      await writeWithMouse(page, movedTo(symbol, [(across.x0 + across.x1) / 2, (across.y0 + across.y1) / 2]));
      await settled(page, written.length + 1);
      check(sentStrokes(bodies).length === written.length + 1, `desktop: a "${label}" written across the ink is kept, erasing nothing`);
      await page.click('#undo');
      await settled(page, written.length);
    }

    // The server stops answering (refused connections, then a 500) and comes back: the page
    // says so at once, asks again after growing waits, marks the answer shown as out of date,
    // and shows the answer for the ink as soon as the server answers, with no new stroke.
    let mode = 'down';
    const attempts = [];
    await page.route('**/api/recognize', (route) => {
      attempts.push({ at: Date.now(), mode });
      if (mode === 'down') return route.abort('connectionrefused');
      if (mode === 'fail') {
        return route.fulfill({ status: 500, contentType: 'application/json',
          body: JSON.stringify({ error: 'recognition failed: the worker process was killed' }) });
      }
      return route.continue();
    });
    const until = async (done, what) => {
      const end = Date.now() + 20000;
      while (!done()) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((r) => setTimeout(r, 25));
      }
    };
    const state = () => page.evaluate(() => ({
      status: document.getElementById('status').dataset.status,
      text: document.getElementById('status').textContent,
      pending: document.body.dataset.pending,
      stale: document.body.dataset.stale,
      staleShown: getComputedStyle(document.getElementById('stale')).display !== 'none' &&
        getComputedStyle(document.getElementById('stale')).opacity === '1',
      copy: document.getElementById('copy').disabled,
    }));
    await writeWithMouse(page, [[box.x + box.width - 60, box.y + 60], [box.x + box.width - 58, box.y + 90], [box.x + box.width - 57, box.y + 120]]);
    await page.waitForFunction(() => document.getElementById('status').dataset.status === 'retrying', null, { timeout: 5000 });
    // The out-of-date mark fades in after a moment.
    await page.waitForFunction(() => getComputedStyle(document.getElementById('stale')).opacity === '1', null, { timeout: 3000 })
      .catch(() => {});
    let down = await state();
    await page.screenshot({ path: join(opt.out, 'desktop-unreachable.png') });
    check(down.pending === 'false' && /cannot be reached/.test(down.text) && /Asking again in/.test(down.text),
      'unreachable: the page says the server cannot be reached and that it asks again, no longer "reading"', JSON.stringify(down));
    check(down.stale === 'true' && down.staleShown && down.copy,
      'unreachable: the answer shown is marked out of date and Copy is off', JSON.stringify(down));
    await until(() => attempts.length >= 3, 'three refused attempts');
    mode = 'fail';
    await until(() => attempts.length >= 4, 'a fourth attempt');
    await page.waitForFunction(() => /server failed \(recognition failed/.test(document.getElementById('status').textContent), null, { timeout: 5000 });
    down = await state();
    check(down.status === 'retrying' && down.stale === 'true', 'unreachable: a 500 is shown with its message, and asked again', JSON.stringify(down));
    mode = 'up';
    const back = await settled(page, written.length + 1, 20000);
    const gaps = attempts.slice(1).map((a, i) => a.at - attempts[i].at);
    check(attempts.map((a) => a.mode).join() === 'down,down,down,fail,up' && gaps.every((g, i) => g >= 0.9 * 500 * 2 ** i),
      'unreachable: it asks again after 0.5, 1, 2 and 4 s', JSON.stringify(attempts.map((a) => a.mode)) + ` gaps ${gaps.join(', ')} ms`);
    const tool = recognizeWithTool(bodies.at(-1), 'desktop-back');
    const up = await state();
    check(back.status === tool.status && back.latex === (tool.status === 'ok' ? tool.latex : '') && up.stale === 'false' &&
      !up.staleShown && (up.copy === (back.latex === '')),
      'unreachable: once the server is back the answer for the ink appears, no longer out of date, without a new stroke',
      `${JSON.stringify(back)} ${JSON.stringify(up)}, tool ${JSON.stringify(tool)}`);
    await page.unroute('**/api/recognize');

    check(outside.length === 0, 'desktop: nothing is loaded from anywhere but the server', outside.join(', '));
    check(errors.length === 0, 'desktop: no script errors', errors.join('; '));
    await context.close();
  }

  // Gestures, the eraser and the keys, with the mouse.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['clipboard-read', 'clipboard-write'] });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const bodies = watchRequests(page);
    await page.goto(url);
    const box = await page.locator('#ink').boundingBox();
    await checkRecordedGestures(page, { label: 'gestures', box, bodies, cases: recorded.cases,
      write: (s) => writeWithMouse(page, s), draw: (s) => drawWithMouse(page, s) });
    await page.screenshot({ path: join(opt.out, 'gestures.png') });

    // The eraser: on with its button, a drag across the "6" takes it alone, E turns it off.
    await page.click('#clear');
    const pm = recorded.expressions['509_em_90'].strokes.map((st) => st.map(([x, y]) => [box.x + 24 + x, box.y + 24 + y]));
    for (const stroke of pm) await writeWithMouse(page, stroke);
    await settled(page, pm.length);
    const before = sentStrokes(bodies);
    await page.click('#eraser');
    const pressed = await page.getAttribute('#eraser', 'aria-pressed');
    const six = boxOf([pm[4]]);
    const middle = (six.y0 + six.y1) / 2;
    await writeWithMouse(page, [[six.x0 - 12, middle], [six.x0 + 10, middle + 1], [(six.x0 + six.x1) / 2, middle], [six.x1 + 12, middle - 1]]);
    await settled(page, pm.length - 1);
    const note = await page.locator('#pad-note').textContent();
    check(pressed === 'true' && sameStrokes(sentStrokes(bodies), before.slice(0, 4)) && note.startsWith('Erased 1 stroke'),
      'eraser: with the Eraser button pressed, a drag across the "6" removes it and nothing else', `aria-pressed ${pressed}, note ${JSON.stringify(note)}`);
    await page.mouse.click(box.x + box.width - 40, box.y + box.height - 40); // erases nothing there
    await page.keyboard.press('e');
    const released = await page.getAttribute('#eraser', 'aria-pressed');
    await writeWithMouse(page, [[box.x + box.width - 80, box.y + 60], [box.x + box.width - 78, box.y + 90], [box.x + box.width - 77, box.y + 120]]);
    await settled(page, pm.length);
    check(released === 'false' && sentStrokes(bodies).length === pm.length, 'eraser: E turns it off, and a stroke is ink again', `aria-pressed ${released}`);
    await page.click('#eraser');
    await page.keyboard.press('E');
    check(await page.getAttribute('#eraser', 'aria-pressed') === 'false', 'eraser: E toggles the button\'s state');

    // Delete and Backspace remove the last stroke, Shift+Delete all of them, and Ctrl+Z undoes it.
    const all = sentStrokes(bodies);
    await page.keyboard.press('Delete');
    await settled(page, all.length - 1);
    const afterDelete = sentStrokes(bodies);
    await page.keyboard.press('Backspace');
    await settled(page, all.length - 2);
    check(sameStrokes(afterDelete, all.slice(0, -1)) && sameStrokes(sentStrokes(bodies), all.slice(0, -2)),
      'keys: Delete and Backspace each remove the last stroke');
    await page.keyboard.press('Shift+Delete');
    await settled(page, 0);
    await page.keyboard.press('Control+z');
    await settled(page, all.length - 2);
    check(sameStrokes(sentStrokes(bodies), all.slice(0, -2)), 'keys: Shift+Delete clears the page, and Ctrl+Z brings the strokes back');

    // Ctrl+C copies the answer when no text is selected, and leaves a selection to the system.
    await page.keyboard.press('Shift+Backspace');
    const typeset = fitInto(fixtures[0].strokes, box, 24);
    for (const stroke of typeset) await writeWithMouse(page, stroke);
    const answer = await settled(page, typeset.length);
    await page.evaluate(() => navigator.clipboard.writeText(''));
    await page.keyboard.press('Control+c');
    await page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied', null, { timeout: 5000 }).catch(() => {});
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(answer.text !== '' && copied === answer.text, 'keys: Ctrl+C with nothing selected copies the answer as Copy does',
      `copied ${JSON.stringify(copied)}, text box ${JSON.stringify(answer.text)}`);
    await page.evaluate(() => {
      navigator.clipboard.writeText('');
      const range = document.createRange();
      range.selectNodeContents(document.getElementById('status'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await page.keyboard.press('Control+c');
    await page.waitForTimeout(200);
    const withSelection = await page.evaluate(() => navigator.clipboard.readText());
    check(withSelection !== answer.text, 'keys: Ctrl+C with text selected does not put the answer there instead', JSON.stringify(withSelection));
    await page.evaluate(() => getSelection().removeAllRanges());

    // Tab goes through the tools in their order, then Copy and its menu: never into the canvas.
    // An answer whose symbols the server names has one stop for them before Copy.
    await page.click('.bar h1'); // Tab goes on from where the page was clicked
    const order = [];
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => (document.activeElement?.dataset.sym !== undefined ? 'symbol'
        : document.activeElement?.id || document.activeElement?.tagName)));
    }
    const tools = order.filter((o) => o !== 'symbol').slice(0, 5).join();
    const symbolStops = order.filter((o) => o === 'symbol').length;
    check((tools === 'eraser,undo,redo,clear,copy' || tools === 'eraser,undo,clear,copy,copy-format') &&
      (symbolStops === 0 || (symbolStops === 1 && order[order.indexOf('symbol') - 1] === 'clear')),
    'keys: Tab goes Eraser, Undo, (Redo,) Clear, (the answer\'s symbols,) then Copy and its menu', order.join());

    // Erasing the last stroke leaves the eraser on: the next drag erases too.
    await page.click('#clear');
    const dash = [[box.x + 100, box.y + 100], [box.x + 140, box.y + 102], [box.x + 180, box.y + 101]];
    await writeWithMouse(page, dash);
    await settled(page, 1);
    await page.click('#eraser');
    await writeWithMouse(page, [[box.x + 140, box.y + 80], [box.x + 141, box.y + 100], [box.x + 142, box.y + 120]]);
    await page.waitForFunction(() => document.body.dataset.strokes === '0');
    check(await page.getAttribute('#eraser', 'aria-pressed') === 'true', 'eraser: stays on after it erased the last stroke');
    await page.click('#eraser');
    check(errors.length === 0, 'gestures and keys: no script errors', errors.join('; '));
    await context.close();
  }

  // The ink and the recent expressions survive a reload; the history copies what it lists.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, permissions: ['clipboard-read', 'clipboard-write'] });
    const page = await context.newPage();
    const bodies = watchRequests(page);
    await page.goto(url);
    const box = await page.locator('#ink').boundingBox();
    const history = () => page.evaluate(() => ({
      shown: !document.getElementById('history').hidden,
      latex: [...document.querySelectorAll('#history-list li')].map((li) => li.dataset.latex),
    }));
    const write = async (fixture) => {
      const strokes = fitInto(fixture.strokes, box, 24);
      for (const stroke of strokes) await writeWithMouse(page, stroke);
      return { strokes: strokes.length, shown: await settled(page, strokes.length) };
    };
    const first = await write(fixtures[0]);
    const sent = sentStrokes(bodies);
    await page.reload();
    const again = await settled(page, first.strokes);
    check(sameStrokes(sentStrokes(bodies), sent) && again.latex === first.shown.latex && again.status === first.shown.status,
      'reload: the ink is still there, and is read again', `${JSON.stringify(again)} for ${JSON.stringify(first.shown)}`);
    const oks = [];
    if (first.shown.status === 'ok') oks.push(first.shown.latex);
    await page.click('#clear');
    await settled(page, 0);
    const second = await write(fixtures[1]);
    await page.click('#copy').catch(() => {});
    if (second.shown.status === 'ok' && !oks.includes(second.shown.latex)) oks.unshift(second.shown.latex);
    const listed = await history();
    if (oks.length < 2) {
      skip('history of two expressions', `the network read ${oks.length} of ${fixtures[0].name} and ${fixtures[1].name} as "ok"`);
    } else {
      check(listed.shown && sameStrokes(listed.latex, oks), 'history: Clear and Copy put the expression in the list, newest first', JSON.stringify(listed));
      await page.reload();
      await settled(page, second.strokes);
      const kept = await history();
      check(sameStrokes(kept.latex, oks), 'history: the list survives a reload', JSON.stringify(kept));
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await page.click('#history-list li:nth-child(2) .history-copy');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      const label = await page.getAttribute('#history-list li:nth-child(2) .history-copy', 'aria-label');
      check(copied === compactLatex(oks[1]) && label === `Copy ${compactLatex(oks[1])}`,
        'history: an entry\'s Copy copies that expression (as the menu says: compact LaTeX)', `copied ${JSON.stringify(copied)}, label ${JSON.stringify(label)}`);
      await page.screenshot({ path: join(opt.out, 'history.png') });
      await page.click('#history-forget');
      await page.reload();
      await settled(page, second.strokes);
      const forgotten = await history();
      check(!forgotten.shown && forgotten.latex.length === 0, 'history: Forget empties the list, also after a reload', JSON.stringify(forgotten));
    }
    await context.close();
  }

  // Copy's three forms, and the readings of an answer: the server's own when it sends them,
  // and a stand-in network's in any case.
  {
    const { context, page, errors, bodies, answers, box } = await desktopPage(browser, url);
    const write = async (fixture) => {
      if (await page.locator('#clear').isEnabled()) await page.click('#clear');
      const strokes = fitInto(fixture.strokes, box, 24);
      for (const stroke of strokes) await writeWithMouse(page, stroke);
      return { strokes: strokes.length, shown: await settled(page, strokes.length), answer: await answers.at(-1) };
    };

    const fixture = typeset ?? fixtures[0];
    const { shown } = await write(fixture);
    check(JSON.parse(bodies.at(-1)).nbest === 5, 'copy: the page asks the server for five readings', bodies.at(-1).slice(0, 80));
    if (check(shown.status === 'ok' && shown.katex, `copy: ${fixture.name} is answered and typeset`, JSON.stringify(shown))) {
      const forms = copyForms(shown.latex);
      const initial = await page.locator('#copy-format').inputValue();
      const compact = await copyAs(page);
      check(initial === 'compact' && shown.text === forms.compact && compact === forms.compact,
        `copy: Copy copies compact LaTeX at first, as the text box shows (${brief(forms.compact)})`,
        `menu ${initial}, text box ${JSON.stringify(shown.text)}, copied ${JSON.stringify(compact)}`);
      const spaced = await copyAs(page, 'spaced');
      const spacedBox = await page.locator('#latex').textContent();
      check(spaced === shown.latex && spacedBox === shown.latex, 'copy: "LaTeX tokens" copies the spaced tokens, and the text box shows them',
        `copied ${JSON.stringify(spaced)}, text box ${JSON.stringify(spacedBox)}`);
      const mathml = await copyAs(page, 'mathml');
      const parsed = await page.evaluate((text) => {
        const doc = new DOMParser().parseFromString(text, 'application/xml');
        return { root: doc.documentElement.localName, ns: doc.documentElement.namespaceURI, error: doc.querySelector('parsererror') !== null };
      }, mathml);
      check(mathml === forms.mathml && parsed.root === 'math' && parsed.ns === 'http://www.w3.org/1998/Math/MathML' && !parsed.error,
        'copy: "MathML" copies KaTeX\'s <math> element alone, well-formed', `${JSON.stringify(parsed)} ${brief(mathml)}`);
      await page.selectOption('#copy-format', 'compact');
    }

    // The server's own readings: the first expression whose answer has more than one.
    let real = null;
    const seen = { ok: 0, listed: 0 };
    for (const f of fixtures) {
      const written = await write(f);
      if (written.answer?.status !== 'ok') continue;
      seen.ok += 1;
      if (Array.isArray(written.answer.alternatives)) seen.listed += 1;
      if (written.answer.alternatives?.length >= 2) {
        real = written;
        break;
      }
    }
    if (real) {
      await checkReadings(page, 'alternatives', real.answer, { strokes: real.strokes, box, bodies });
    } else {
      skip('alternatives from the server (list with probabilities, click, Enter and Space, Copy of a choice, fresh answer after a stroke)',
        seen.listed === 0 ? `none of the ${seen.ok} "ok" answers of this server carries "alternatives" (a server or network without them); the stand-in checks below cover the page`
          : `the network gave no second reading for any of the ${fixtures.length} expressions`);
      // Such an answer must show neither a probability it does not have nor an empty list.
      const last = await answers.at(-1);
      const view = await readingsView(page);
      check(!view.listShown && view.others.length === 0 && (typeof last?.probability === 'number') === (view.probability !== ''),
        'alternatives: an answer with no other readings shows no list, and a probability only when it has one',
        `${JSON.stringify(view)} for ${JSON.stringify(last)}`);
    }

    // A stand-in network's readings.
    const control = await standInAlternatives(page);
    const standIn = await write(fixture);
    if (check(standIn.answer?.status === 'ok', 'stand-in: the answer is "ok"', JSON.stringify(standIn.answer))) {
      checkContrasts(await textContrasts(page, READING_TEXTS), 'stand-in: the readings\' texts have a contrast of at least 4.5:1');
      await page.screenshot({ path: join(opt.out, 'alternatives.png') });
      await checkReadings(page, 'stand-in', standIn.answer, { strokes: standIn.strokes, box, bodies });

      // While the next ink's answer is out, the readings are for ink no longer there.
      let release;
      control.held = new Promise((r) => { release = r; });
      await writeWithMouse(page, [[box.x + 30, box.y + 40], [box.x + 50, box.y + 40], [box.x + 70, box.y + 41]]);
      await page.waitForFunction(() => getComputedStyle(document.getElementById('stale')).opacity === '1', null, { timeout: 3000 }).catch(() => {});
      const held = await readingsView(page);
      const heldStale = await page.evaluate(() => document.body.dataset.stale === 'true' && document.getElementById('copy').disabled);
      const disabled = await textContrasts(page, '.alternative:disabled, .alternative:disabled .alternative-probability');
      await page.screenshot({ path: join(opt.out, 'alternatives-stale.png') });
      check(heldStale && held.others.length > 0 && held.others.every((o) => o.disabled),
        'stand-in: while the answer to new ink is out, Copy and the other readings are off', JSON.stringify(held));
      checkContrasts(disabled, 'stand-in: the readings that are off have a contrast of at least 4.5:1');
      control.held = null;
      release();
      await settled(page, standIn.strokes + 1);
    }
    await page.unroute('**/api/recognize');
    check(errors.length === 0, 'copy and alternatives: no script errors', errors.join('; '));
    await context.close();
  }

  // Another reading of one symbol: the server's `symbols` when it sends them, stand-ins when
  // not. A click and the keys choose, Copy and the history follow, the symbol's strokes are
  // highlighted while its menu is open, and nothing of it outlives the ink it was for.
  {
    const { context, page, errors, bodies, answers, box } = await desktopPage(browser, url);

    // Marking the symbols moves nothing KaTeX typesets, big operators' limits included: the page
    // shows answers of these formulas (with stand-in symbols) as KaTeX typesets them unmarked,
    // and each symbol's element holds its glyphs alone.
    const katex = (await import('katex')).default;
    const layouts = ['x ^ { 2 } + c', '\\sum _ { i = 1 } ^ { n } i ^ { 2 }', '\\lim _ { x \\rightarrow 0 } \\frac { \\sin x } { x }',
      '\\int _ { 0 } ^ { 1 } f _ { 2 } d x', '\\log _ { 2 } x - f ^ { \\prime } ( x )', '- a \\times \\sqrt [ 3 ] { b } = \\sum x',
      '\\{ a , b \\} \\leq | y | ^ 2', '\\frac { \\pi } { \\alpha } \\pm \\sqrt { 6 }', 'e ^ { x _ { i } ^ { 2 } } \\cdot \\int x'];
    let formula = '';
    await page.route('**/api/recognize', (route) => route.fulfill({ json: { status: 'ok', latex: formula, ms: 1, symbols: standInSymbols(formula, 1) } }));
    const moved = [];
    for (const [k, latex] of layouts.entries()) {
      formula = latex;
      await writeWithMouse(page, [[box.x + 20 + 30 * k, box.y + 30], [box.x + 40 + 30 * k, box.y + 50]]);
      await settled(page, k + 1);
      const symbolTokens = standInSymbols(latex, 1).map((s) => [s.index, katex.renderToString(s.latex, { throwOnError: true })]);
      const seen = await page.evaluate(async ({ plain, tokens }) => {
        const holder = document.createElement('div');
        holder.style.cssText = `position:absolute;left:0;top:0;font-size:${getComputedStyle(document.getElementById('rendered')).fontSize}`;
        holder.innerHTML = plain + tokens.map(([, html]) => `<p>${html}</p>`).join('');
        document.body.append(holder);
        await document.fonts.ready; // both measured with KaTeX's fonts
        const places = (root) => {
          const origin = root.querySelector('.katex-base').getBoundingClientRect();
          const at = (r) => [r.left - origin.left, r.top - origin.top, r.width, r.height].map((v) => Math.round(v * 10) / 10);
          const list = [];
          const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          // Glyph by glyph: KaTeX may put a word (lim) in one text node or in three.
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            for (let i = 0; i < node.textContent.length; i++) {
              if (node.textContent[i].trim() === '') continue;
              const range = document.createRange();
              range.setStart(node, i);
              range.setEnd(node, i + 1);
              list.push([node.textContent[i], ...at(range.getBoundingClientRect())]);
            }
          }
          for (const e of root.querySelectorAll('.frac-line, svg')) list.push([e.localName, ...at(e.getBoundingClientRect())]);
          return list;
        };
        const text = (e) => e.textContent.replace(/\u200b/g, '');
        const alone = [...holder.querySelectorAll('p .katex-html')].map(text);
        const result = {
          plain: places(holder.querySelector('.katex-html')),
          page: places(document.querySelector('#rendered .katex-html')),
          syms: [...document.querySelectorAll('#rendered [data-sym]')].map((e) => [Number(e.dataset.sym), text(e)]).sort((a, b) => a[0] - b[0]),
          wanted: tokens.map(([index], i) => [index, alone[i]]),
          coloured: [...document.querySelectorAll('#rendered .katex-html [style*="color"]')].length,
        };
        holder.remove();
        return result;
      }, { plain: katex.renderToString(latex, { displayMode: true, throwOnError: true }), tokens: symbolTokens });
      const { plain, page: shown } = seen;
      const differ = plain.length !== shown.length || plain.some((p, i) => p[0] !== shown[i][0] || p.slice(1).some((v, j) => Math.abs(v - shown[i][j + 1]) > 0.5));
      if (differ || JSON.stringify(seen.syms) !== JSON.stringify(seen.wanted) || seen.coloured > 0) {
        moved.push(`${latex}: ${differ ? `${JSON.stringify(plain)} / ${JSON.stringify(shown)}` : ''} symbols ${JSON.stringify(seen.syms)} for ${JSON.stringify(seen.wanted)}, ${seen.coloured} coloured`);
      }
    }
    check(moved.length === 0, `symbols: ${layouts.length} formulas (sums, limits, integrals, scripts) are typeset as unmarked, each symbol's element holding its glyphs`, moved.join('; '));
    await page.unroute('**/api/recognize');
    await page.click('#clear');
    await settled(page, 0);

    const control = await standInSymbolAnswers(page);
    const fixture = typeset ?? fixtures[0];
    const strokes = fitInto(fixture.strokes, box, 24);
    for (const stroke of strokes) await writeWithMouse(page, stroke);
    await settled(page, strokes.length);
    const answer = await answers.at(-1);
    const source = control.real ? 'the server\'s' : 'stand-in';
    const tokens = answer?.latex?.split(' ') ?? [];
    const usable = (answer?.symbols ?? []).filter((s) => tokens[s.index] === s.latex);
    if (control.real) {
      check(usable.length === answer.symbols.length && answer.symbols.every((s, i) => i === 0 || s.index > answer.symbols[i - 1].index),
        'symbols: the server\'s symbols name tokens of its answer, in answer order', JSON.stringify(answer.symbols));
    }
    const target = usable.find((s) => s.candidates.length > 0 && s.strokes.length > 0) ?? usable.find((s) => s.candidates.length > 0);
    if (answer?.status !== 'ok' || !target) {
      skip('choosing a symbol\'s other reading', `${fixture.name} is answered ${JSON.stringify(answer?.latex ?? answer?.status)} with no symbol that has another reading`);
    } else {
      let view = await symbolView(page);
      check(JSON.stringify(view.syms) === JSON.stringify(usable.map((s) => s.index)) && view.stops === 1,
        `symbols (${source}): each symbol of ${brief(answer.latex)} is marked in the formula, one stop of Tab`,
        `marked ${JSON.stringify(view.syms)}, ${view.stops} stops, symbols ${JSON.stringify(usable.map((s) => s.index))}`);
      const none = await accentPixels(page);

      // A click: the menu under the symbol, its candidates with their probabilities, its strokes lit.
      await page.click(`#rendered [data-sym="${target.index}"]`);
      view = await symbolView(page);
      const menu = view.menu;
      const listed = menu && target.candidates.every((c, k) => menu.items[k]?.katex && menu.items[k].probability === percent(c.probability) &&
        menu.items[k].label.startsWith(`Use ${c.latex}`)) && menu.items.length === target.candidates.length;
      const near = menu?.of?.sym === target.index && menu.box.y0 >= menu.of.box.y1 && menu.box.y0 <= menu.of.box.y1 + 24 &&
        menu.box.x0 <= menu.of.box.x1 && menu.box.x1 >= menu.of.box.x0;
      check(listed && near && menu.title.includes(percent(target.probability)),
        `symbols (${source}): a click on "${target.latex}" shows its ${target.candidates.length} other readings with their probabilities, under it`,
        JSON.stringify({ menu, target }));
      await page.screenshot({ path: join(opt.out, 'symbol-menu.png') });
      if (target.strokes.length === 0) {
        skip('the highlight of a symbol\'s strokes', `the symbol "${target.latex}" was read from no stroke`);
      } else {
        const sent = sentStrokes(bodies);
        const lit = boxOf(target.strokes.map((k) => sent[k]));
        const margin = { x0: lit.x0 - 12, y0: lit.y0 - 12, x1: lit.x1 + 12, y1: lit.y1 + 12 };
        const on = await accentPixels(page, margin);
        check(none.count === 0 && on.count > 50 && on.inside / on.count > 0.98,
          `symbols (${source}): while its menu is open the strokes of "${target.latex}" (${target.strokes.join(', ')}) are drawn in the accent colour, and no others`,
          `before ${none.count} accent pixels, then ${JSON.stringify(on)}`);
      }

      // The choice: the answer rewritten, typeset, and what Copy and Ctrl+C copy.
      const first = replaced(answer.latex, target.index, target.candidates[0].latex);
      await page.click('#symbol-menu button[data-candidate="0"]');
      view = await symbolView(page);
      const after = await accentPixels(page);
      check(view.latex === first && view.corrected && view.katex && view.menu === null && view.focused === target.index &&
        /your correction of 1 symbol/.test(view.status) && after.count === 0,
        `symbols (${source}): choosing "${target.candidates[0].latex}" makes the answer ${brief(first)}, closes the menu and the highlight, and keeps the focus on the symbol`,
        JSON.stringify({ view, after }));
      const forms = copyForms(first);
      const compact = await copyAs(page);
      const mathml = await copyAs(page, 'mathml');
      const spaced = await copyAs(page, 'spaced');
      await page.selectOption('#copy-format', 'compact');
      await page.focus(`#rendered [data-sym="${target.index}"]`);
      await page.evaluate(() => navigator.clipboard.writeText(''));
      await page.keyboard.press('Control+c');
      await page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied', null, { timeout: 5000 }).catch(() => {});
      const keyed = await page.evaluate(() => navigator.clipboard.readText());
      check(compact === forms.compact && mathml === forms.mathml && spaced === first && keyed === forms.compact,
        `symbols (${source}): Copy (LaTeX, MathML, tokens) and Ctrl+C copy the corrected answer (${brief(forms.compact)})`,
        JSON.stringify({ compact, spaced, keyed, mathml: brief(mathml ?? '') }));

      // The keys: Tab into the formula, the arrows from symbol to symbol, Enter, Down, Enter.
      await page.focus('#clear');
      await page.keyboard.press('Tab');
      const tabbed = (await symbolView(page)).focused;
      await page.keyboard.press('Home');
      const visited = [(await symbolView(page)).focused];
      for (let k = 1; k < usable.length; k++) {
        await page.keyboard.press('ArrowRight');
        visited.push((await symbolView(page)).focused);
      }
      check(tabbed === target.index && JSON.stringify(visited) === JSON.stringify(usable.map((s) => s.index)),
        `symbols (${source}): Tab goes from Clear to the symbol last chosen, Home and the arrow keys through the symbols in order`,
        `Tab to ${tabbed}, then ${JSON.stringify(visited)}`);
      const other = usable.find((s) => s !== target && s.candidates.length > 0);
      if (!other) {
        skip('choosing with the keys', `${brief(answer.latex)} has no second symbol with another reading`);
      } else {
        await page.keyboard.press('Home');
        for (const s of usable.slice(1, usable.indexOf(other) + 1)) await page.keyboard.press('ArrowRight');
        await page.keyboard.press('Enter');
        const opened = await symbolView(page);
        const k = Math.min(1, other.candidates.length - 1);
        if (k > 0) await page.keyboard.press('ArrowDown');
        const moved = (await symbolView(page)).focused;
        await page.keyboard.press('Enter');
        view = await symbolView(page);
        const second = replaced(first, other.index, other.candidates[k].latex);
        check(opened.menu?.of?.sym === other.index && opened.focused === 'candidate 0' && moved === `candidate ${k}` &&
          view.latex === second && view.focused === other.index && /your correction of 2 symbols/.test(view.status),
          `symbols (${source}): Enter on "${other.latex}" opens its menu at the first reading, Down goes to the next, Enter makes the answer ${brief(second)}`,
          JSON.stringify({ opened: opened.menu?.of, focus: [opened.focused, moved], view }));
        const copied = await copyAs(page);
        check(copied === compactLatex(second), `symbols (${source}): Copy copies the answer as corrected with the keys`, JSON.stringify(copied));
      }

      // Escape closes the menu and its highlight, the focus back on the symbol; a symbol without
      // other readings says so.
      await page.focus(`#rendered [data-sym="${target.index}"]`);
      await page.keyboard.press('Enter');
      const wasOpen = (await symbolView(page)).menu !== null;
      await page.keyboard.press('Escape');
      view = await symbolView(page);
      const escaped = await accentPixels(page);
      check(wasOpen && view.menu === null && view.focused === target.index && escaped.count === 0,
        `symbols (${source}): Escape closes the menu and the highlight, the focus back on the symbol`, JSON.stringify({ wasOpen, view, escaped }));
      const lone = usable.find((s) => s.candidates.length === 0);
      if (lone) {
        await page.click(`#rendered [data-sym="${lone.index}"]`);
        view = await symbolView(page);
        check(view.menu?.items.length === 0 && /no other reading/.test(view.menu.title),
          `symbols (${source}): a symbol with no other reading says so`, JSON.stringify(view.menu));
        await page.keyboard.press('Escape');
      }

      // The whole readings: another drops the corrections and has no symbols to choose; the
      // server's own comes back as it read it.
      const corrected = (await symbolView(page)).latex;
      const another = await page.evaluate(() => [...document.querySelectorAll('#alternatives-list button')].map((b) => b.dataset.index).find((i) => i !== '0'));
      await page.click(`#alternatives-list button[data-index="${another}"]`);
      const alternative = await symbolView(page);
      const own = await page.evaluate(() => document.querySelector('#alternatives-list button[data-index="0"]') !== null);
      await page.click('#alternatives-list button[data-index="0"]');
      const back = await symbolView(page);
      check(!alternative.corrected && alternative.syms.length === 0 && alternative.latex !== corrected && own &&
        back.latex === answer.latex && !back.corrected && back.syms.length === usable.length,
        `symbols (${source}): another whole reading replaces the corrected answer and has no symbols to choose; the server's comes back uncorrected`,
        JSON.stringify({ alternative, back }));

      // New ink: the open menu and its highlight go at once, the old symbols are not offered while
      // its answer is out, and the answer that comes replaces the corrected one.
      await page.click(`#rendered [data-sym="${target.index}"]`);
      await page.click('#symbol-menu button[data-candidate="0"]');
      await page.click(`#rendered [data-sym="${target.index}"]`);
      let release;
      control.held = new Promise((r) => { release = r; });
      await writeWithMouse(page, [[box.x + 30, box.y + 40], [box.x + 50, box.y + 40], [box.x + 70, box.y + 41]]);
      const closed = await symbolView(page);
      const dark = await accentPixels(page);
      await page.click(`#rendered [data-sym="${target.index}"]`).catch(() => {});
      const staleClick = await symbolView(page);
      control.held = null;
      release();
      const fresh = await settled(page, strokes.length + 1);
      const freshTool = recognizeWithTool(bodies.at(-1), 'symbols-fresh');
      view = await symbolView(page);
      check(closed.menu === null && dark.count === 0 && staleClick.menu === null && !view.corrected &&
        fresh.latex === (freshTool.status === 'ok' ? freshTool.latex : ''),
        `symbols (${source}): a stroke closes the menu and its highlight, the old symbols stay shut until its answer (${brief(freshTool.latex || freshTool.status)}) replaces the corrected one`,
        JSON.stringify({ closed: closed.menu, dark, staleClick: staleClick.menu, view, tool: freshTool.latex }));
      await page.click('#undo');
      const undone = await settled(page, strokes.length);
      check(undone.latex === answer.latex && !(await symbolView(page)).corrected,
        `symbols (${source}): Undo brings the ink's own answer back, uncorrected`, JSON.stringify(undone));

      // The history keeps the answer as corrected.
      await page.click(`#rendered [data-sym="${target.index}"]`);
      await page.click('#symbol-menu button[data-candidate="0"]');
      await page.click('#clear');
      await settled(page, 0);
      const kept = await page.evaluate(() => document.querySelector('#history-list li')?.dataset.latex);
      check(kept === first, `symbols (${source}): Clear puts the corrected answer in the history`, JSON.stringify(kept));
    }
    await page.unroute('**/api/recognize');
    check(errors.length === 0, 'symbols: no script errors', errors.join('; '));
    await context.close();
  }

  // A tap on a phone chooses as a click does.
  {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    const answers = watchAnswers(page);
    await page.goto(url);
    const control = await standInSymbolAnswers(page);
    const cdp = await context.newCDPSession(page);
    const box = await page.locator('#ink').boundingBox();
    const fixture = typeset ?? fixtures[0];
    const strokes = fitInto(fixture.strokes, box, 24);
    for (const stroke of strokes) await writeWithFinger(cdp, stroke);
    await settled(page, strokes.length);
    const answer = await answers.at(-1);
    const target = (answer?.symbols ?? []).find((s) => s.candidates.length > 0 && answer.latex.split(' ')[s.index] === s.latex);
    if (!target) {
      skip('phone: a tap on a symbol', `no symbol of ${JSON.stringify(answer?.latex ?? answer?.status)} has another reading`);
    } else {
      // Here a tap within moments of the last stroke's lift makes no click (the test's touches
      // seem to be taken for one gesture); a hand takes longer from the paper to the formula.
      await page.waitForTimeout(1000);
      await page.locator(`#rendered [data-sym="${target.index}"]`).tap();
      const opened = await symbolView(page);
      await page.screenshot({ path: join(opt.out, 'phone-symbol-menu.png') });
      await page.locator('#symbol-menu button[data-candidate="0"]').tap();
      const view = await symbolView(page);
      const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
      check(opened.menu?.of?.sym === target.index && opened.menu.box.x0 >= 0 && opened.menu.box.x1 <= 390 && fits &&
        view.latex === replaced(answer.latex, target.index, target.candidates[0].latex) && view.corrected,
        `phone (${control.real ? 'the server\'s' : 'stand-in'} symbols): a tap on "${target.latex}" opens its menu on the screen, a tap on "${target.candidates[0].latex}" takes it`,
        JSON.stringify({ opened: opened.menu, view }));
    }
    await context.close();
  }

  // The dark scheme, from the system setting: page, disabled controls, canvas ink and KaTeX.
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: 'dark' });
    const page = await context.newPage();
    await page.goto(url);
    await checkDisabledContrast(page, 'dark');
    const box = await page.locator('#ink').boundingBox();
    const fixture = typeset ?? fixtures[0];
    const strokes = fitInto(fixture.strokes, box, 24);
    for (const stroke of strokes) await writeWithMouse(page, stroke);
    await settled(page, strokes.length);
    const dark = await inkColour(page);
    check(dark.pixels > 0 && luminance(dark.paper) < 0.05 && luminance(dark.ink) > luminance(dark.paper) && contrast(dark.ink, dark.paper) >= 4.5,
      'dark: the canvas is dark and its ink light, at 4.5:1 or more', JSON.stringify(dark));
    const formula = await page.evaluate(() => {
      const katex = document.querySelector('#rendered .katex');
      const colour = (css) => css.match(/\d+/g).slice(0, 3).map(Number);
      return katex && { text: colour(getComputedStyle(katex).color), back: colour(getComputedStyle(document.querySelector('.answer')).backgroundColor) };
    });
    check(formula !== null && luminance(formula.text) > luminance(formula.back) && contrast(formula.text, formula.back) >= 4.5,
      'dark: KaTeX typesets light on dark, at 4.5:1 or more', JSON.stringify(formula));
    await page.screenshot({ path: join(opt.out, 'dark.png') });
    // The readings of a stand-in network, in the dark.
    await standInAlternatives(page);
    await page.click('#undo');
    await settled(page, strokes.length - 1);
    await page.click('#redo');
    await settled(page, strokes.length);
    await page.waitForSelector('#alternatives-list button', { timeout: 5000 }).catch(() => {});
    checkContrasts(await textContrasts(page, READING_TEXTS), 'dark: the readings\' texts have a contrast of at least 4.5:1');
    await page.screenshot({ path: join(opt.out, 'dark-alternatives.png') });
    await page.unroute('**/api/recognize');
    // The system setting changes while the page is open: the ink is drawn again in the new colour.
    await page.emulateMedia({ colorScheme: 'light' });
    const light = await inkColour(page);
    check(luminance(light.ink) < luminance(light.paper) && contrast(light.ink, light.paper) >= 4.5,
      'dark: switched to light, the ink is drawn dark again', JSON.stringify(light));
    await context.close();
  }

  // Phone, finger.
  {
    const context = await browser.newContext({
      viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
    });
    const page = await context.newPage();
    const bodies = watchRequests(page);
    await page.goto(url);
    const cdp = await context.newCDPSession(page);
    const box = await page.locator('#ink').boundingBox();
    const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
    check(fits, 'phone: the page fits the screen width');
    await writeAndCompare(page, fixtures[0], (s) => writeWithFinger(cdp, s), box, bodies, 'phone');
    const answerVisible = await page.locator('#latex').isVisible();
    check(answerVisible, 'phone: the answer is on the page under the writing area');
    checkLayout(await measureLayout(page), 'phone', { slack: 40 });
    await page.screenshot({ path: join(opt.out, 'phone.png'), fullPage: true });
    await page.screenshot({ path: join(opt.out, 'phone-screen.png') });
    await checkRecordedGestures(page, { label: 'phone', box, bodies,
      cases: recorded.cases.filter((c) => /three-leg|zigzag down|through "\+"/.test(c.name)),
      write: (s) => writeWithFinger(cdp, s), draw: (s) => drawWithFinger(cdp, s) });
    await context.close();
  }
} catch (e) {
  check(false, 'browser test ran to the end', e.stack ?? String(e));
} finally {
  await browser?.close();
  server.child.kill('SIGTERM');
}
const exitCode = await new Promise((done) => {
  if (server.child.exitCode !== null) return done(server.child.exitCode);
  const timer = setTimeout(() => { server.child.kill('SIGKILL'); done(-1); }, 10000);
  server.child.on('exit', (code) => { clearTimeout(timer); done(code); });
});
check(exitCode === 0, 'the server stops cleanly on SIGTERM', `exit ${exitCode}`);
console.log(`# screenshots in ${opt.out}`);
console.log(`${passed} passed, ${failed} failed${skipped ? `, ${skipped} skipped (SKIP lines above)` : ''}`);
process.exit(failed === 0 ? 0 : 1);
