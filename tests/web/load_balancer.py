#!/usr/bin/env python3
"""Three `inktex serve` behind haproxy with server/haproxy/inktex.cfg, one of them killed
(SIGKILL) while clients recognise through the balancer.

Every request must get the answer the servers give directly for its ink, or a refusal the
client sees (503, connection refused): none lost, none hung, none wrong. The one exception is
an answer the killed server had begun to write (its head sent, its body not): the client sees
it cut short, and no proxy can send a request again once its answer has begun. After the kill
the balancer must take the dead server out and the two left must answer everything.

  load_balancer.py --inktex TOOL --model M --dict D --config CFG --ink DIR [--ink DIR ...]

Exits 77 (skipped) when haproxy is not installed.
"""
import argparse
import ctypes
import glob
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

SKIP = 77
SERVERS = 3
CLIENTS = 30            # ten per server, five times what the balancer gives one at once
REQUEST_TIMEOUT = 25.0  # beyond the balancer's 10 s queue and 12 s server bounds: a hang
BEFORE_KILL = 45        # answered requests before the kill, and again after it
AFTER_DOWN = 24         # requests once the dead server is out, all of which must succeed
PROBE = 10 ** 9         # the id of a page request sent during the run


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- the ink -------------------------------------------------------------------------------

def inkml_strokes(path):
    strokes = []
    for element in ElementTree.parse(path).iter():
        if element.tag.rsplit("}", 1)[-1] == "trace":
            points = []
            for point in element.text.split(","):
                values = point.split()
                points.append([float(values[0]), float(values[1])])
            strokes.append(points)
    return strokes


def load_inks(folders):
    inks = []
    for folder in folders:
        for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
            with open(path) as f:
                inks.append((os.path.basename(path), json.load(f)["strokes"]))
        for path in sorted(glob.glob(os.path.join(folder, "*.inkml"))):
            inks.append((os.path.basename(path), inkml_strokes(path)))
    return [(name, json.dumps({"strokes": strokes}).encode()) for name, strokes in inks]


# --- processes -----------------------------------------------------------------------------

def die_with_parent():
    # Whatever ends this script (a CTest timeout's SIGKILL included), its servers end too.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Processes:
    def __init__(self):
        self.started = []

    def start(self, command, **kwargs):
        # A process group of its own, so that a kill reaches whatever the server starts.
        process = subprocess.Popen(command, start_new_session=True, preexec_fn=die_with_parent,
                                   **kwargs)
        self.started.append(process)
        return process

    def kill_all(self):
        for process in self.started:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()


def read_line(process, pattern, deadline, what, log):
    """The first stdout line of process that matches pattern, within deadline."""
    pending = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], 0.2)
        if ready:
            part = os.read(process.stdout.fileno(), 4096)
            if not part:
                break
            pending += part
            found = re.search(pattern, pending)
            if found:
                return found
        elif process.poll() is not None:
            break
    raise Failure("%s did not start: %s" % (what, tail(log)))


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def children(pid):
    """The processes whose parent is `pid`, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return sorted(found)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- HTTP ----------------------------------------------------------------------------------

def request(port, method, path, body=None, host=None, timeout=REQUEST_TIMEOUT):
    """(status, body) of one request on a connection of its own."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Host": host or "127.0.0.1:%d" % port, "Connection": "close"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def answer_of(body):
    answer = json.loads(body)
    return answer["status"], answer["latex"]


def recognise_directly(port, inks):
    answers = {}
    for name, body in inks:
        status, text = request(port, "POST", "/api/recognize", body)
        check(status == 200, "%s: direct answer %d: %r" % (name, status, text[:200]))
        answers[name] = answer_of(text)
    return answers


# --- haproxy -------------------------------------------------------------------------------

SERVER_LINE = re.compile(r"^(\s*server\s+)inktex\d+\s+\S+(.*)$")


