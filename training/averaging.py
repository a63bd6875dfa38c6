#!/usr/bin/env python3
"""Averages the weights of a run's latest epochs (training/runs/<run>/epochs/) into one
checkpoint, and optionally scores it on the validation split beside best.pt:

    /usr/bin/python3 training/averaging.py --run crohme-a --last 5 --validate

Late in a run the epochs' weights scatter around a common point; their mean usually decodes
better than any one of them. Batch-norm statistics are averaged like the weights, which holds
for epochs this close together. `--also FILE` adds further checkpoints of the same architecture
to the mean, such as the final weights of the cycles a run descends from (`--init-weights`):
weights fine-tuned from one point stay close enough to it to average; the symbol head, which
only trains, is averaged over the members that have one. Writes training/runs/<run>/averaged.pt; ship it with
`ship.py --checkpoint` only when the validation split says it is better.
"""

import argparse
import os
import sys
from typing import Dict, List

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import data  # noqa: E402
import train  # noqa: E402
from model import TRAINING_HEADS  # noqa: E402
from vocab import Vocabulary  # noqa: E402


def average_states(states: List[Dict[str, torch.Tensor]]) -> Dict[str, torch.Tensor]:
    """The mean of each floating-point tensor; counters (integer buffers) from the last state.
    A training-only head (the symbol head) is averaged over the states that have it, so weights
    from before it existed can join."""
    if not states:
        raise ValueError("nothing to average")
    for s in states:
        if set(s) - set(states[-1]) or any(s[k].shape != v.shape for k, v in states[-1].items() if k in s):
            raise ValueError("the states are of different architectures")
    out = {}
    for name, last in states[-1].items():
        if last.is_floating_point():
            having = [s[name] for s in states if name in s]
            if len(having) < len(states) and not name.startswith(TRAINING_HEADS):
                raise ValueError(f"{name} is missing from some of the states")
            acc = torch.zeros_like(last, dtype=torch.float64)
            for t in having:
                acc += t.to(torch.float64)
            # A half-precision resume file among the states does not make the mean half.
            out[name] = (acc / len(having)).to(torch.float32 if last.dtype == torch.float16 else last.dtype)
        else:
            out[name] = last.clone()
    return out


def epoch_files(run_dir: str, last: int) -> List[str]:
    if last == 0:
        return []
    folder = os.path.join(run_dir, "epochs")
    names = sorted(f for f in os.listdir(folder) if f.startswith("epoch-") and f.endswith(".pt"))
    if len(names) < last:
        raise SystemExit(f"{folder} holds {len(names)} epochs, fewer than --last {last}")
    return [os.path.join(folder, n) for n in names[-last:]]


def validate(weights: Dict, args) -> Dict[str, float]:
    data.binding(args.binding)
    items = data.load_set(args.data, "train2014", os.path.join(args.runs_dir, "cache"), 1, args.binding)
    vocab = Vocabulary.read(os.path.join(args.runs_dir, args.run, "vocab.dict"))
    train_items, val_items = data.split(items)
    val_items, val_targets = train.validation_set(train_items, val_items, vocab, 0, 1)
    model = train.build_model(weights["config"])
    model.load_state_dict(weights["model"])
    return train.evaluate(model, val_items, val_targets, vocab, args, 0, 1)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--run", required=True)
    p.add_argument("--runs-dir", default=os.path.join(HERE, "runs"))
    p.add_argument("--data", default=data.DEFAULT_DATA)
    p.add_argument("--binding", default=None)
    p.add_argument("--last", type=int, default=5,
                   help="how many of the latest epochs to average (0: only the --also files)")
    p.add_argument("--also", action="append", default=[], metavar="FILE",
                   help="a further checkpoint to average in (repeatable; same architecture)")
    p.add_argument("--out", default=None, help="default: training/runs/<run>/averaged.pt")
    p.add_argument("--validate", action="store_true", help="score the average and best.pt on validation")
    p.add_argument("--val-steps", type=int, default=160)
    p.add_argument("--threads", type=int, default=2)
    a = p.parse_args(argv)
    torch.set_num_threads(a.threads)
    run_dir = os.path.join(a.runs_dir, a.run)
    files = epoch_files(run_dir, a.last)
    # The epochs come last, so the newest state is the latest epoch, or with --last 0 (a fresh
    # checkout has no epochs folder) the last --also file.
    snaps = [torch.load(f, map_location="cpu") for f in a.also + files]
    try:
        mean = average_states([s["model"] for s in snaps])
    except ValueError as e:
        raise SystemExit(f"{', '.join(a.also + files) or 'no checkpoints'}: {e}")
    newest = snaps[-1]
    averaged = dict(newest, model=mean, averaged_epochs=[s["epoch"] for s in snaps])
    averaged.pop("metrics", None)
    out = a.out or os.path.join(run_dir, "averaged.pt")
    if a.validate:
        averaged["metrics"] = validate(averaged, a)
        print(f"epochs {averaged['averaged_epochs']} averaged: {averaged['metrics']}")
        best_file = os.path.join(run_dir, "best.pt")
        if os.path.exists(best_file):
            best = torch.load(best_file, map_location="cpu")
            print(f"best.pt (epoch {best['epoch']}): {validate(best, a)}")
        else:
            # A run started from other weights writes best.pt only once it beats their record.
            print(f"no best.pt: no epoch of {a.run} beat {newest.get('best')}")
    train.save_atomic(averaged, out)
    print(f"{out}: epochs {averaged['averaged_epochs']}")


if __name__ == "__main__":
    main()
