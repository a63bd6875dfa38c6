// Sends the newest ink and only ever shows the answer for the newest ink: at most one request
// is in flight; ink that changes while it is out is sent when it returns, and the answer for
// the older ink is dropped. The pen never waits for any of this.
//
// When the server cannot be reached, or fails with a 5xx, the newest ink is asked about again
// with exponential backoff (first after retry.firstMs, doubling up to retry.maxMs; a 503's
// Retry-After is the least wait), until the server answers: its answer then arrives without
// the ink changing. A 4xx refuses this ink for good and is not repeated.
export class LatestRequest {
  constructor(url, { read, onAnswer, onFailure, onRetry, retry = {}, timeoutMs = 15000 }) {
    this.url = url;
    this.read = read; // (response) => promise of the answer
    this.onAnswer = onAnswer; // (answer, { version, roundTripMs })
    this.onFailure = onFailure; // (message, { version })
    this.onRetry = onRetry; // (message, { version, delayMs }): failed, asking again after delayMs
    this.firstMs = retry.firstMs ?? 500;
    this.maxMs = retry.maxMs ?? 8000;
    // The server answers every request within its own deadline (10 s): a request still open
    // well after that went to a server that hangs.
    this.timeoutMs = timeoutMs;
    this.wanted = null; // { version, body }
    this.inFlight = false;
    this.retryTimer = 0;
    this.backoffMs = this.firstMs;
  }

  send(version, body) {
    this.wanted = { version, body };
    if (!this.inFlight && !this.retryTimer) this.next();
  }

  // Nothing to ask about any more (the ink was cleared): whatever is out is dropped.
  cancel() {
    this.wanted = null;
    clearTimeout(this.retryTimer);
    this.retryTimer = 0;
  }

  // Asks at once instead of waiting out the backoff (the network came back).
  retryNow() {
    if (!this.retryTimer) return;
    clearTimeout(this.retryTimer);
    this.retryTimer = 0;
    this.next();
  }

  get busy() {
    return this.inFlight || this.retryTimer !== 0;
  }

  // The last attempt failed and the next waits for its backoff.
  get retrying() {
    return this.retryTimer !== 0;
  }

  async next() {
    const sent = this.wanted;
    if (!sent) return;
    this.inFlight = true;
    const start = performance.now();
    let outcome;
    try {
      const response = await fetch(this.url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: sent.body,
        signal: AbortSignal.timeout(this.timeoutMs),
      });
      if (response.ok) {
        outcome = { answer: await this.read(response) };
      } else {
        const message = await errorMessage(response);
        if (response.status === 503) {
          const seconds = Number(response.headers.get('Retry-After'));
          outcome = { retry: 'the server is busy', leastMs: Number.isFinite(seconds) ? seconds * 1000 : 0 };
        } else if (response.status >= 500) {
          outcome = { retry: `the server failed (${message})`, leastMs: 0 };
        } else {
          outcome = { failure: message };
        }
      }
    } catch (e) {
      const timedOut = e?.name === 'TimeoutError';
      outcome = {
        retry: timedOut ? `the server did not answer within ${Math.round(this.timeoutMs / 1000)} s`
          : 'the server cannot be reached (is `inktex serve` still running?)',
        leastMs: 0,
      };
    }
    this.inFlight = false;
    const roundTripMs = performance.now() - start;

    if (this.wanted !== sent) {
      this.next(); // stale: the ink changed while this was out
      return;
    }
    if (outcome.retry) {
      const delayMs = Math.max(this.backoffMs, outcome.leastMs);
      this.backoffMs = Math.min(this.backoffMs * 2, this.maxMs);
      this.retryTimer = setTimeout(() => {
        this.retryTimer = 0;
        this.next();
      }, delayMs);
      this.onRetry?.(outcome.retry, { version: sent.version, delayMs });
      return;
    }
    this.backoffMs = this.firstMs;
    this.wanted = null;
    if (outcome.failure) this.onFailure(outcome.failure, { version: sent.version });
    else this.onAnswer(outcome.answer, { version: sent.version, roundTripMs });
  }
}

async function errorMessage(response) {
  const statusLine = `${response.status} ${response.statusText}`.trim();
  try {
    return JSON.parse(await response.text()).error || statusLine;
  } catch {
    return statusLine; // not JSON, or the body was cut short
  }
}