def balancer_config(shipped, listen_port, server_ports, admin_socket):
    """The shipped configuration with this run's ports: each backend's servers are rewritten
    from its first server line, so every option stays as shipped. The log goes to a ring that
    the admin socket reads: haproxy drops lines for a file descriptor when two threads log at
    once."""
    out, backends, bound = [], set(), False
    section = backend = None
    for line in shipped.splitlines():
        start = re.match(r"^(global|defaults|frontend|backend|listen)\b\s*(\S*)", line)
        if start:
            section = start.group(1)
            backend = start.group(2) if section == "backend" else None
            out.append(line)
            if section == "global":
                out.append("    stats socket %s level admin" % admin_socket)
                out.append("    log ring@requests local0 info")
            continue
        if section == "global" and re.match(r"^\s*log\s", line):
            continue
        bind = re.match(r"^(\s*bind\s+)\S+(.*)$", line)
        if bind:
            out.append("%s127.0.0.1:%d%s" % (bind.group(1), listen_port, bind.group(2)))
            bound = True
            continue
        server = SERVER_LINE.match(line)
        if server:
            check(backend is not None, "a server line outside a backend: %r" % line)
            if backend not in backends:
                backends.add(backend)
                for i, port in enumerate(server_ports, 1):
                    options = re.sub(r"(\btrack\s+\S+/)inktex\d+", r"\g<1>inktex%d" % i,
                                     server.group(2))
                    out.append("%sinktex%d 127.0.0.1:%d%s" % (server.group(1), i, port, options))
            continue
        out.append(line)
    check(bound, "the shipped configuration has no bind line")
    check(backends == {"inktex_library", "inktex_page"},
          "the shipped configuration's backends with servers: %s" % sorted(backends))
    out += ["", "ring requests", "    format raw", "    size 4194304"]
    return "\n".join(out) + "\n"


def admin_command(admin_socket, command):
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(5)
        s.connect(admin_socket)
        s.sendall(command.encode() + b"\n")
        data = b""
        while True:
            part = s.recv(65536)
            if not part:
                return data.decode(errors="replace")
            data += part


def server_states(admin_socket):
    """{server: (status, check status)} of the library backend, from haproxy's stats."""
    lines = admin_command(admin_socket, "show stat").splitlines()
    fields = lines[0].lstrip("# ").split(",")
    states = {}
    for line in lines[1:]:
        row = dict(zip(fields, line.split(",")))
        if row.get("pxname") == "inktex_library" and row["svname"].startswith("inktex"):
            states[row["svname"]] = (row["status"], row["check_status"])
    return states


def wait_for_states(admin_socket, wanted, seconds, what):
    deadline = time.monotonic() + seconds
    states = None
    while time.monotonic() < deadline:
        states = server_states(admin_socket)
        if all(states.get(server, ("", ""))[0] == status for server, status in wanted.items()):
            return time.monotonic()
        time.sleep(0.05)
    raise Failure("%s: haproxy's servers are %s, not %s" % (what, states, wanted))


# httplog: inktex inktex_library/inktex2 0/1659/0/85/1744 200 388 - - ---- 30/30/29/2/+1 0/5
# "POST /api/recognize?id=7 HTTP/1.1": backend/server, queue time, termination state, retries.
LOG_LINE = re.compile(r" (inktex_\w+)/(\S+) -?\d+/(-?\d+)/-?\d+/-?\d+/\+?-?\d+ -?\d+ \+?\d+ "
                      r"\S+ \S+ (\S{4}) \d+/\d+/\d+/\d+/\+?(\d+) \d+/\d+ \"\w+ [^ ?]*\?id=(\d+) ")


class Served:
    """What haproxy's log says of each request, by the id in its query."""

    def __init__(self, backend, server, queued_ms, ended, retries):
        self.backend, self.server, self.queued_ms = backend, server, queued_ms
        self.ended, self.retries = ended, retries


def served_by(admin_socket, ids, seconds=5):
    # haproxy logs a request once its answer is sent: the client may see it first.
    deadline = time.monotonic() + seconds
    while True:
        served = {}
        for line in admin_command(admin_socket, "show events requests").splitlines():
            found = LOG_LINE.search(line)
            if found:
                backend, server, queued, ended, retries, rid = found.groups()
                served[int(rid)] = Served(backend, server, int(queued), ended, int(retries))
        if set(ids) <= set(served) or time.monotonic() > deadline:
            return served
        time.sleep(0.05)


# --- clients -------------------------------------------------------------------------------

