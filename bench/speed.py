#!/usr/bin/python3
"""Speed of the library: latency per expression, the first calls after init, peak memory and
throughput over cores, for one or more networks and, when given, a peer recogniser.

    /usr/bin/python3 bench/speed.py --inputs "$INKTEX_CROHME_DIR/test2014"
    /usr/bin/python3 bench/speed.py --inputs DIR --network old=OLD.pt,OLD.dict --network new=NEW.pt
    /usr/bin/python3 bench/speed.py --inputs DIR --peer other="python3 their_host.py" --only latency

Latency: one host process per network (and per peer) stays loaded; every expression goes to each
of them in turn, the order rotating, so that noise on a shared machine hits them alike. Times
are m_inference's own at --threads (default 1); reading the ink is not timed. The first network
is the reference: ratios and "same answers" are against it.

First call: fresh processes, the variants alternating; the first and second call after init on
one expression against the median of five warm calls on it.

Peak memory: `inktex eval` over all inputs, one fresh process per network, its maximum resident
set as the kernel counts it.

Throughput: `inktex eval --jobs N` over the inputs, expressions a second at each N, and the
share of N times the rate at one job that it reaches.

A peer is any command that reads one ink file path a line on standard input and answers each
with a line "MILLISECONDS<TAB>LATEX" (its own recognition time); it takes part in the latency
comparison only.
"""

import argparse
import ctypes
import os
import shlex
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "training"))


from threads import percentile  # noqa: E402  (bench/threads.py, beside this file)


# ---- the host: a child process of this script that serves one network ----------------------

class InkPoint(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("reserved", ctypes.c_char * 8)]


def host(library, model, dictionary, binding):
    """Reads ink paths on stdin; answers "ms<TAB>text" for each."""
    import data  # the training binding's ink reader, the rule `inktex recognize` applies
    ik = data.binding(binding)
    lib = ctypes.CDLL(library)
    lib.init.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.init.restype = ctypes.c_int32
    lib.m_inference.argtypes = [ctypes.POINTER(InkPoint), ctypes.c_int32]
    lib.m_inference.restype = ctypes.c_char_p
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)  # init's "load model ok" stays off the answers
    if lib.init(dictionary.encode(), model.encode()) != 1:
        raise SystemExit(f"init failed for {model}")
    for line in sys.stdin:
        strokes, _ = ik.read_ink(line.rstrip("\n"))
        records = ik.to_records(strokes)
        points = (InkPoint * max(1, len(records)))()
        for i, (x, y) in enumerate(records):
            points[i].x, points[i].y = float(x), float(y)
        start = time.perf_counter()
        text = lib.m_inference(points, len(records)).decode()
        ms = 1000.0 * (time.perf_counter() - start)
        out.write(f"{ms:.3f}\t{text}\n")
        out.flush()


class Recogniser:
    """A loaded host (ours or a peer's) answering one path at a time."""

    def __init__(self, name, command, env):
        self.name = name
        self.child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, env=env)

    def recognise(self, path):
        self.child.stdin.write(path + "\n")
        self.child.stdin.flush()
        line = self.child.stdout.readline()
        if not line:
            raise SystemExit(f"{self.name} stopped answering")
        ms, _, text = line.rstrip("\n").partition("\t")
        return float(ms), text

    def close(self):
        self.child.stdin.close()
        self.child.wait()


def environment(threads):
    env = dict(os.environ)
    # LibTorch, OpenMP and OpenBLAS take their thread count from these before they start.
    env["OMP_NUM_THREADS"] = str(threads)
    env["OPENBLAS_NUM_THREADS"] = str(threads)
    return env


def host_command(a, network):
    model, dictionary = network
    return [sys.executable, __file__, "--host", a.library, model, dictionary, a.binding or ""]


# ---- the measurements -------------------------------------------------------------------------

def latency(a, networks, peers, files):
    variants = [(name, host_command(a, net)) for name, net in networks]
    variants += [(name, shlex.split(command)) for name, command in peers]
    hosts = [Recogniser(name, command, environment(a.threads)) for name, command in variants]
    for h in hosts:  # the first calls are their own figure
        for _ in range(2):
            h.recognise(files[0])
    times = {h.name: [] for h in hosts}
    answers = {h.name: [] for h in hosts}
    for i, path in enumerate(files):
        for k in range(len(hosts)):
            h = hosts[(i + k) % len(hosts)]
            ms, text = h.recognise(path)
            times[h.name].append(ms)
            answers[h.name].append(text)
    for h in hosts:
        h.close()
    ref = hosts[0].name
    print(f"\nlatency: {len(files)} expressions, {a.threads} thread(s), interleaved")
    print(f"{'':12} {'p50 ms':>8} {'p95 ms':>8} {'mean ms':>8} {'p50/ref':>8} {'p95/ref':>8}  same answers")
    for h in hosts:
        t = times[h.name]
        same = sum(x == y for x, y in zip(answers[h.name], answers[ref]))
        print(f"{h.name:12} {percentile(t, 50):8.1f} {percentile(t, 95):8.1f} {statistics.mean(t):8.1f} "
              f"{percentile(t, 50) / percentile(times[ref], 50):8.2f} "
              f"{percentile(t, 95) / percentile(times[ref], 95):8.2f}  {same}/{len(files)}")


