// The page's request scheduling without a browser: node --test web/tests/
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LatestRequest } from '../src/latest-request.js';

// A fetch whose answers the test releases one by one, recording what was asked.
function controlledFetch() {
  const calls = [];
  const fetch = (url, init) => new Promise((resolve) => calls.push({ url, body: init.body, resolve }));
  const answer = (i, status = 200, json = {}, headers = {}) => calls[i].resolve({
    status,
    ok: status >= 200 && status < 300,
    statusText: String(status),
    headers: { get: (name) => headers[name] ?? null },
    json: async () => json,
    text: async () => JSON.stringify(json),
  });
  return { calls, fetch, answer };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

function recorder(url = 'api/recognize', retry = {}) {
  const shown = [];
  const failures = [];
  const retries = [];
  const request = new LatestRequest(url, {
    read: (response) => response.json(),
    onAnswer: (answer, meta) => shown.push({ answer, version: meta.version }),
    onFailure: (message, meta) => failures.push({ message, version: meta.version }),
    onRetry: (message, meta) => retries.push({ message, ...meta }),
    retry,
  });
  return { request, shown, failures, retries };
}

const until = async (done) => {
  while (!done()) await new Promise((r) => setTimeout(r, 2));
};

test('ink that changes while a request is out is sent next, and the stale answer is dropped', async () => {
  const f = controlledFetch();
  globalThis.fetch = f.fetch;
  const { request, shown } = recorder();

  request.send(1, 'one');
  request.send(2, 'two');
  request.send(3, 'three');
  await tick();
  assert.equal(f.calls.length, 1, 'one request at a time');
  assert.equal(f.calls[0].body, 'one');

  f.answer(0, 200, { latex: 'old' });
  await tick();
  assert.deepEqual(shown, [], 'the answer for older ink is not shown');
  assert.equal(f.calls.length, 2);
  assert.equal(f.calls[1].body, 'three', 'only the newest ink is sent, the middle one skipped');

  f.answer(1, 200, { latex: 'new' });
  await tick();
  assert.deepEqual(shown, [{ answer: { latex: 'new' }, version: 3 }]);
  assert.equal(request.busy, false);
});

test('clearing drops the answer that is out and sends nothing more', async () => {
  const f = controlledFetch();
  globalThis.fetch = f.fetch;
  const { request, shown } = recorder();
  request.send(1, 'one');
  await tick();
  request.cancel();
  f.answer(0, 200, { latex: 'x' });
  await tick();
  assert.deepEqual(shown, []);
  assert.equal(f.calls.length, 1);
});

test('a busy server is asked again after its Retry-After; a refusal is reported once, with its message', async () => {
  const f = controlledFetch();
  globalThis.fetch = f.fetch;
  const { request, shown, failures } = recorder('api/recognize', { firstMs: 1 });
  request.send(1, 'one');
  await tick();
  const before = Date.now();
  f.answer(0, 503, { error: 'busy' }, { 'Retry-After': '0.05' });
  await tick();
  assert.equal(request.busy, true);
  await until(() => f.calls.length === 2);
  assert.ok(Date.now() - before >= 40, 'waited out Retry-After, longer than the backoff');
  assert.equal(f.calls[1].body, 'one');

  f.answer(1, 400, { error: 'request: no strokes' });
  await new Promise((r) => setTimeout(r, 30));
  assert.deepEqual(shown, []);
  assert.deepEqual(failures, [{ message: 'request: no strokes', version: 1 }]);
  assert.equal(f.calls.length, 2, 'a 4xx is not asked again');
  assert.equal(request.busy, false);
});

// Each call is answered by the next entry: 'down' (fetch fails), a status, or an answer.
function scriptedFetch(script) {
  const bodies = [];
  const fetch = async (url, init) => {
    bodies.push(init.body);
    const step = script.length > 1 ? script.shift() : script[0];
    if (step === 'down') throw new TypeError('fetch failed');
    const status = typeof step === 'number' ? step : 200;
    const json = status === 200 ? step : { error: `status ${status}` };
    return {
      status, ok: status === 200, statusText: '', headers: { get: () => null },
      json: async () => json, text: async () => JSON.stringify(json),
    };
  };
  return { fetch, bodies };
}

test('a server that is away is asked again with doubling, capped waits until it answers', async () => {
  const f = scriptedFetch(['down', 502, 'down', 'down', 500, { latex: 'x' }]);
  globalThis.fetch = f.fetch;
  const { request, shown, failures, retries } = recorder('api/recognize', { firstMs: 4, maxMs: 16 });
  request.send(1, 'one');
  await until(() => retries.length === 2);
  request.send(2, 'two'); // written while the server is away: the next attempt takes it
  await until(() => shown.length === 1);

  assert.deepEqual(retries.map((r) => r.delayMs), [4, 8, 16, 16, 16]);
  assert.match(retries[0].message, /cannot be reached/);
  assert.match(retries[1].message, /server failed \(status 502\)/);
  assert.deepEqual(retries.map((r) => r.version), [1, 1, 2, 2, 2]);
  assert.deepEqual(shown, [{ answer: { latex: 'x' }, version: 2 }], 'answered without new ink');
  assert.deepEqual(f.bodies, ['one', 'one', 'two', 'two', 'two', 'two']);
  assert.deepEqual(failures, []);
  assert.equal(request.busy, false);

  // After an answer the backoff starts again from the first wait.
  globalThis.fetch = scriptedFetch(['down', { latex: 'y' }]).fetch;
  request.send(3, 'three');
  await until(() => shown.length === 2);
  assert.equal(retries.at(-1).delayMs, 4);
});

test('retryNow asks at once instead of waiting out the backoff; cancel stops the retries', async () => {
  const f = scriptedFetch(['down']);
  globalThis.fetch = f.fetch;
  const { request, retries } = recorder('api/recognize', { firstMs: 60000 });
  request.send(1, 'one');
  await until(() => retries.length === 1);
  assert.equal(request.retrying, true);
  request.retryNow();
  await until(() => retries.length === 2);
  assert.equal(f.bodies.length, 2);
  request.cancel();
  assert.equal(request.busy, false, 'no timer left to keep the page asking');
});
