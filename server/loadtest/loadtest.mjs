// Load test of `inktex serve` on loopback: starts the server on a free port, runs CLIENTS
// concurrent clients for SECONDS (one request in ten asks for the feature view, the rest for
// recognition), then stops everything. Passes when every request was answered 200 or 503 (none
// lost, none other), the server is still alive, and its resident memory stayed flat after the
// warm-up. Prints throughput and latency percentiles. Beside them, SLOW connections (half from
// 127.0.0.2, half over 127.0.0.3 to .12) each send a byte of a request header a second and
// connect again when the server cuts them off at its request deadline: they must cost the
// normal clients nothing.
//
// node server/loadtest/loadtest.mjs --inktex BIN --model PT --dict DICT
//   [--clients 50] [--seconds 30] [--slow 500] [--ink FILE.json]
import net from 'node:net';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const { values: opt } = parseArgs({
  options: {
    inktex: { type: 'string' },
    model: { type: 'string' },
    dict: { type: 'string' },
    clients: { type: 'string', default: '50' },
    seconds: { type: 'string', default: '30' },
    slow: { type: 'string', default: '500' },
    ink: { type: 'string', default: join(repo, 'tests/web/fixtures/504_em_46.json') },
  },
});
if (!opt.inktex || !opt.model || !opt.dict) {
  console.error('usage: loadtest.mjs --inktex BIN --model PT --dict DICT [--clients N] [--seconds S]');
  process.exit(2);
}
// Bounded on purpose: this is a loopback test, not a tool for loading anything else.
const clients = Math.min(Math.max(1, Number(opt.clients)), 200);
const seconds = Math.min(Math.max(1, Number(opt.seconds)), 120);
const slowClients = Math.min(Math.max(0, Number(opt.slow)), 1000);
const body = readFileSync(opt.ink);
const WARM_UP_MS = 5000;
const RSS_GROWTH_LIMIT_KIB = 20 * 1024; // flat: less than this added after the warm-up

function rssKiB(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? NaN);
  } catch {
    return NaN; // the process is gone
  }
}

function startServer() {
  const child = spawn(opt.inktex, ['serve', '--host', '127.0.0.1', '--port', '0',
    '--model', opt.model, '--dict', opt.dict], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const port = new Promise((done, fail) => {
    const read = (chunk) => {
      log += chunk;
      const match = /listening on http:\/\/127\.0\.0\.1:(\d+)\//.exec(log);
      if (match) done(Number(match[1]));
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('exit', (code) => fail(new Error(`server exited with ${code}:\n${log}`)));
  });
  return { child, port };
}

const server = startServer();
// The server must not outlive this script, also when the script is stopped (a test timeout).
process.on('exit', () => server.child.kill('SIGTERM'));
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1));
const port = await server.port;
let serverExit = null;
server.child.on('exit', (code, signal) => { serverExit = { code, signal }; });

const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
const counts = new Map(); // status (or error name) -> requests
const latencies = []; // ms of every answered request
let sent = 0;
let lost = 0;

function post(path) {
  return new Promise((done) => {
    const start = performance.now();
    const request = http.request({
      host: '127.0.0.1', port, path, method: 'POST', agent, timeout: 30000,
      headers: { 'Content-Type': 'application/json', 'Content-Length': body.length },
    }, (response) => {
      response.resume();
      response.on('end', () => done({ status: response.statusCode, ms: performance.now() - start }));
      response.on('error', (e) => done({ error: e.code ?? e.message }));
    });
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.on('error', (e) => done({ error: e.code ?? e.message }));
    request.end(body);
  });
}

const started = performance.now();
const deadline = started + seconds * 1000;
async function client(index) {
  for (let n = 0; performance.now() < deadline; n++) {
    const path = (n + index) % 10 === 0 ? '/api/features' : '/api/recognize';
    sent += 1;
    const answer = await post(path);
    if (answer.error) {
      lost += 1;
      counts.set(answer.error, (counts.get(answer.error) ?? 0) + 1);
      continue;
    }
    counts.set(answer.status, (counts.get(answer.status) ?? 0) + 1);
    latencies.push({ ms: answer.ms, status: answer.status });
    // A refused client comes back soon, not at once, so the test measures the server rather
    // than a spin loop; it does not wait the full Retry-After, to keep the queue full.
    if (answer.status === 503) await new Promise((r) => setTimeout(r, 20));
  }
}