class Recorder:
    def __init__(self, port, inks, expected):
        self.port, self.inks, self.expected = port, inks, expected
        self.lock = threading.Lock()
        self.results = []
        self.next_id = 0

    def one(self, ink_index):
        name, body = self.inks[ink_index % len(self.inks)]
        with self.lock:
            rid = self.next_id
            self.next_id += 1
        started = time.monotonic()
        try:
            status, text = request(self.port, "POST", "/api/recognize?id=%d" % rid, body)
            if status == 200:
                try:
                    outcome = "ok" if answer_of(text) == self.expected[name] else "wrong"
                except (ValueError, KeyError):
                    outcome = "wrong"
            elif status == 503:
                outcome = "refused"
            else:
                outcome = "lost"
            detail = "%d %s" % (status, text[:120])
        except http.client.IncompleteRead as e:
            # Headers came, then the connection ended: a server killed between writing an
            # answer's head and its body. The client sees it fail; no proxy can send it again.
            outcome, detail = "cut", repr(e)
        except ConnectionRefusedError:
            outcome, detail = "refused", "connection refused"
        except socket.timeout:
            outcome, detail = "hung", "no answer in %.0f s" % REQUEST_TIMEOUT
        except (OSError, http.client.HTTPException) as e:
            outcome, detail = "lost", repr(e)
        result = {"id": rid, "ink": name, "outcome": outcome, "detail": detail,
                  "started": started, "ended": time.monotonic()}
        with self.lock:
            self.results.append(result)
        return result

    def answered(self):
        with self.lock:
            return len(self.results)


def run_clients(recorder, clients, stop, per_client=None):
    def client(index):
        for k in range(per_client or sys.maxsize):
            if stop.is_set():
                break
            recorder.one(index + k)
    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    return threads


def join(threads, seconds):
    deadline = time.monotonic() + seconds
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    check(not any(t.is_alive() for t in threads), "clients still waiting after %.0f s" % seconds)


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        check(time.monotonic() < deadline, what)
        time.sleep(0.02)


def summary(results):
    counts = {}
    for r in results:
        counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
    return counts


def check_outcomes(results, what, served=None, killed=None):
    """Every answer right or refused; cut short only by the killed server, as haproxy saw it
    (SD: the server ended the connection during the answer's body)."""
    def cut_by_kill(r):
        return (r["outcome"] == "cut" and served is not None and
                served[r["id"]].server == killed and served[r["id"]].ended.startswith("SD"))
    bad = [r for r in results if r["outcome"] not in ("ok", "refused") and not cut_by_kill(r)]
    check(not bad, "%s: %d requests lost, hung or wrong, e.g. %s"
          % (what, len(bad), [(r["id"], r["ink"], r["outcome"], r["detail"]) for r in bad[:5]]))


# --- the run -------------------------------------------------------------------------------

def start_servers(args, work, processes):
    """The servers, on free ports: (processes, ports)."""
    deadline = time.monotonic() + 30
    servers, ports = [], []
    for i in range(SERVERS):
        with open(os.path.join(work, "server%d.log" % (i + 1)), "wb") as err:
            servers.append(processes.start(
                [args.inktex, "serve", "--model", args.model, "--dict", args.dict, "--port", "0"],
                stdout=subprocess.PIPE, stderr=err))
    for i, server in enumerate(servers):
        found = read_line(server, rb"listening on http://127\.0\.0\.1:(\d+)/", deadline,
                          "server %d" % (i + 1), os.path.join(work, "server%d.log" % (i + 1)))
        ports.append(int(found.group(1)))
    return servers, ports


def direct_answers(ports, inks):
    """{ink: (status, latex)} that every server gives directly, asked of all at once."""
    direct = [None] * len(ports)

    def ask(i):
        direct[i] = recognise_directly(ports[i], inks)
    askers = [threading.Thread(target=ask, args=(i,), daemon=True) for i in range(len(ports))]
    for t in askers:
        t.start()
    join(askers, 30)
    check(all(d == direct[0] for d in direct), "the servers disagree: %s" % direct)
    check(len(set(direct[0].values())) >= len(inks) // 2,
          "the ink samples give too few distinct answers to tell them apart: %s" % direct[0])
    return direct[0]


