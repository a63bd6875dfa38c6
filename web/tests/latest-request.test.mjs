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

function recorder(url = 'api/recognize') {
  const shown = [];
  const failures = [];
  const request = new LatestRequest(url, {
    read: (response) => response.json(),
    onAnswer: (answer, meta) => shown.push({ answer, version: meta.version }),
    onFailure: (message, meta) => failures.push({ message, version: meta.version }),
  });
  return { request, shown, failures };
}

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

test('a busy server is asked again after its Retry-After; a refusal is reported with its message', async () => {
  const f = controlledFetch();
  globalThis.fetch = f.fetch;
  const { request, shown, failures } = recorder();
  request.send(1, 'one');
  await tick();
  const before = Date.now();
  f.answer(0, 503, { error: 'busy' }, { 'Retry-After': '0.05' });
  await tick();
  assert.equal(request.busy, true);
  while (f.calls.length < 2) await new Promise((r) => setTimeout(r, 5));
  assert.ok(Date.now() - before >= 40, 'waited before asking again');
  assert.equal(f.calls[1].body, 'one');

  f.answer(1, 400, { error: 'request: no strokes' });
  await tick();
  await tick();
  assert.deepEqual(shown, []);
  assert.deepEqual(failures, [{ message: 'request: no strokes', version: 1 }]);
});

test('a server that does not answer is reported as such', async () => {
  globalThis.fetch = async () => { throw new TypeError('fetch failed'); };
  const { request, failures } = recorder();
  request.send(7, 'ink');
  await tick();
  await tick();
  assert.equal(failures.length, 1);
  assert.match(failures[0].message, /does not answer/);
  assert.equal(failures[0].version, 7);
});