// A slow client: connects, then sends one header byte a second until the end; cut off, it
// connects again.
const slowHead = 'POST /api/recognize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n';
let slowOpen = 0;
let slowConnects = 0;
const slowSockets = new Set();
function slowClient(index) {
  if (performance.now() >= deadline) return;
  const localAddress = index % 2 === 0 ? '127.0.0.2' : `127.0.0.${3 + ((index - 1) / 2) % 10}`;
  const socket = net.connect({ host: '127.0.0.1', port, localAddress });
  slowSockets.add(socket);
  slowConnects += 1;
  let at = 0;
  let timer = null;
  socket.on('connect', () => {
    slowOpen += 1;
    timer = setInterval(() => socket.write(slowHead[at++ % slowHead.length]), 1000);
  });
  socket.on('data', () => {});
  socket.on('error', () => {});
  socket.on('close', (hadError) => {
    if (timer) { clearInterval(timer); slowOpen -= 1; }
    slowSockets.delete(socket);
    setTimeout(() => slowClient(index), 100);
  });
}
for (let i = 0; i < slowClients; i++) slowClient(i);
const slowSamples = [];
const slowSampler = setInterval(() => slowSamples.push(slowOpen), 1000);

const rss = [];
const sampler = setInterval(() => rss.push({ t: performance.now() - started, kib: rssKiB(server.child.pid) }), 1000);
await Promise.all(Array.from({ length: clients }, (_, i) => client(i)));
clearInterval(sampler);
clearInterval(slowSampler);
for (const socket of slowSockets) socket.destroy();
const elapsed = (performance.now() - started) / 1000;
rss.push({ t: performance.now() - started, kib: rssKiB(server.child.pid) });
const alive = serverExit === null;
server.child.kill('SIGTERM');
agent.destroy();

const percentile = (values, p) => {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ok = latencies.filter((l) => l.status === 200).map((l) => l.ms);
const all = latencies.map((l) => l.ms);
const afterWarmUp = rss.filter((s) => s.t >= WARM_UP_MS && Number.isFinite(s.kib));
const rssStart = afterWarmUp[0]?.kib ?? NaN;
const rssEnd = afterWarmUp.at(-1)?.kib ?? NaN;
const rssMax = Math.max(...afterWarmUp.map((s) => s.kib));
const other = [...counts.entries()].filter(([k]) => k !== 200 && k !== 503);

console.log(`clients ${clients}, ${elapsed.toFixed(1)} s, ${sent} requests`);
console.log(`answers: ${[...counts.entries()].map(([k, v]) => `${k}: ${v}`).join(', ')}`);
console.log(`throughput: ${(ok.length / elapsed).toFixed(1)} answered 200/s, ${(latencies.length / elapsed).toFixed(1)} answered/s`);
console.log(`latency of 200s: p50 ${percentile(ok, 50).toFixed(1)} ms, p95 ${percentile(ok, 95).toFixed(1)} ms, max ${Math.max(...ok).toFixed(1)} ms`);
console.log(`latency of all answers: p50 ${percentile(all, 50).toFixed(1)} ms, p95 ${percentile(all, 95).toFixed(1)} ms`);
if (slowClients > 0) {
  const held = slowSamples.slice(2);
  console.log(`slow connections: ${slowClients} kept, open at each second min ${Math.min(...held)} max ${Math.max(...held)}, ${slowConnects} connects in all`);
}
console.log(`server RSS after ${WARM_UP_MS / 1000} s warm-up: ${(rssStart / 1024).toFixed(1)} MiB, at the end ${(rssEnd / 1024).toFixed(1)} MiB, peak ${(rssMax / 1024).toFixed(1)} MiB`);

const failures = [];
if (lost > 0) failures.push(`${lost} requests lost`);
if (other.length > 0) failures.push(`answers other than 200 or 503: ${other.map(([k, v]) => `${k} x${v}`).join(', ')}`);
if (!alive) failures.push(`the server died: ${JSON.stringify(serverExit)}`);
if (ok.length === 0) failures.push('no request was recognised');
if (slowClients > 0 && !(Math.min(...slowSamples.slice(2)) >= 0.9 * slowClients)) {
  failures.push(`slow connections were not kept open: ${Math.min(...slowSamples.slice(2))} of ${slowClients}`);
}
if (!(rssEnd - rssStart < RSS_GROWTH_LIMIT_KIB)) failures.push(`RSS grew by ${((rssEnd - rssStart) / 1024).toFixed(1)} MiB after the warm-up`);
for (const f of failures) console.log(`FAIL: ${f}`);
console.log(failures.length === 0 ? 'load test passed' : 'load test failed');
process.exit(failures.length === 0 ? 0 : 1);
