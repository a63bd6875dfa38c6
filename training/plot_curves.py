#!/usr/bin/env python3
"""Draws a run's log.csv as a PNG: losses on the left, validation rates on the right.

    /usr/bin/python3 training/plot_curves.py training/runs/crohme-a/log.csv models/training_curves.png
"""

import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def plot(log_path: str, out_path: str) -> None:
    with open(log_path, newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        raise SystemExit(f"{log_path}: no epochs logged yet")
    ep = [int(r["epoch"]) for r in rows]
    fig, (a, b) = plt.subplots(1, 2, figsize=(11, 4))
    a.plot(ep, [float(r["train_loss"]) for r in rows], label="training (label-smoothed, augmented)")
    a.plot(ep, [float(r["val_loss"]) for r in rows], label="validation")
    a.set_xlabel("epoch")
    a.set_ylabel("cross-entropy a token")
    a.legend()
    a.grid(alpha=0.3)
    for key, label in (("val_exact", "exact"), ("val_le1", "≤ 1 token error"), ("val_le2", "≤ 2 token errors"),
                       ("val_unseen_exact", "exact, truths not in training"),
                       ("val_unseen_le2", "≤ 2 errors, truths not in training")):
        pts = [(e, 100 * float(r[key])) for e, r in zip(ep, rows) if r.get(key)]
        if pts:
            b.plot(*zip(*pts), label=label, linestyle="--" if "unseen" in key else "-")
    b.set_xlabel("epoch")
    b.set_ylabel("validation expressions, % (greedy decoding)")
    b.legend()
    b.grid(alpha=0.3)
    hours = float(rows[-1]["hours"])
    fig.suptitle(f"{len(rows)} epochs, {hours:.1f} h of training (held-out writers of train2014)")
    fig.tight_layout()
    fig.savefig(out_path, dpi=90)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    plot(sys.argv[1], sys.argv[2])