def start_balancer(haproxy, config_path, ports, work, processes):
    """haproxy on a free port, with its log and admin socket in work: (process, port)."""
    with open(config_path) as f:
        shipped = f.read()
    admin, log = os.path.join(work, "admin.sock"), os.path.join(work, "haproxy.log")
    for attempt in range(3):
        port = free_port()  # another process may take it first: then try another
        config = os.path.join(work, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(balancer_config(shipped, port, ports, admin))
        with open(log, "wb") as err:
            balancer = processes.start([haproxy, "-db", "-f", config],
                                       stdout=subprocess.DEVNULL, stderr=err)
        up = time.monotonic() + 10
        while time.monotonic() < up and balancer.poll() is None and not os.path.exists(admin):
            time.sleep(0.05)
        if balancer.poll() is None and os.path.exists(admin):
            return balancer, port
        balancer.wait()
        check("cannot bind" in tail(log) and attempt < 2, "haproxy did not start: %s" % tail(log))
        if os.path.exists(admin):
            os.unlink(admin)


def run(args, haproxy, work, processes):
    inks = load_inks(args.ink)
    check(len(inks) >= 3, "too few ink samples: %d" % len(inks))
    servers, ports = start_servers(args, work, processes)
    expected = direct_answers(ports, inks)
    balancer, port = start_balancer(haproxy, args.config, ports, work, processes)
    admin = os.path.join(work, "admin.sock")

    # The health checks (GET /api/health with a loopback Host) pass on every server.
    wait_for_states(admin, {"inktex%d" % i: "UP" for i in range(1, SERVERS + 1)}, 10,
                    "before the run")
    states = server_states(admin)
    check(all(c == "L7OK" for _, c in states.values()), "health checks: %s" % states)

    # Host reaches the servers unchanged: loopback names pass, others meet the servers' guard.
    status, text = request(port, "GET", "/api/version")
    _, version = request(ports[0], "GET", "/api/version")
    check(status == 200 and text == version, "GET /api/version through haproxy: %d %r"
          % (status, text[:200]))
    status, text = request(port, "POST", "/api/recognize", inks[0][1], host="inktex.example")
    check(status == 403 and b"loopback" in text,
          "a foreign Host through haproxy: %d %r" % (status, text[:200]))

    # 30 clients recognise through the balancer: ten per server, all from the balancer's one
    # address.
    recorder = Recorder(port, inks, expected)
    stop = threading.Event()
    started = time.monotonic()
    clients = run_clients(recorder, CLIENTS, stop)
    wait_until(lambda: recorder.answered() >= BEFORE_KILL, 30,
               "fewer than %d answers in 30 s" % BEFORE_KILL)
    status, _ = request(port, "GET", "/api/version?id=%d" % PROBE)
    check(status == 200, "GET /api/version under load: %d" % status)

    # One server dies with requests in flight.
    killed = 2
    killed_at = time.monotonic()
    os.killpg(servers[killed - 1].pid, signal.SIGKILL)
    servers[killed - 1].wait()
    at_kill = recorder.answered()
    down_at = None
    while recorder.answered() < at_kill + BEFORE_KILL or down_at is None:
        check(time.monotonic() < killed_at + 30, "30 s after the kill: %d answers, servers %s"
              % (recorder.answered() - at_kill, server_states(admin)))
        if down_at is None and server_states(admin)["inktex%d" % killed][0] == "DOWN":
            down_at = time.monotonic()
        time.sleep(0.05)
    stop.set()
    join(clients, REQUEST_TIMEOUT + 5)
    loaded = recorder.results[:]
    served = served_by(admin, [r["id"] for r in loaded] + [PROBE])
    unlogged = [(r["id"], r["outcome"], r["detail"]) for r in loaded if r["id"] not in served]
    check(not unlogged and PROBE in served, "not in haproxy's log: %s" % unlogged[:5])
    check_outcomes(loaded, "while one server was killed", served, "inktex%d" % killed)

    before = [r for r in loaded if r["ended"] < killed_at]
    trouble = [(r["id"], r["detail"]) for r in before
               if r["outcome"] != "ok" or served[r["id"]].retries]
    check(before and not trouble, "before the kill, refused or sent again: %s" % trouble[:5])
    # The page's requests do not wait behind recognitions.
    check(served[PROBE].backend == "inktex_page" and served[PROBE].queued_ms == 0,
          "GET /api/version went to %s after %d ms in a queue"
          % (served[PROBE].backend, served[PROBE].queued_ms))
    # The kill must have caught requests in flight, or it tested nothing: haproxy sent them
    # again, and their clients saw only the answer.
    retried = [r for r in loaded if served[r["id"]].retries]
    check(retried, "no request was in flight on the killed server")
    check(all(r["outcome"] == "ok" for r in retried),
          "sent again but not answered: %s"
          % [r["detail"] for r in retried if r["outcome"] != "ok"][:5])

    # The dead server stays out, and the two left answer every request.
    wait_for_states(admin, {"inktex%d" % killed: "DOWN", "inktex1": "UP", "inktex3": "UP"}, 5,
                    "after the kill")
    first_after = recorder.next_id
    join(run_clients(recorder, 4, threading.Event(), per_client=AFTER_DOWN // 4),
         REQUEST_TIMEOUT + 5)
    after = [r for r in recorder.results if r["id"] >= first_after]
    check(len(after) == AFTER_DOWN and all(r["outcome"] == "ok" for r in after),
          "after the dead server was taken out: %s" % summary(after))
    served.update(served_by(admin, [r["id"] for r in after]))
    check(all(r["id"] in served for r in after), "requests after the kill not in haproxy's log")
    check(sorted({served[r["id"]].server for r in after}) == ["inktex1", "inktex3"],
          "after the kill, answers came from %s" % sorted({served[r["id"]].server for r in after}))

    # A server whose worker is stopped (SIGSTOP) fails its health check, which replaces the
    # worker; the balancer's requests are answered throughout.
    workers = children(servers[0].pid)
    check(len(workers) == 1, "server 1's worker processes: %s" % workers)
    os.kill(workers[0], signal.SIGSTOP)
    status, text = request(ports[0], "GET", "/api/health")
    check(status == 503, "GET /api/health with the worker stopped: %d %r" % (status, text[:200]))
    wait_until(lambda: request(ports[0], "GET", "/api/health")[0] == 200
               and children(servers[0].pid) not in ([], workers), 30,
               "server 1's stopped worker replaced")
    first_after_stop = recorder.next_id
    join(run_clients(recorder, 4, threading.Event(), per_client=AFTER_DOWN // 4),
         REQUEST_TIMEOUT + 5)
    after_stop = [r for r in recorder.results if r["id"] >= first_after_stop]
    check(len(after_stop) == AFTER_DOWN and all(r["outcome"] == "ok" for r in after_stop),
          "after a worker was stopped and replaced: %s" % summary(after_stop))

    # The servers left stop cleanly (under the sanitizers, with their checks at exit).
    for process in [balancer] + [s for i, s in enumerate(servers) if i != killed - 1]:
        process.send_signal(signal.SIGTERM)
    for i, server in enumerate(servers):
        if i != killed - 1:
            try:
                code = server.wait(10)
            except subprocess.TimeoutExpired:
                code = "still running 10 s after SIGTERM"
            check(code == 0, "server %d after SIGTERM: %s %s"
                  % (i + 1, code, tail(os.path.join(work, "server%d.log" % (i + 1)))))

    late = max(r["ended"] - r["started"] for r in recorder.results)
    print("load_balancer: %d inks, %d clients, %d requests (%s), server %d killed after %d of "
          "them; %d sent again by haproxy (up to %d times each), all answered correctly; killed "
          "server marked down %.2f s after the kill; then %d requests, all answered by the two "
          "left; slowest %.2f s, longest queue %d ms; %.1f s in all"
          % (len(inks), CLIENTS, len(loaded),
             ", ".join("%s %d" % kv for kv in sorted(summary(loaded).items())), killed, at_kill,
             len(retried), max(served[r["id"]].retries for r in retried), down_at - killed_at,
             len(after), late, max(s.queued_ms for s in served.values()),
             time.monotonic() - started))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--inktex", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--dict", required=True)
    parser.add_argument("--config", required=True, help="the haproxy configuration to test")
    parser.add_argument("--ink", action="append", required=True,
                        help="a folder of .json or .inkml ink; may be repeated")
    parser.add_argument("--haproxy", help="the haproxy program (default: found on PATH, /usr/sbin)")
    args = parser.parse_args()

    haproxy = args.haproxy or shutil.which(
        "haproxy", path=os.environ.get("PATH", "") + os.pathsep + "/usr/sbin:/sbin")
    if not haproxy:
        print("load_balancer: skipped: haproxy is not installed (scripts/setup.sh installs it)")
        return SKIP

    # SIGTERM (an interrupted ctest) still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("load_balancer: terminated"))
    processes = Processes()
    work = tempfile.mkdtemp(prefix="inktex-lb-")
    try:
        run(args, haproxy, work, processes)
        return 0
    except Failure as e:
        print("load_balancer: FAILED: %s" % e)
        print("haproxy's messages:\n%s" % tail(os.path.join(work, "haproxy.log")))
        try:
            requests = admin_command(os.path.join(work, "admin.sock"), "show events requests")
            print("haproxy's last requests:\n%s" % "\n".join(requests.splitlines()[-20:]))
        except OSError:
            pass
        return 1
    finally:
        processes.kill_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
