#!/usr/bin/env python3
"""Measures `inktex serve` against abusive clients on loopback, in bounded time:

  slow     500 clients (250 from 127.0.0.2, 250 over 127.0.0.3 to .12) send a header byte a
           second; meanwhile 20 normal recognitions from 127.0.0.1 and 20 from 127.0.0.2, one
           after another: their latency.
  headers  20 MB of three-byte header fields: the answer and the resident memory above idle.
  body     a 600 MiB chunked POST, then a POST declaring 600 MiB: the answer, the bytes the
           server took before refusing, and its resident memory above idle (sampled every 10 ms).
  stop     with --slow-request: one recognition is sent, SIGTERM follows 1 s later; how long
           the client waits for its answer and the process for its end.

  python3 server/loadtest/abuse.py --inktex build/default/tools/inktex [--model M --dict D]
"""
import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) / 1024.0


def connect(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def request_head(path, extra):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n%s\r\n"
            % (path, extra)).encode()


def recognise(port, body, timeout=15.0, source="127.0.0.1"):
    s = connect(port, source)
    s.settimeout(timeout)
    start = time.monotonic()
    s.sendall(request_head("/api/recognize", "Content-Length: %d\r\nConnection: close\r\n"
                           % len(body)) + body)
    answer = b""
    try:
        while True:
            part = s.recv(65536)
            if not part:
                break
            answer += part
    except socket.timeout:
        pass
    s.close()
    return time.monotonic() - start, answer.split(b"\r\n", 1)[0].decode(errors="replace")


def sample_body():
    stroke = [[i * 3.0, 40.0 + 20.0 * ((i % 9) - 4) / 4.0] for i in range(60)]
    return json.dumps({"strokes": [stroke, [[p[0], p[1] + 80] for p in stroke]]}).encode()


def measure_normal(port, what, source="127.0.0.1"):
    body = sample_body()
    latencies = []
    for _ in range(20):
        took, status = recognise(port, body, timeout=15.0, source=source)
        latencies.append((took * 1000.0, status))
    ms = sorted(l for l, _ in latencies)
    print("%s: 20 normal requests: %s; p50 %.1f ms, max %.1f ms"
          % (what, sorted(set(s for _, s in latencies)), ms[len(ms) // 2], ms[-1]))


def measure_slow(port):
    measure_normal(port, "alone")
    slow = []
    for i in range(500):
        slow.append(connect(port, "127.0.0.2" if i % 2 else "127.0.0.%d" % (3 + i // 2 % 10)))
    head = request_head("/api/recognize", "Content-Length: 10\r\n")
    done = threading.Event()

    def trickle():
        at = 0
        while not done.wait(1.0) and at < 60:
            for s in slow:
                try:
                    s.send(head[at % len(head):at % len(head) + 1])
                except OSError:
                    pass
            at += 1

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(1.5)
    measure_normal(port, "beside 500 slow clients")
    measure_normal(port, "beside 500 slow clients, from one of their addresses", "127.0.0.2")
    done.set()
    t.join()
    for s in slow:
        s.close()


class PeakRss:
    """The server's peak resident set while the block runs, sampled every 10 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_mib(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.stop.wait(0.01):
            self.peak = max(self.peak, rss_mib(self.pid))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        time.sleep(0.3)
        self.stop.set()
        self.thread.join()


def status_line(s):
    """The first line of the server's answer on socket s, or why there is none."""
    try:
        return s.recv(4096).split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        return "no answer (%s)" % e.__class__.__name__


def measure_header_flood(port, pid, idle):
    with PeakRss(pid) as rss:
        s = connect(port)
        s.settimeout(10.0)
        start = time.monotonic()
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"a:b\r\n" * 4000000 + b"\r\n")
            sent = "all sent"
        except OSError as e:
            sent = "cut off after %.1f s (%s)" % (time.monotonic() - start, e.__class__.__name__)
        answer = status_line(s)
        s.close()
    print("headers: 20 MB of fields (%s): answer %r; RSS peak %.1f MiB, %.1f MiB above idle"
          % (sent, answer, rss.peak, rss.peak - idle))


def measure_body(port, pid, idle):
    for what, head in [("chunked", request_head("/api/recognize", "Transfer-Encoding: chunked\r\n")),
                       ("Content-Length", request_head("/api/recognize",
                                                       "Content-Length: %d\r\n" % (600 << 20)))]:
        with PeakRss(pid) as rss:
            s = connect(port)
            s.settimeout(10.0)
            s.sendall(head)
            chunk = (b"100000\r\n" + b" " * (1 << 20) + b"\r\n") if what == "chunked" else b" " * (1 << 20)
            sent = 0
            start = time.monotonic()
            try:
                while sent < (600 << 20) and time.monotonic() - start < 60:
                    s.sendall(chunk)
                    sent += 1 << 20
                if what == "chunked":
                    s.sendall(b"0\r\n\r\n")
            except OSError:
                pass
            answer = status_line(s)
            s.close()
        print("body: %s 600 MiB: answer %r after the client sent %d MiB; RSS peak %.1f MiB, "
              "%.1f MiB above idle" % (what, answer, sent >> 20, rss.peak, rss.peak - idle))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--inktex", required=True)
    ap.add_argument("--model")
    ap.add_argument("--dict")
    ap.add_argument("--slow-request", action="store_true",
                    help="the network is slow: measure SIGTERM during a recognition")
    args = ap.parse_args()
    cmd = [args.inktex, "serve", "--port", "0"]
    if args.model:
        cmd += ["--model", args.model, "--dict", args.dict]
    server = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = ""
        while "listening" not in line:  # the library prints "load model ok" first
            line = server.stdout.readline()
            if not line:
                raise SystemExit("the server did not start")
        port = int(re.search(r":(\d+)/", line).group(1))
        if args.slow_request:
            result = {}

            def client():
                result["took"], result["status"] = recognise(port, sample_body(), timeout=60.0)

            t = threading.Thread(target=client)
            t.start()
            time.sleep(1.0)
            start = time.monotonic()
            server.send_signal(signal.SIGTERM)
            t.join()
            answered = time.monotonic() - start
            try:
                server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            ended = time.monotonic() - start
            print("stop: client answered %r %.2f s after SIGTERM; process %s %.2f s after it"
                  % (result.get("status"), answered,
                     "ended (code %s)" % server.returncode if server.returncode is not None
                     else "still running", ended))
            return 0
        recognise(port, sample_body())  # warm up
        time.sleep(0.5)
        idle = rss_mib(server.pid)
        print("idle RSS %.1f MiB" % idle)
        measure_slow(port)
        measure_header_flood(port, server.pid, idle)
        measure_body(port, server.pid, idle)
        return 0
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                server.kill()


if __name__ == "__main__":
    sys.exit(main())
