// Sends the newest ink and only ever shows the answer for the newest ink: at most one request
// is in flight; ink that changes while it is out is sent when it returns, and the answer for
// the older ink is dropped. The pen never waits for any of this.
export class LatestRequest {
  constructor(url, { read, onAnswer, onFailure }) {
    this.url = url;
    this.read = read; // (response) => promise of the answer
    this.onAnswer = onAnswer; // (answer, { version, roundTripMs })
    this.onFailure = onFailure; // (message, { version })
    this.wanted = null; // { version, body }
    this.inFlight = false;
    this.retryTimer = 0;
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

  get busy() {
    return this.inFlight || this.retryTimer !== 0;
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
      });
      if (response.status === 503) {
        const seconds = Number(response.headers.get('Retry-After')) || 1;
        outcome = { retryMs: seconds * 1000 };
      } else if (!response.ok) {
        const text = await response.text();
        let message = `${response.status} ${response.statusText}`;
        try {
          message = JSON.parse(text).error || message;
        } catch {
          // not JSON: keep the status line
        }
        outcome = { failure: message };
      } else {
        outcome = { answer: await this.read(response) };
      }
    } catch {
      outcome = { failure: 'the server does not answer; is `inktex serve` still running?' };
    }
    this.inFlight = false;
    const roundTripMs = performance.now() - start;

    if (this.wanted !== sent) {
      this.next(); // stale: the ink changed while this was out
      return;
    }
    if (outcome.retryMs) {
      this.retryTimer = setTimeout(() => {
        this.retryTimer = 0;
        this.next();
      }, outcome.retryMs);
      return;
    }
    this.wanted = null;
    if (outcome.failure) this.onFailure(outcome.failure, { version: sent.version });
    else this.onAnswer(outcome.answer, { version: sent.version, roundTripMs });
  }
}
