"""Expression rate of a network when the same ink arrives in other units, raw and through
inktex_fit_units: runs units_rate in parallel shards and prints the table.

    OMP_NUM_THREADS=1 /usr/bin/python3 bench/units_rate.py --binary build/bench/bench/units_rate \\
        --set validation --jobs 8 [--heights 50,150,600,2400,7500] [--out lines.tsv]

--factors 0.5,1,2,4 instead sends each expression through inktex_fit_units and then at those
multiples of the tool's unit (64 units a symbol), and prints each factor's rate beside x1's.

--set validation is the writer-held-out split of train2014 that training validates on
(training/data.py); --set test2014 the whole test set. --differ A,B also counts the expressions
whose answers after the helper differ between the heights A and B; --read FILE makes the table
from an earlier --out FILE.
"""

import argparse
import os
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "training"))
import data  # noqa: E402


def files_of(data_dir: str, set_name: str):
    if set_name == "test2014":
        set_dir = os.path.join(data_dir, "test2014")
        return [os.path.join(set_dir, rel) for rel, _ in data.read_manifest(set_dir)]
    set_dir = os.path.join(data_dir, "train2014")
    picked = []
    for rel, _ in data.read_manifest(set_dir):
        subset = rel.split("/")[0] if "/" in rel else ""
        path = os.path.join(set_dir, rel)
        if data.is_validation(subset, data.writer_of(path, subset)):
            picked.append(path)
    return picked


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary")
    ap.add_argument("--set", choices=["validation", "test2014"], default="validation")
    ap.add_argument("--data", default=data.DEFAULT_DATA)
    ap.add_argument("--heights", default="50,150,600,2400,7500")
    ap.add_argument("--factors", help="multiples of the tool's unit, e.g. 0.5,1,2,4 (instead of --heights)")
    ap.add_argument("--jobs", type=int, default=8)
    ap.add_argument("--model")
    ap.add_argument("--dict")
    ap.add_argument("--out", help="also write every file's answers here")
    ap.add_argument("--differ", help="two heights: count answers after the helper that differ")
    ap.add_argument("--read", help="make the table from an earlier --out instead of running")
    args = ap.parse_args()

    if args.read:
        with open(args.read) as f:
            lines = [ln.rstrip("\n").split("\t") for ln in f]
        report(lines, args)
        return
    if not args.binary:
        ap.error("--binary is needed unless --read")
    files = files_of(args.data, args.set)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(files) + "\n")
        listing = f.name
    extra = ["--factors", args.factors] if args.factors else ["--heights", args.heights]
    if args.model:
        extra += ["--model", args.model, "--dict", args.dict]
    env = dict(os.environ, OMP_NUM_THREADS="1")
    procs = [subprocess.Popen([args.binary, *extra, "--shard", f"{k}/{args.jobs}", listing],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
             for k in range(args.jobs)]
    lines = []
    for p in procs:
        out, _ = p.communicate()
        if p.returncode != 0:
            sys.exit(f"units_rate exited with {p.returncode}")
        lines += [ln.split("\t") for ln in out.splitlines()]
    os.unlink(listing)
    if args.out:
        with open(args.out, "w") as f:
            f.write("".join("\t".join(ln) + "\n" for ln in sorted(lines) if len(ln) in (4, 6)))
    report(lines, args)


def report(lines, args):
    if args.factors:
        report_factors(lines, args)
        return
    lines = [ln for ln in lines if len(ln) == 6]  # init's "load model ok" shares the output
    names = sorted({ln[0] for ln in lines})
    print(f"{args.set}: {len(names)} expressions")
    print("| units tall | raw exact % | with inktex_fit_units exact % |")
    print("|---:|---:|---:|")
    for h in args.heights.split(","):
        rows = [ln for ln in lines if float(ln[1]) == float(h)]
        raw = sum(ln[2] == "1" for ln in rows)
        fit = sum(ln[3] == "1" for ln in rows)
        n = max(len(rows), 1)
        print(f"| {h} | {100 * raw / n:.1f} | {100 * fit / n:.1f} |")
    if args.differ:
        a, b = [float(h) for h in args.differ.split(",")]
        fit = {(ln[0], float(ln[1])): ln[5] for ln in lines}
        differ = [n for n in names if fit.get((n, a)) != fit.get((n, b))]
        print(f"answers after the helper that differ between {a:g} and {b:g} units tall: "
              f"{len(differ)} of {len(names)}")
        for n in differ:
            print(f"  {os.path.relpath(n, args.data)}: {fit.get((n, a))}  |  {fit.get((n, b))}")


def report_factors(lines, args):
    lines = [ln for ln in lines if len(ln) == 4 and ln[1].startswith("x")]
    names = sorted({ln[0] for ln in lines})
    rate = {}
    for f in args.factors.split(","):
        rows = [ln for ln in lines if float(ln[1][1:]) == float(f)]
        rate[float(f)] = 100 * sum(ln[2] == "1" for ln in rows) / max(len(rows), 1)
    base = rate.get(1.0)
    print(f"{args.set}: {len(names)} expressions, through inktex_fit_units and then scaled")
    print("| x the tool's unit | units a symbol | exact % | vs x1 |")
    print("|---:|---:|---:|---:|")
    for f, r in rate.items():
        vs = f"{r - base:+.1f}" if base is not None else ""
        print(f"| {f:g} | {64 * f:g} | {r:.1f} | {vs} |")


if __name__ == "__main__":
    main()
