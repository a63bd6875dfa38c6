#!/usr/bin/python3
"""Per-expression latency of `inktex recognize --threads N` (and optionally of `inktex serve`),
on an idle machine and beside one busy process per core that this script starts and stops.

    /usr/bin/python3 bench/threads.py --tool build/default/tools/inktex [FOLDER]
    /usr/bin/python3 bench/threads.py --server --passive /path/to/CROHME/test2014 --count 30

The variants (thread counts, with --passive also OMP_WAIT_POLICY=PASSIVE) run in a shuffled
order every round, idle and loaded blocks alternating, so that noise on a shared machine hits
all of them alike. Every run is a fresh process; its first two recognitions warm up the
TorchScript executor and are not counted. A run that outlasts --budget seconds is stopped and
keeps what it finished (marked * in the table). Times are m_inference's own (the tool's
`milliseconds`) and, for the server, a whole HTTP request as a client sees it.
"""

import argparse
import json
import os
import queue
import random
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WARM_UP = 2


def percentile(values, p):
    """Nearest rank, as `inktex eval` reports it."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def ink_files(folder, count):
    files = sorted(p for p in Path(folder).rglob("*") if p.suffix in (".inkml", ".json"))
    if count and len(files) > count:
        # Spread over the folder rather than its first files: names group writers.
        step = len(files) / count
        files = [files[int(i * step)] for i in range(count)]
    return [str(p) for p in files]


def inkml_strokes(path):
    """The traces of an InkML file as the server's JSON stroke form."""
    strokes = []
    for trace in ET.parse(path).getroot().iter():
        if trace.tag.split("}")[-1] != "trace" or not trace.text:
            continue
        points = []
        for point in trace.text.strip().split(","):
            values = point.split()
            if len(values) >= 2:
                points.append([float(values[0]), float(values[1])])
        if points:
            strokes.append(points)
    return strokes


class Load:
    """One busy process per core, each ending by itself after `limit` seconds at the latest."""

    def __init__(self, processes, limit):
        spin = f"import time\nend = time.time() + {limit}\nwhile time.time() < end: pass\n"
        self.children = [subprocess.Popen([sys.executable, "-c", spin]) for _ in range(processes)]
        time.sleep(1.0)  # let the scheduler spread them before measuring

    def stop(self):
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


def environment(passive):
    env = dict(os.environ)
    if passive:
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    return env


def run_tool(tool, threads, passive, files, budget):
    """Milliseconds per expression after the warm-up, and whether the budget cut the run."""
    args = [tool, "recognize", "--json", "--threads", str(threads)] + files[:WARM_UP] + files
    child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             env=environment(passive))
    lines = queue.Queue()

    def read():
        for line in child.stdout:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=read, daemon=True).start()
    deadline = time.monotonic() + budget
    times, seen, cut = [], 0, False
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            child.kill()
            cut = True
            break
        if line is None:
            break
        seen += 1
        if seen > WARM_UP:
            times.append(json.loads(line)["ms"])
    child.wait()
    return times, cut