def first_calls(a, networks, files, rounds):
    ratios = {name: [] for name, _ in networks}
    for _ in range(rounds):
        for name, net in networks:
            h = Recogniser(name, host_command(a, net), environment(a.threads))
            first = h.recognise(files[0])[0]
            second = h.recognise(files[0])[0]
            warm = statistics.median(h.recognise(files[0])[0] for _ in range(5))
            h.close()
            ratios[name].append((first, second, warm))
    print(f"\nfirst calls after init: {os.path.basename(files[0])}, median of {rounds} fresh processes")
    print(f"{'':12} {'1st ms':>8} {'2nd ms':>8} {'warm ms':>8} {'1st/warm':>9} {'2nd/warm':>9}")
    for name, runs in ratios.items():
        f, s, w = (statistics.median(r[i] for r in runs) for i in range(3))
        print(f"{name:12} {f:8.1f} {s:8.1f} {w:8.1f} {f / w:9.2f} {s / w:9.2f}")


def run_eval(a, network, jobs=None):
    """Wall seconds and peak resident MiB of one `inktex eval` over the inputs."""
    model, dictionary = network
    command = [a.tool, "eval", "--threads", str(a.threads), "--model", model, "--dict", dictionary,
               "--errors", os.devnull]
    if jobs is not None:
        command += ["--jobs", str(jobs)]
    start = time.perf_counter()
    child = subprocess.Popen(command + [a.inputs], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True, env=environment(a.threads))
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)  # this child's own usage, maximum RSS in KiB
    seconds = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode not in (0, 1):
        raise SystemExit(f"inktex eval failed ({child.returncode}): {err.strip()}")
    return seconds, usage.ru_maxrss / 1024.0


def peak_memory(a, networks, count):
    print(f"\npeak memory: inktex eval over {count} expressions, one process per network")
    for name, net in networks:
        print(f"{name:12} {run_eval(a, net)[1]:8.0f} MiB")


def throughput(a, network, count, job_counts):
    help_text = subprocess.run([a.tool, "eval", "--help"], capture_output=True, text=True).stdout
    if "--jobs" not in help_text:
        print("\nthroughput: skipped, this inktex has no --jobs")
        return
    print(f"\nthroughput: inktex eval --jobs N over {count} expressions, {a.threads} thread(s) a job")
    print(f"{'jobs':>5} {'expr/s':>8} {'of linear':>10}")
    base = None
    for n in job_counts:
        seconds, _ = run_eval(a, network, n)
        rate = count / seconds
        base = base or rate / n
        print(f"{n:5d} {rate:8.2f} {rate / (n * base):10.2f}")


def ink_files(folder, count):
    files = sorted(str(p) for p in Path(folder).rglob("*.inkml"))
    return files[:count] if count else files


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--host":
        host(*sys.argv[2:5], sys.argv[5] or None)
        return
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--inputs", required=True, help="a folder of InkML files (searched recursively)")
    p.add_argument("--count", type=int, default=0, help="the first N files in sorted order (default: all)")
    p.add_argument("--network", action="append", default=[], metavar="NAME=MODEL[,DICT]",
                   help="a network to measure (default: the shipped one); DICT defaults to MODEL's .dict")
    p.add_argument("--peer", action="append", default=[], metavar="NAME=COMMAND",
                   help="a peer recogniser's host command (see above), for the latency comparison")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--library", default=str(ROOT / "build" / "default" / "libinktex.so"))
    p.add_argument("--tool", default=str(ROOT / "build" / "default" / "tools" / "inktex"))
    p.add_argument("--binding", default=None, help="folder of the inktex_py module (default: the build's)")
    p.add_argument("--first-call-rounds", type=int, default=5)
    p.add_argument("--jobs", default=f"1,2,4,8,{os.cpu_count()}", help="job counts for the throughput")
    p.add_argument("--only", default="latency,first,memory,throughput",
                   help="comma-separated subset of latency, first, memory, throughput")
    a = p.parse_args()
    networks = []
    for spec in a.network or [f"shipped={ROOT / 'models' / 'inktex.pt'}"]:
        name, _, files = spec.partition("=")
        model, _, dictionary = files.partition(",")
        networks.append((name, (model, dictionary or os.path.splitext(model)[0] + ".dict")))
    peers = [tuple(spec.partition("=")[::2]) for spec in a.peer]
    files = ink_files(a.inputs, a.count)
    if not files:
        raise SystemExit(f"no .inkml files under {a.inputs}")
    only = set(a.only.split(","))
    print(f"{len(files)} expressions from {a.inputs}; cores: {os.cpu_count()}; "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    if "latency" in only:
        latency(a, networks, peers, files)
    if "first" in only:
        first_calls(a, networks, files, a.first_call_rounds)
    if a.count and ("memory" in only or "throughput" in only):
        print("\nmemory and throughput run over the whole folder, --count aside")
    count = len(ink_files(a.inputs, 0))
    if "memory" in only:
        peak_memory(a, networks, count)
    if "throughput" in only:
        throughput(a, networks[0][1], count, [int(n) for n in a.jobs.split(",")])


if __name__ == "__main__":
    main()
