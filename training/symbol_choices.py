"""What the answer's symbols (their candidates and strokes, as `inktex recognize --json` gives
them) are worth to a reader, on the validation writers' unseen truths:

- how often the truth is the answer, or one or two symbol choices away: as long as the answer,
  differing in n symbols, each truth token among that symbol's candidates (counted again with
  only the candidates of at least each --floor probability), against the whole readings;
- on the answers that are the truth, how often a symbol's highlighted strokes are its own, as
  the ink's trace groups have them (a symbol that occurs more than once is matched to the group
  of its token that shares most strokes with the highlight).

    /usr/bin/python3 training/symbol_choices.py --network models/inktex.pt [--jobs 4]
"""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calibration  # noqa: E402
import data  # noqa: E402


def choices_needed(answer, truth, candidates):
    """The number of symbol choices that turn the answer into the truth (0 when it is the
    truth), or None when no choices can: another length, or a truth token not offered.
    candidates: index -> the tokens offered there."""
    if len(answer) != len(truth):
        return None
    differ = [i for i, (a, t) in enumerate(zip(answer, truth)) if a != t]
    if all(truth[i] in candidates.get(i, ()) for i in differ):
        return len(differ)
    return None


def own_strokes(token, highlighted, groups):
    """The strokes of the trace group of `token` that shares most with `highlighted`; None
    when no group is of that token. groups: group -> (token, strokes)."""
    best = None
    for tok, strokes in groups.values():
        if tok == token and (best is None or len(set(strokes) & highlighted) > len(set(best) & highlighted)):
            best = strokes
    return None if best is None else set(best)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--network", required=True, help="an exported network file (its .dict beside it)")
    p.add_argument("--inktex", default=os.path.join(data._repository_root(), "build", "default", "tools", "inktex"))
    p.add_argument("--jobs", type=int, default=2)
    p.add_argument("--floor", type=float, nargs="*", default=[0.001, 0.005, 0.01])
    p.add_argument("--data", default=data.DEFAULT_DATA)
    p.add_argument("--binding", default=None)
    p.add_argument("--cache", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs", "cache"))
    a = p.parse_args(argv)
    ik = data.binding(a.binding)
    files = calibration.validation_files(a.data, a.binding, a.cache)
    out = subprocess.run([a.inktex, "recognize", "--json", "--nbest", "5", "--threads", "1", "--jobs", str(a.jobs),
                          "--model", a.network, "--dict", os.path.splitext(a.network)[0] + ".dict", *files],
                         capture_output=True, text=True)
    answers = {}
    for line in out.stdout.splitlines():
        r = json.loads(line)
        answers[r["path"]] = r
    floors = [0.0] + list(a.floor)
    reach = {f: [0, 0, 0] for f in floors}
    whole = 0
    matched = subset = covered = symbols = 0
    for path in files:
        r = answers.get(path)
        strokes, truth = ik.read_ink(path)
        truth_tokens = ik.tokenize_latex(truth or "")
        if r is None or r["status"] != "ok":
            continue
        answer = r["latex"].split(" ")
        whole += any(alt["latex"].split(" ") == truth_tokens for alt in r["alternatives"])
        for f in floors:
            offered = {s["index"]: {c["latex"] for c in s["candidates"] if c["probability"] >= f}
                       for s in r["symbols"]}
            n = choices_needed(answer, truth_tokens, offered)
            for k in range(3):
                reach[f][k] += n is not None and n <= k
        if answer != truth_tokens:
            continue
        seg = data.segmentation(ik.read_segmentation(path), len(strokes))
        groups = data.symbol_groups(seg)
        if not groups:
            continue
        for s in r["symbols"]:
            shown = set(s["strokes"])
            own = own_strokes(s["latex"], shown, groups)
            if own is None:
                continue
            symbols += 1
            matched += shown == own
            subset += bool(shown) and shown <= own
            covered += own <= shown
    total = len(files)
    print(f"{total} validation expressions (unseen truths), {len(answers)} answered:")
    print("| the truth is | candidates counted | expressions | share |\n|---|---|---|---|")
    print(f"| the answer | | {reach[0.0][0]} | {100.0 * reach[0.0][0] / total:.1f} % |")
    for f in floors:
        label = "all" if f == 0.0 else f"p ≥ {f:g}"
        for k in (1, 2):
            print(f"| {k} symbol choice{'s' if k > 1 else ''} away, at most | {label} | {reach[f][k]} | "
                  f"{100.0 * reach[f][k] / total:.1f} % |")
    print(f"| among the 5 whole readings | | {whole} | {100.0 * whole / total:.1f} % |")
    print(f"\nstrokes of {symbols} symbols of the answers that are the truth:")
    print("| highlighted strokes | symbols | share |\n|---|---|---|")
    for label, n in (("exactly the symbol's own", matched), ("only the symbol's own, perhaps not all", subset),
                     ("include all of the symbol's own", covered)):
        print(f"| {label} | {n} | {100.0 * n / max(1, symbols):.1f} % |")


if __name__ == "__main__":
    main()
