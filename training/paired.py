"""Two networks on the same expressions, paired: from the --errors files `inktex eval` wrote for
each over the same inputs, how many each got exactly, how many only one of them got, and the
exact McNemar test of those discordant pairs. On 415 expressions a raw difference of a few
answers is noise; the discordant pairs say whether it is.

    inktex eval --model A.pt --dict A.dict --errors a.tsv FILES...
    inktex eval --model B.pt --dict B.dict --errors b.tsv FILES...
    /usr/bin/python3 training/paired.py a.tsv b.tsv --scored 415
"""

import argparse
import csv
import math
import sys
from typing import Set


def wrong_paths(errors_tsv: str) -> Set[str]:
    with open(errors_tsv, encoding="utf-8", newline="") as f:
        return {row["path"] for row in csv.DictReader(f, delimiter="\t")}


def mcnemar_p(only_a: int, only_b: int) -> float:
    """Two-sided exact p of so uneven a split of the discordant pairs, were both networks as good."""
    n = only_a + only_b
    if n == 0:
        return 1.0
    k = min(only_a, only_b)
    tail = sum(math.comb(n, i) for i in range(k + 1)) / 2.0 ** n
    return min(1.0, 2.0 * tail)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("a", help="errors file of network A")
    p.add_argument("b", help="errors file of network B")
    p.add_argument("--scored", type=int, required=True, help="expressions scored in each run (the same ones)")
    a = p.parse_args(argv)
    wa, wb = wrong_paths(a.a), wrong_paths(a.b)
    if max(len(wa), len(wb)) > a.scored:
        print(f"more errors than the {a.scored} expressions scored", file=sys.stderr)
        return 2
    only_a, only_b = len(wb - wa), len(wa - wb)  # right in one, wrong in the other
    print(f"A {a.scored - len(wa)} exact, B {a.scored - len(wb)} of {a.scored}; "
          f"only A right {only_a}, only B right {only_b}; McNemar p {mcnemar_p(only_a, only_b):.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
