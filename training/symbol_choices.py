"""How often a reader reaches the truth by choosing one or two symbols among the network's other
readings of them, against choosing a whole other reading.

Each symbol of the answer gets its K most probable tokens at its step, teacher-forced along the
answer (what a page shows when the symbol is clicked). The truth is reachable with n choices
when it is as long as the answer and differs from it in n places, each truth token among the K
at its place. Counted on the validation writers' unseen truths, as the network is chosen:

    /usr/bin/python3 training/symbol_choices.py --network models/inktex.pt [--k 5]
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calibration  # noqa: E402
import data  # noqa: E402
from model import START  # noqa: E402
from vocab import Vocabulary  # noqa: E402


def choices_needed(answer, truth, candidates):
    """The number of symbol choices that turn the answer into the truth (0 when it is the
    truth), or None when no choices can: another length, or a truth token not offered."""
    if len(answer) != len(truth):
        return None
    differ = [i for i, (a, t) in enumerate(zip(answer, truth)) if a != t]
    if all(truth[i] in candidates[i] for i in differ):
        return len(differ)
    return None


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--network", required=True, help="an exported network file (its .dict beside it)")
    p.add_argument("--k", type=int, default=5, help="readings offered for each symbol, its own first")
    p.add_argument("--data", default=data.DEFAULT_DATA)
    p.add_argument("--binding", default=None)
    p.add_argument("--cache", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs", "cache"))
    a = p.parse_args(argv)
    torch.set_num_threads(1)
    ik = data.binding(a.binding)
    net = torch.jit.load(a.network).eval()
    vocab = Vocabulary.read(os.path.splitext(a.network)[0] + ".dict")
    counts = {0: 0, 1: 0, 2: 0}
    whole = 0
    files = calibration.validation_files(a.data, a.binding, a.cache)
    for path in files:
        strokes, truth = ik.read_ink(path)
        truth_ids = [vocab.index.get(t) for t in ik.tokenize_latex(truth or "")]
        try:
            x = torch.from_numpy(ik.records_tensor(ik.to_records(strokes)))
        except Exception:  # a diagnostic answer: nothing to choose from
            continue
        with torch.no_grad():
            (seq,), (_, alternatives, _) = net(x)
            answer = seq.tolist()[:seq.tolist().index(0)] if 0 in seq.tolist() else seq.tolist()
            logits = net.logits(x, torch.tensor([x.size(3)]), torch.tensor([[START] + answer]))[0]
        logits[:, START] = float("-inf")
        top = logits.topk(a.k, -1).indices.tolist()
        # The answer's own token first, as the page lists it.
        candidates = [set(row) | {t} for row, t in zip(top, answer)]
        n = choices_needed(answer, truth_ids, candidates)
        if n is not None and n <= 2:
            counts[n] += 1
        rows = [r[:r.index(0)] for r in alternatives.tolist()][:a.k]
        whole += any(r == truth_ids for r in rows)
    total = len(files)
    exact, one, two = counts[0], counts[0] + counts[1], counts[0] + counts[1] + counts[2]
    print(f"{total} validation expressions (unseen truths), {a.k} readings a symbol:")
    print(f"| the truth is | expressions | share |\n|---|---|---|")
    for label, n in (("the answer", exact), ("one symbol choice away, at most", one),
                     ("two symbol choices away, at most", two),
                     (f"among the {a.k} whole readings", whole)):
        print(f"| {label} | {n} | {100.0 * n / total:.1f} % |")


if __name__ == "__main__":
    main()
