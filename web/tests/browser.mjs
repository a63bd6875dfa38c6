// The page in a real browser: starts `inktex serve`, writes CROHME expressions onto the canvas
// as pointer movements (mouse on a desktop-sized window, touch on a phone-sized one), and checks
// that the page shows what `inktex recognize` answers for the same ink, typeset by KaTeX; then
// Undo (button and Ctrl+Z), Clear and the feature view, with screenshots.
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

function fitInto(strokes, box, margin) {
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

async function writeWithMouse(page, stroke) {
  await page.mouse.move(stroke[0][0], stroke[0][1]);
  await page.mouse.down();
  for (const [x, y] of stroke.slice(1)) await page.mouse.move(x, y);
  await page.mouse.up();
}

async function writeWithFinger(cdp, stroke) {
  const at = ([x, y]) => ({ touchPoints: [{ x, y, id: 1, radiusX: 2, radiusY: 2, force: 0.5 }] });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', ...at(stroke[0]) });
  for (const p of stroke.slice(1)) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', ...at(p) });
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

// Waits until the page shows the answer for exactly `strokes` strokes.
async function settled(page, strokes) {
  await page.waitForFunction(
    (n) => document.body.dataset.pending === 'false' && document.getElementById('rendered').dataset.strokes === String(n),
    strokes, { timeout: 15000 });
  return page.evaluate(() => ({
    status: document.getElementById('status').dataset.status,
    statusText: document.getElementById('status').textContent,
    latex: document.getElementById('latex').textContent,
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
  check(shown.status === statusOf(tool) && shown.latex === expected,
    `${label}: ${fixture.name} shows what inktex recognize answers (${brief(expected || tool.status)})`,
    `page ${JSON.stringify(shown)}, tool ${JSON.stringify(tool)}`);
  if (tool.status === 'ok') check(shown.katex, `${label}: ${fixture.name} is typeset by KaTeX`);
  check(/Answered in \d+ ms \(recognition [\d.]+ ms\)/.test(shown.timing), `${label}: the answer time is shown`, shown.timing);
  return { strokes: strokes.length, shown };
}

// ---------------------------------------------------------------------------------------------
const scratch = mkdtempSync(join(tmpdir(), 'inktex-browser-'));
buildPageIfNeeded();
const fixtures = loadFixtures();
const { chromium } = await import('playwright-core');
const server = startServer();
// The server must not outlive this script, also when the script is stopped (a test timeout).
process.on('exit', () => server.child.kill('SIGTERM'));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1));
let browser;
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
    await page.goto(url);
    const box = await page.locator('#ink').boundingBox();

    let last;
    for (const fixture of fixtures) {
      if (await page.locator('#clear').isEnabled()) await page.click('#clear');
      last = await writeAndCompare(page, fixture, (s) => writeWithMouse(page, s), box, bodies, 'desktop');
      // A picture of the page for the documentation: after the named expression, or the last.
      if (opt.screenshot && fixture.name === (opt['screenshot-of'] ?? fixtures.at(-1).name)) {
        await page.screenshot({ path: opt.screenshot });
      }
    }
    await page.screenshot({ path: join(opt.out, 'desktop.png') });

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

    await page.click('#clear');
    const cleared = await page.evaluate(() => ({
      strokes: document.body.dataset.strokes,
      latex: document.getElementById('latex').textContent,
      katex: document.querySelector('#rendered .katex') !== null,
      status: document.getElementById('status').dataset.status,
    }));
    check(cleared.strokes === '0' && cleared.latex === '' && !cleared.katex && cleared.status === 'empty',
      'desktop: Clear empties the page', JSON.stringify(cleared));
    check(outside.length === 0, 'desktop: nothing is loaded from anywhere but the server', outside.join(', '));
    check(errors.length === 0, 'desktop: no script errors', errors.join('; '));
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
    await page.screenshot({ path: join(opt.out, 'phone.png'), fullPage: true });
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
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
