#!/usr/bin/env python3
"""What an `inktex eval` run got wrong, in the tables the model card reports: exact answers by
the truth's length in tokens, and the most frequent token confusions (substitutions, and tokens
the answer misses or adds) over the answers at most --within edits from their truth.

    build/default/tools/inktex eval --errors errors.tsv "$INKTEX_CROHME_DIR/test2014"
    /usr/bin/python3 training/eval_report.py --set "$INKTEX_CROHME_DIR/test2014" errors.tsv

--set is the folder eval ran on (its manifest.tsv gives every file's truth); the errors file
holds path, status, milliseconds, truth and answer, both normalised, a line each.
"""

import argparse
import collections
import os
import sys
from typing import Dict, List, Sequence, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import data  # noqa: E402

LENGTHS = [(0, 4), (5, 9), (10, 14), (15, 19), (20, 24), (25, 29), (30, None)]


def alignment(truth: Sequence[str], answer: Sequence[str]) -> List[Tuple[str, str]]:
    """One cheapest edit script from truth to answer as (truth token, answer token) pairs of
    its edits: a substitution names both, a missed token has "" for the answer's, an added
    one "" for the truth's. Matches are left out."""
    n, m = len(truth), len(answer)
    cost = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        cost[i][0] = i
    for j in range(m + 1):
        cost[0][j] = j
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            cost[i][j] = min(cost[i - 1][j] + 1, cost[i][j - 1] + 1,
                             cost[i - 1][j - 1] + (truth[i - 1] != answer[j - 1]))
    edits = []
    i, j = n, m
    while i > 0 or j > 0:
        if i > 0 and j > 0 and cost[i][j] == cost[i - 1][j - 1] + (truth[i - 1] != answer[j - 1]):
            if truth[i - 1] != answer[j - 1]:
                edits.append((truth[i - 1], answer[j - 1]))
            i, j = i - 1, j - 1
        elif i > 0 and cost[i][j] == cost[i - 1][j] + 1:
            edits.append((truth[i - 1], ""))
            i -= 1
        else:
            edits.append(("", answer[j - 1]))
            j -= 1
    return edits[::-1]


def report(truths: Dict[str, List[str]], wrong: Dict[str, Tuple[List[str], List[str]]],
           within: int, top: int) -> str:
    out = ["| tokens | exact |", "|---|---|"]
    for lo, hi in LENGTHS:
        names = [f for f, t in truths.items() if len(t) >= lo and (hi is None or len(t) <= hi)]
        exact = sum(f not in wrong for f in names)
        label = f"{lo}–{hi}" if hi is not None else f"{lo}+"
        out.append(f"| {label} | {100 * exact / max(1, len(names)):.0f} % of {len(names)} |")
    confusions = collections.Counter()
    for truth, answer in wrong.values():
        edits = alignment(truth, answer)
        if len(edits) <= within:
            confusions.update(edits)
    out += ["", f"| truth | answer | times (answers within {within} edits) |", "|---|---|---|"]
    for (t, a), k in confusions.most_common(top):
        out.append(f"| {t or '(added)'} | {a or '(missed)'} | {k} |")
    return "\n".join(out)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("errors", help="the TSV that inktex eval --errors wrote")
    p.add_argument("--set", required=True, help="the folder eval ran on, with its manifest.tsv")
    p.add_argument("--within", type=int, default=3, help="confusions count over answers this close")
    p.add_argument("--top", type=int, default=15)
    p.add_argument("--binding", default=None)
    a = p.parse_args(argv)
    ik = data.binding(a.binding)
    truths = {os.path.normpath(os.path.join(a.set, rel)): ik.normalize_latex(t).split()
              for rel, t in data.read_manifest(a.set)}
    wrong = {}
    with open(a.errors, encoding="utf-8") as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 5 and os.path.normpath(cols[0]) in truths:
                wrong[os.path.normpath(cols[0])] = (cols[3].split(), cols[4].split())
    print(f"{len(truths)} expressions, {len(truths) - len(wrong)} exact")
    print(report(truths, wrong, a.within, a.top))


if __name__ == "__main__":
    main()