def run_server(tool, threads, passive, requests, budget):
    """Milliseconds per POST /api/recognize of a whole expression, as the client waits."""
    child = subprocess.Popen([tool, "serve", "--port", "0", "--threads", str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             env=environment(passive))
    times, cut = [], False
    try:
        line = ""
        while "listening on" not in line:  # init's "load model ok" comes first
            line = child.stdout.readline()
            if not line:
                raise RuntimeError("inktex serve did not start")
        url = line.split("listening on ")[1].strip() + "api/recognize"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        deadline = time.monotonic() + budget
        work = [(True, requests[i % len(requests)]) for i in range(WARM_UP)]
        work += [(False, body) for body in requests]
        for warm, body in work:
            left = deadline - time.monotonic()
            if left <= 0:
                cut = True
                break
            start = time.perf_counter()
            request = urllib.request.Request(url, data=body,
                                             headers={"Content-Type": "application/json"})
            with opener.open(request, timeout=left) as answer:
                answer.read()
            if not warm:
                times.append((time.perf_counter() - start) * 1000.0)
    except OSError:  # the budget ran out mid-request
        cut = True
    finally:
        child.terminate()
        child.wait()
    return times, cut


def server_requests(files):
    """The files as the server's request bodies."""
    requests = []
    for path in files:
        if path.endswith(".json"):
            strokes = json.loads(Path(path).read_text())["strokes"]
        else:
            strokes = inkml_strokes(path)
        requests.append(json.dumps({"strokes": strokes}).encode())
    return requests


def main():
    cores = os.cpu_count() or 1
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", default=str(ROOT / "tests" / "data" / "crohme"))
    parser.add_argument("--tool", default=None, help="the built inktex (default: build/bench, "
                        "then build/default)")
    parser.add_argument("--threads", default="1,2,4,all",
                        help=f"comma-separated counts; all = {cores} here")
    parser.add_argument("--count", type=int, default=0, help="files spread over the folder "
                        "(default: all)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--budget", type=float, default=10.0, help="seconds a run may take")
    parser.add_argument("--load", type=int, default=cores, help="busy processes when loaded")
    parser.add_argument("--passive", action="store_true",
                        help="also each count above 1 with OMP_WAIT_POLICY=PASSIVE")
    parser.add_argument("--server", action="store_true",
                        help="also requests through inktex serve")
    a = parser.parse_args()

    tool = a.tool
    if tool is None:
        for preset in ("bench", "default"):
            candidate = ROOT / "build" / preset / "tools" / "inktex"
            if candidate.exists():
                tool = str(candidate)
                break
    if tool is None or not Path(tool).exists():
        sys.exit("no built inktex; pass --tool")
    files = ink_files(a.folder, a.count)
    if not files:
        sys.exit(f"no .inkml or .json files in {a.folder}")

    counts = [cores if c.strip() == "all" else int(c) for c in a.threads.split(",")]
    variants = [(c, False) for c in counts]
    if a.passive:
        variants += [(c, True) for c in counts if c > 1]
    hosts = ["tool"] + (["server"] if a.server else [])
    requests = server_requests(files) if a.server else []

    results = {}  # (condition, host, threads, passive) -> milliseconds
    cut = set()
    conditions = ["idle", "loaded"]
    load_limit = a.budget * len(variants) * len(hosts) + 120
    started = time.monotonic()
    print(f"{len(files)} expressions from {a.folder}, {a.rounds} rounds, {cores} cores, "
          f"load average before: {os.getloadavg()[0]:.1f}", flush=True)
    for round_index in range(a.rounds):
        for condition in conditions if round_index % 2 == 0 else conditions[::-1]:
            load = Load(a.load, load_limit) if condition == "loaded" else None
            try:
                order = [(h, v) for h in hosts for v in variants]
                random.shuffle(order)
                for host, (threads, passive) in order:
                    if host == "tool":
                        times, was_cut = run_tool(tool, threads, passive, files, a.budget)
                    else:
                        times, was_cut = run_server(tool, threads, passive, requests, a.budget)
                    key = (condition, host, threads, passive)
                    results.setdefault(key, []).extend(times)
                    if was_cut:
                        cut.add(key)
            finally:
                if load:
                    load.stop()
        print(f"round {round_index + 1} done, {time.monotonic() - started:.0f} s, load average "
              f"{os.getloadavg()[0]:.1f}", file=sys.stderr, flush=True)

    print(f"{'condition':<9} {'host':<6} {'threads':<10} {'n':>4} "
          f"{'p50_ms':>9} {'p95_ms':>9} {'mean_ms':>9}")
    for key in sorted(results, key=lambda k: (conditions.index(k[0]), k[1], k[3], k[2])):
        condition, host, threads, passive = key
        values = results[key]
        label = f"{threads}{' passive' if passive else ''}"
        mark = "*" if key in cut else ""
        if not values:
            print(f"{condition:<9} {host:<6} {label:<10} {0:>4}{mark}")
            continue
        print(f"{condition:<9} {host:<6} {label:<10} {len(values):>4}{mark:1} "
              f"{percentile(values, 50):>8.1f} {percentile(values, 95):>9.1f} "
              f"{statistics.fmean(values):>9.1f}")
    if cut:
        print(f"* a run hit the {a.budget:g} s budget and counts only what it finished")
    print(f"{time.monotonic() - started:.0f} s in all; load average after: "
          f"{os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
