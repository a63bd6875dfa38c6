#!/usr/bin/env python3
"""Ships a run's current state into the repository, in one command:

    /usr/bin/python3 training/ship.py --run crohme-a

- models/inktex.pt and models/inktex.dict: the best validation checkpoint (best.pt, or the
  file --checkpoint names, such as averaging.py's averaged.pt), exported to TorchScript
  (training/export.py) and checked against the network contract, with its identity: --name
  (default: the run's name), --trained (default: today) and --test2014 once measured, or set
  later with training/stamp.py;
- models/training_log.csv and models/training_curves.png: the run's log and its curves;
- training/checkpoints/<run>.pt: the latest weights (with --carry-shipped the shipped ones)
  with the latest position in the schedule (no optimiser moments), from which the next
  session goes on with
  `training/train.py --run <run> --init-weights training/checkpoints/<run>.pt` when the run
  folder (git-ignored) is gone.

With --carry-only it writes that checkpoint alone, and the run's log beside it as
training/checkpoints/<run>.log.csv, leaving models/ as it is: a run that spans sessions goes
on from them (`--init-weights` and `--init-log`) before it has anything to ship.

It writes files only; committing them is left to the caller.
"""

import argparse
import os
import shutil
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import export  # noqa: E402
import plot_curves  # noqa: E402


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--run", required=True)
    p.add_argument("--runs-dir", default=os.path.join(HERE, "runs"))
    p.add_argument("--models", default=os.path.join(REPO, "models"))
    p.add_argument("--checkpoints", default=os.path.join(HERE, "checkpoints"))
    p.add_argument("--binding", default=None)
    p.add_argument("--data", default=None, help="CROHME folder whose training truths bound the answers' "
                   "length and repeats (default: $INKTEX_CROHME_DIR or beside the clone)")
    p.add_argument("--checkpoint", default=None, help="weights to ship (default: the run's best.pt)")
    p.add_argument("--no-rerank", action="store_true", help="serve without right-to-left rescoring")
    p.add_argument("--carry-shipped", action="store_true", help="the checkpoint carried to the next session "
                   "holds the shipped weights (such as a mean of the last epochs), not the latest epoch's")
    p.add_argument("--carry-only", action="store_true", help="write only the checkpoint the next session "
                   "goes on from and the run's log beside it; ship nothing")
    export.add_identity_options(p)
    a = p.parse_args(argv)
    if a.carry_only and (a.checkpoint or a.carry_shipped):
        p.error("--carry-only carries the latest weights and ships nothing")
    torch.set_num_threads(2)
    run = os.path.join(a.runs_dir, a.run)
    if a.carry_only:
        last = carry(run, a.checkpoints, a.run, None)
        shutil.copyfile(os.path.join(run, "log.csv"), os.path.join(a.checkpoints, f"{a.run}.log.csv"))
        print(f"{a.checkpoints}/{a.run}.pt: the latest weights, at epoch {last['epoch']} "
              f"step {last['step_in_epoch']}")
        return
    identity = export.identity_of(p, argparse.Namespace(**dict(vars(a), name=a.name or a.run)))
    os.makedirs(a.models, exist_ok=True)
    sample = os.path.join(REPO, "tests", "data", "crohme", "504_em_46.inkml")
    shipped = a.checkpoint or os.path.join(run, "best.pt")
    longest, limits = export.answer_bounds(a.data, a.binding)
    export.export(shipped, os.path.join(run, "vocab.dict"),
                  os.path.join(a.models, "inktex.pt"), max_steps=longest, check_ink=sample,
                  binding_path=a.binding, rerank=not a.no_rerank, identity=identity, repeat_limits=limits)
    shutil.copyfile(os.path.join(run, "log.csv"), os.path.join(a.models, "training_log.csv"))
    plot_curves.plot(os.path.join(run, "log.csv"), os.path.join(a.models, "training_curves.png"))
    sent = torch.load(shipped, map_location="cpu")
    last = carry(run, a.checkpoints, a.run, sent["model"] if a.carry_shipped else None)
    epochs = sent.get("averaged_epochs", [sent["epoch"]])
    print(f"models/inktex.pt from {shipped}, epochs {epochs}: {sent.get('metrics', sent.get('best'))}")
    print(f"{a.checkpoints}/{a.run}.pt: {'the shipped' if a.carry_shipped else 'the latest'} weights, "
          f"at epoch {last['epoch']} step {last['step_in_epoch']}")


def carry(run: str, checkpoints: str, name: str, weights=None) -> dict:
    """Writes <checkpoints>/<name>.pt: the latest position in the schedule without the
    optimiser's moments, with the latest weights or `weights` in half precision. Returns
    last.pt."""
    last = torch.load(os.path.join(run, "last.pt"), map_location="cpu")
    os.makedirs(checkpoints, exist_ok=True)
    keep = {k: last[k] for k in ("model", "config", "epoch", "global_step", "best", "hours", "args")}
    if weights is not None:
        keep["model"] = weights
    # Half precision halves the file (16 MB for 8 M parameters) for nothing measurable: rounded
    # so, the weights of crohme-s's epoch 79 gave the same 255 exact answers of the 415 unseen
    # validation truths. Loading casts them back to the network's single precision.
    keep["model"] = {k: v.half() if v.is_floating_point() else v for k, v in keep["model"].items()}
    # An epoch cut short restarts from its beginning: the weights-only file has no data order.
    torch.save(keep, os.path.join(checkpoints, f"{name}.pt"))
    return last


if __name__ == "__main__":
    main()
