#!/usr/bin/env python3
"""Trains the recognition network on CROHME train2014 with data-parallel CPU processes.

    OMP_WAIT_POLICY=PASSIVE LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 \
        /usr/bin/python3 training/train.py --run crohme-a

Everything lands in training/runs/<run>/: last.pt (full state, written at every epoch end and
every --checkpoint-minutes), best.pt (weights of the best validation epoch), epochs/ (weights of
the latest --keep-epochs epochs), log.csv (one line an epoch), vocab.dict. Running the same
command again resumes exactly where last.pt stopped; --init-weights starts from a weights-only
file (training/checkpoints/*.pt) when last.pt is gone.
A run records its process id in pid; stop it by its process group (kill -- -PID) when it was
started under setsid, or the data-parallel processes go on without their parent.
"""

import argparse
import contextlib
import csv
import datetime
import math
import os
import shutil
import sys
import time
from typing import Dict, List, Optional, Tuple

import numpy as np
import torch
import torch.distributed as dist
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import compose  # noqa: E402
import data  # noqa: E402
import typeset  # noqa: E402
from model import (STRUCTURE_DEPTHS, Recognizer, count_parameters, grow, reduced_size,  # noqa: E402
                   reversed_targets)
from vocab import Vocabulary  # noqa: E402

LOG_FIELDS = ["epoch", "step", "time", "hours", "lr", "train_loss", "train_symbol_loss", "train_r2l_loss",
              "train_structure_loss",
              "train_samples_per_s",
              "val_loss", "val_exact", "val_le1", "val_le2", "val_count",
              "val_unseen_exact", "val_unseen_le1", "val_unseen_le2", "val_unseen_count"]


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--run", required=True, help="name of the run folder under --runs-dir")
    p.add_argument("--data", default=data.DEFAULT_DATA, help="CROHME folder (holds train2014)")
    p.add_argument("--runs-dir", default=os.path.join(HERE, "runs"))
    p.add_argument("--binding", default=None, help="folder of the inktex_py module")
    p.add_argument("--procs", type=int, default=6, help="data-parallel processes")
    p.add_argument("--threads", type=int, default=2, help="threads per process")
    p.add_argument("--loader-workers", type=int, default=1, help="feature workers per process")
    p.add_argument("--epochs", type=int, default=200, help="length of the learning-rate schedule")
    p.add_argument("--cycle-start", type=int, default=0, help="epoch the cosine schedule starts from: a cycle "
                   "from earlier weights gets the whole cosine over epochs cycle-start..epochs, not its tail")
    p.add_argument("--stop-after", type=float, default=0, help="stop after this many epochs of this "
                   "invocation (0: run to --epochs)")
    p.add_argument("--lr", type=float, default=8e-4)
    p.add_argument("--warmup", type=int, default=800, help="warm-up steps (from a fresh optimiser)")
    p.add_argument("--weight-decay", type=float, default=0.02)
    p.add_argument("--label-smoothing", type=float, default=0.1)
    p.add_argument("--max-columns", type=int, default=5000, help="batch size × widest image, per process")
    p.add_argument("--max-batch", type=int, default=24)
    p.add_argument("--accumulate", type=int, default=1, help="batches a process adds up before an optimiser "
                   "step (keeps the global batch when there are fewer processes)")
    p.add_argument("--symbol-loss", type=float, default=0.0, help="weight of the symbol head's loss "
                   "(which symbols lie over each encoder column, from the trace groups); 0: no head")
    p.add_argument("--structure-loss", type=float, default=0.0, help="weight of the structure head's "
                   "loss (each target token's nesting depth and what encloses it, from the truth); 0: no head")
    p.add_argument("--r2l-loss", type=float, default=0.0, help="weight of the loss of decoding the "
                   "truth right to left as well (same decoder, END starts, START ends); the served "
                   "network then rescores its finished hypotheses in both directions; 0: left to right only")
    p.add_argument("--pair-prob", type=float, default=0.0, help="share of an epoch's expressions "
                   "drawn in random pairs and written side by side as one, truths joined")
    p.add_argument("--fraction-share", type=float, default=0.0, help="share of the pairs written "
                   "as a fraction, one over the other under a bar, instead of side by side (pairs of "
                   "at most 40 tokens together)")
    p.add_argument("--script-share", type=float, default=0.0, help="share of the other pairs written "
                   "as an exponent (a third: an index) of the first, when the first ends in a letter, Greek "
                   "letter, digit or ')' and the second has at most 5 tokens")
    p.add_argument("--input-noise", type=float, default=0.0, help="share of teacher-forced decoder "
                   "input tokens replaced by random tokens")
    p.add_argument("--substitute-prob", type=float, default=0.0, help="share of the augmented samples in "
                   "which one symbol is replaced by another writer's instance of a like symbol, truth "
                   "changed to match")
    p.add_argument("--substitute-count", type=int, default=1, help="above 1: a substituted sample has "
                   "1 to this many symbols replaced, from every class of compose.CLASS_OF (Greek letters, "
                   "operators, relations, functions too)")
    p.add_argument("--symbol-jitter", type=float, default=0.0, help="share of the augmented samples whose "
                   "symbols are each moved, turned and resized, and their spacing stretched")
    p.add_argument("--compose-share", type=float, default=0.0, help="share of an epoch's entries that are "
                   "composed: half sub-expressions cut out of training expressions, half expressions with an "
                   "operand swapped for another writer's sub-expression")
    p.add_argument("--typeset-share", type=float, default=0.0, help="typeset entries added to each "
                   "epoch, this many for each real one: a training truth, one part (script, fraction part, "
                   "radicand) perhaps another truth's, laid out anew with other writers' symbols")
    p.add_argument("--real-epochs", type=int, default=0, help="the schedule's last this many epochs take "
                   "no composed entries (the cosine ends on real ink)")
    p.add_argument("--extra-sets", nargs="*", default=[], help="sets under --data whose every expression "
                   "is trained on too (such as extra2011-2012); validation stays train2014's writers")
    p.add_argument("--all-writers", action="store_true", help="train on the validation writers too: "
                   "the final refit of a recipe chosen on them (their figures then measure seen writers)")
    p.add_argument("--aug-prob", type=float, default=0.7, help="share of training samples augmented")
    p.add_argument("--unit-share", type=float, default=data.UNITS[0], help="share of augmented samples "
                   "drawn in other units")
    p.add_argument("--unit-range", type=float, nargs=2, default=list(data.UNITS[1:]), metavar=("LOW", "HIGH"),
                   help="their scale, log-uniform over this range of the library's resolution")
    p.add_argument("--limit", type=int, default=0, help="use only this many training expressions")
    p.add_argument("--val-limit", type=int, default=0, help="use only this many validation expressions")
    p.add_argument("--val-steps", type=int, default=160, help="greedy decoding steps in validation")
    p.add_argument("--checkpoint-minutes", type=float, default=20.0)
    p.add_argument("--keep-epochs", type=int, default=10, help="weights of this many latest epochs kept "
                   "in epochs/ (for averaging.py); 0 keeps none")
    p.add_argument("--init-weights", default=None, help="weights-only file to start from")
    p.add_argument("--init-log", default=None, help="with --init-weights: the earlier log.csv to go on from")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--d-model", type=int, default=256)
    p.add_argument("--heads", type=int, default=8)
    p.add_argument("--layers", type=int, default=3)
    p.add_argument("--ff", type=int, default=1024)
    p.add_argument("--widths", default="32,64,128,256", help="channels of the stem and the CNN stages")
    p.add_argument("--blocks", type=int, default=2, help="residual blocks a stage")
    p.add_argument("--extra-blocks", type=int, default=0, help="residual blocks added at the end of the "
                   "last stage (a network without them gains them, starting as the identity)")
    p.add_argument("--extra-scale", type=float, default=0.0, help="with --init-weights from a network "
                   "without the extra blocks: start each as a copy of the block before them, its residual "
                   "branch scaled by this (0: the identity)")
    p.add_argument("--dropout", type=float, default=0.1)
    p.add_argument("--drop-path", type=float, default=0.0, help="stochastic depth of the encoder's residual "
                   "blocks: the last block's drop probability, the earlier ones' growing linearly to it")
    p.add_argument("--coverage", action="store_true", help="refine each cross-attention by the attention "
                   "the memory received at earlier steps (a network without it gains it, starting neutral)")
    p.add_argument("--context-layers", type=int, default=0, help="self-attention layers over the encoder "
                   "grid, so that each cell sees the whole expression (a network without them gains them, "
                   "starting neutral)")
    p.add_argument("--mask-padding", action="store_true", help="zero a padded batch's extra columns after "
                   "each convolution, so that training and validation see each map as serving does")
    p.add_argument("--port", type=int, default=29517)
    p.add_argument("--batch-widths", choices=["drawn", "clean"], default="drawn", help="cut and group "
                   "the batches by the widths of the maps as this epoch draws them, or by the clean maps' "
                   "widths (pairs: the sum of both)")
    p.add_argument("--profile-steps", type=int, default=0, help="time this many steps of each process "
                   "(loader wait, forward, backward, wait for the others, gradient exchange) into "
                   "<run>/steps-<rank>.csv, the exchange done by hand so that each part is seen alone")
    p.add_argument("--data-workers", type=int, default=8, help="processes that read the ink once")
    return p.parse_args(argv)


def model_config(args, vocab_size: int) -> Dict:
    return dict(vocab_size=vocab_size, d_model=args.d_model, heads=args.heads, layers=args.layers,
                ff=args.ff, dropout=args.dropout, widths=[int(w) for w in args.widths.split(",")],
                blocks=args.blocks, extra_blocks=args.extra_blocks, symbol_head=args.symbol_loss > 0,
                r2l=args.r2l_loss > 0, structure_head=args.structure_loss > 0,
                coverage=args.coverage, context=args.context_layers, mask_padding=args.mask_padding,
                drop_path=args.drop_path)


def build_model(config: Dict) -> Recognizer:
    return Recognizer(**config)


# ---- data ----------------------------------------------------------------------------------

def prepare(args) -> str:
    """Reads the set once (in parallel), splits it, writes the vocabulary; returns the run dir."""
    run_dir = os.path.join(args.runs_dir, args.run)
    os.makedirs(run_dir, exist_ok=True)
    items = data.load_set(args.data, "train2014", os.path.join(args.runs_dir, "cache"),
                          args.data_workers, args.binding)
    for name in args.extra_sets:
        data.load_set(args.data, name, os.path.join(args.runs_dir, "cache"), args.data_workers, args.binding)
    dict_path = os.path.join(run_dir, "vocab.dict")
    if not os.path.exists(dict_path):
        Vocabulary.build(it["tokens"] for it in items).write(dict_path)
    return run_dir


class BatchSet(torch.utils.data.Dataset):
    """Item k is batch k of an epoch: images made in the loader worker, augmented with a
    generator seeded by (seed, epoch, expression) so that a resumed epoch sees the same data.
    A batch lists entries: one expression, or two to be written side by side, as a fraction or as a script."""

    FRACTION_TOKENS = 40
    SCRIPT_TOKENS = 5  # an exponent or index longer than this is rare in the truths
    RECOMBINE = 0  # an entry (i, j, RECOMBINE): item i with an operand swapped for piece j
    TYPESET = 1  # an entry (i, j, TYPESET): item i's truth, a part perhaps item j's, typeset anew
    TYPESET_TOKENS = 60

    def __init__(self, items, targets, batches, epoch, seed, aug_prob, binding_path, clean=False,
                 vocab_size=0, stages=0, bank=None, substitute_prob=0.0, index=None, entries=None,
                 fraction_share=0.0, script_share=0.0, units=data.UNITS, substitute_count=1,
                 symbol_jitter=0.0, typeset_bank=None):
        self.items, self.targets, self.batches = items, targets, batches
        self.units = tuple(units)  # data.augment's share and range of other units
        self.entries = entries if entries is not None else [(i,) for i in range(len(items))]
        self.epoch, self.seed, self.aug_prob, self.binding_path, self.clean = epoch, seed, aug_prob, binding_path, clean
        # With vocab_size, batches also carry the symbol targets (items need "stroke_ids").
        self.vocab_size, self.stages = vocab_size, stages
        # With a bank, that share of the augmented samples has one symbol substituted.
        self.bank, self.substitute_prob, self.index = bank, substitute_prob, index
        # That share of the pairs (index needed) becomes \frac { first } { second }.
        self.fraction_share = fraction_share
        # That share of the rest (when the first can take one and the second is short) becomes
        # first ^ { second }, a third of them first _ { second }.
        self.script_share = script_share
        self.substitute_count, self.symbol_jitter = substitute_count, symbol_jitter
        # Every symbol's instances for typesetting (typeset.expression), and their em.
        self.typeset_bank = typeset_bank
        self.em = typeset.bank_em(typeset_bank) if typeset_bank else None

    def __len__(self):
        return len(self.batches)

    def expression(self, entry, rng):
        """(item, target) of an entry: the expression itself, or the pair side by side or as a
        fraction. No draw for the choice without fractions, so such runs keep their samples."""
        if len(entry) == 1:
            return self.items[entry[0]], self.targets[entry[0]]
        if len(entry) == 3 and entry[2] == self.TYPESET:
            item = self.typeset(self.items[entry[0]]["tokens"], self.items[entry[1]]["tokens"], rng)
            if item is None:
                return self.items[entry[0]], self.targets[entry[0]]
            return item, [self.index[t] for t in item["tokens"]]
        if len(entry) == 3:
            item = compose.recombine(self.items[entry[0]], self.items[entry[1]], rng)
            if item is None:
                return self.items[entry[0]], self.targets[entry[0]]
            item["stroke_ids"] = stroke_ids(item["stroke_tokens"], self.index)
            return item, [self.index[t] for t in item["tokens"]]
        first, second = (self.items[i] for i in entry)
        ids = [first.get("stroke_ids"), second.get("stroke_ids")]
        ta, tb = self.targets[entry[0]], self.targets[entry[1]]
        if (self.fraction_share > 0 and len(ta) + len(tb) <= self.FRACTION_TOKENS
                and rng.random() < self.fraction_share):
            item = data.stack_fraction(first, second, rng)
            bar = self.index.get("-")
            item["stroke_ids"] = None if None in ids else ids[0] + [bar] + ids[1]
            frac, open_, close = (self.index[t] for t in ("\\frac", "{", "}"))
            return item, [frac, open_] + ta + [close, open_] + tb + [close]
        if (self.script_share > 0 and len(tb) <= self.SCRIPT_TOKENS and data.takes_script(first["tokens"])
                and rng.random() < self.script_share):
            below = bool(rng.random() < 1 / 3)
            item = data.attach_script(first, second, rng, below)
            mark, open_, close = (self.index[t] for t in ("_" if below else "^", "{", "}"))
            target = ta + [mark, open_] + tb + [close]
        else:
            item = data.concatenate(first, second, rng)
            target = ta + tb
        item["stroke_ids"] = None if None in ids else ids[0] + ids[1]
        return item, target

    def typeset(self, base, donor, rng) -> Optional[Dict]:
        """The base truth, a part perhaps the donor's, typeset; None when that truth cannot be
        (a token outside the vocabulary or without ink, too long)."""
        tokens = typeset.recombined(base, donor, rng)
        if (tokens is None or len(tokens) > self.TYPESET_TOKENS or self.em is None
                or any(t not in self.index for t in tokens)):
            return None
        item = typeset.expression(tokens, self.typeset_bank, self.em, rng)
        if item is not None:
            item["stroke_ids"] = stroke_ids(item["stroke_tokens"], self.index)
        return item

    def sample(self, e: int, symbols: bool):
        """(image, target, stroke ids, stroke spans) of entry e, drawn with its own generator:
        the same for one (seed, epoch, entry) wherever and however often it is drawn."""
        # A map wider than the library's limit comes back cut to its first columns, no longer
        # matching its truth.
        cut = lambda im: im is not None and im.shape[1] == data.binding().CROP_COLUMNS
        entry = self.entries[e]
        rng = np.random.default_rng([self.seed, self.epoch, *entry])
        item, clean_target = self.expression(entry, rng)
        img, target, ids, spans = None, clean_target, item.get("stroke_ids"), None
        if not self.clean:
            if rng.random() < self.aug_prob:
                drawn = item
                if self.bank and rng.random() < self.substitute_prob:
                    if self.substitute_count > 1:
                        count = int(rng.integers(1, self.substitute_count + 1))
                        drawn = compose.substitute_many(item, rng, self.bank, count)
                    else:
                        drawn = data.substitute_item(item, rng, self.bank)
                    target = [self.index[t] for t in drawn["tokens"]]
                    ids = stroke_ids(drawn["stroke_tokens"], self.index)
                if self.symbol_jitter > 0 and rng.random() < self.symbol_jitter:
                    drawn = dict(drawn, strokes=compose.jitter_symbols(drawn, rng))
                img, spans = data.sample_image_spans(drawn, rng, symbols, self.units)
                if cut(img):
                    img = None  # train on the clean ink instead
        if img is None:
            img, spans = data.sample_image_spans(item, None, symbols)
            target, ids = clean_target, item.get("stroke_ids")
            if len(entry) > 1 and (img is None or cut(img)):
                item = self.items[entry[0]]  # a pair too wide even clean: its first alone
                img, spans = data.sample_image_spans(item, None, symbols)
                target, ids = self.targets[entry[0]], item.get("stroke_ids")
        return img, target, ids, spans

    def __getitem__(self, k):
        data.binding(self.binding_path)
        symbols = bool(self.vocab_size)
        images, targets, rows = [], [], []
        for e in self.batches[k]:
            img, target, ids, spans = self.sample(e, symbols)
            images.append(img)
            targets.append(target)
            if symbols:
                rows.append(None if ids is None else data.symbol_targets(
                    spans, ids, reduced_size(img.shape[1], self.stages), self.stages))
        if not symbols:
            return data.collate(images, targets)
        return data.collate(images, targets, rows, self.vocab_size, self.stages)


def composed_items(items: List[Dict]) -> Tuple[List[Dict], List[int]]:
    """The checked sub-expressions of the items whose clean map the network takes whole, and
    the indices of the items that have operands a recombination can swap."""
    pieces = []
    for it in items:
        for piece in compose.decompose(it):
            img = data.sample_image(piece, None)
            if img is not None and img.shape[1] <= data.binding().MAX_IMAGE_COLUMNS:
                piece["width"] = img.shape[1]
                pieces.append(piece)
    recombinable = [k for k, it in enumerate(items) if len(compose.operands(it)) >= 2]
    return pieces, recombinable


def composed_entries(items: List[Dict], real: int, recombinable: List[int], share: float, count: int,
                     rng: np.random.Generator) -> List[Tuple[int, ...]]:
    """Composed entries to add to an epoch's `count` real ones, so that they are `share` of it:
    half pieces alone (items from `real` on), half recombinations of an expression with a piece
    by another writer."""
    n = int(round(count * share / max(1e-9, 1.0 - share)))
    pieces = len(items) - real
    out: List[Tuple[int, ...]] = [(real + int(j),) for j in rng.integers(0, pieces, n - n // 2)]
    for i in rng.choice(recombinable, n // 2) if recombinable else []:
        j = real + int(rng.integers(pieces))
        if items[j]["writer"] == items[int(i)]["writer"]:
            j = real + int(rng.integers(pieces))  # most often another writer's then
        out.append((int(i), j, BatchSet.RECOMBINE))
    return out


def typeset_entries(count: int, share: float, real: int, rng: np.random.Generator) -> List[Tuple[int, ...]]:
    """`share` typeset entries for each of an epoch's `count` real ones: each the truth of one
    of the `real` items, a part perhaps another's (BatchSet.TYPESET)."""
    n = int(round(count * share))
    pairs = rng.integers(0, real, (n, 2))
    return [(int(i), int(j), BatchSet.TYPESET) for i, j in pairs]


def drawn_widths(probe: "BatchSet", count: int, rank: int, world: int) -> List[int]:
    """The width of every entry's map as this epoch draws it (augmentation and pairs move it far
    from the clean width: up to 3.7 times a batch's column budget), each process drawing a
    share. Batches cut by these widths keep to their budget and cost what the sort says."""
    mine = {e: probe.sample(e, False)[0].shape[1] for e in range(rank, count, world)}
    if world > 1:
        shares = [None] * world
        dist.all_gather_object(shares, mine)
        for share in shares:
            mine.update(share)
    return [mine[e] for e in range(count)]


def stroke_ids(stroke_tokens, index) -> Optional[List[Optional[int]]]:
    """Vocabulary indices of the strokes' symbol tokens; None when no stroke has one."""
    ids = [index.get(t) if t else None for t in stroke_tokens or []]
    return ids if any(i is not None for i in ids) else None


class TeacherForced(torch.nn.Module):
    """The training view of the network: forward is the teacher-forced logits (the network's
    own forward is the beam search of serving)."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, x, widths, tokens, tokens_r=None):
        return self.model.training_logits(x, widths, tokens, tokens_r)


def noisy_inputs(inp: torch.Tensor, tgt: torch.Tensor, p: float, vocab_size: int) -> torch.Tensor:
    """Teacher-forced inputs with each truth token (not the first input, not padding) replaced
    by a random token with probability p: the decoder cannot lean on the previous tokens alone
    and must read the ink. Draws from torch's generator, which checkpoints carry."""
    shifted = torch.zeros_like(tgt, dtype=torch.bool)
    shifted[:, 1:] = tgt[:, 1:] != -100  # input k + 1 is target k; the last target has no input
    hit = shifted & (torch.rand(inp.shape) < p)
    return torch.where(hit, torch.randint(2, vocab_size, inp.shape), inp)


def token_loss(logits: torch.Tensor, targets: torch.Tensor, smoothing: float) -> torch.Tensor:
    return F.cross_entropy(logits.reshape(-1, logits.size(-1)), targets.reshape(-1), ignore_index=-100,
                           label_smoothing=smoothing)


def symbol_loss(logits: torch.Tensor, targets: torch.Tensor, weight: torch.Tensor) -> torch.Tensor:
    """Binary cross-entropy of every token at every column, summed over the tokens and averaged
    over the columns that count (not padding, from a sample with a segmentation)."""
    bce = F.binary_cross_entropy_with_logits(logits, targets, reduction="none").sum(-1)
    return (bce * weight).sum() / weight.sum().clamp(min=1.0)


def structure_targets(tgt: torch.Tensor, names: List[str]) -> Tuple[torch.Tensor, torch.Tensor]:
    """Depth and relation classes [B, T] of each target (data.structure_of), -100 on padding;
    `names` spells each index (END and START included)."""
    depth = torch.full(tgt.shape, -100, dtype=torch.long)
    relation = torch.full(tgt.shape, -100, dtype=torch.long)
    for b, row in enumerate(tgt.tolist()):
        n = row.index(-100) if -100 in row else len(row)
        for k, (d, r) in enumerate(data.structure_of([names[i] for i in row[:n]])):
            depth[b, k], relation[b, k] = d, r
    return depth, relation


def structure_loss(logits: torch.Tensor, depth: torch.Tensor, relation: torch.Tensor) -> torch.Tensor:
    d = STRUCTURE_DEPTHS
    return (F.cross_entropy(logits[..., :d].reshape(-1, d), depth.reshape(-1), ignore_index=-100) +
            F.cross_entropy(logits[..., d:].reshape(-1, logits.size(-1) - d), relation.reshape(-1),
                            ignore_index=-100))


def worker_init(_):
    torch.set_num_threads(1)


def loader(dataset, workers):
    return torch.utils.data.DataLoader(dataset, batch_size=None, shuffle=False, num_workers=workers,
                                       worker_init_fn=worker_init, prefetch_factor=4 if workers else 2,
                                       persistent_workers=False)


# ---- schedule, evaluation, checkpoints -----------------------------------------------------

def schedule_progress(args, epoch: float) -> float:
    return max(0.0, (epoch - args.cycle_start) / max(1, args.epochs - args.cycle_start))


def learning_rate(args, global_step: int, warm_start: int, progress: float) -> float:
    warm = min(1.0, (global_step - warm_start + 1) / max(1, args.warmup))
    cosine = 0.5 * (1.0 + math.cos(math.pi * min(1.0, progress)))
    return args.lr * warm * (0.02 + 0.98 * cosine)


def evaluate(model, val_items, val_targets, vocab, args, rank, world) -> Dict[str, float]:
    """Greedy decoding over this process's share of the validation split; summed over all.

    The val_unseen_* rates count only expressions whose truth never occurs in the training
    split: half the validation truths do (the writers copied the same formula sheets), and the
    network recalls those far better than anything new, as on the test set."""
    model.eval()
    mine = list(range(rank, len(val_items), world))
    mine.sort(key=lambda i: val_items[i]["width"])
    counts = [0] * 8  # n, exact, le1, le2, then the same over unseen truths
    loss_sum = 0.0
    tok_count = 0
    with torch.no_grad():
        for start in range(0, len(mine), 16):
            idx = mine[start:start + 16]
            x, widths, inp, tgt = data.collate([val_items[i]["image"] for i in idx], [val_targets[i] for i in idx])
            logits = model.logits(x, widths, inp)
            loss_sum += float(F.cross_entropy(logits.reshape(-1, logits.size(-1)), tgt.reshape(-1),
                                              ignore_index=-100, reduction="sum"))
            tok_count += int((tgt != -100).sum())
            out = model.greedy(x, widths, args.val_steps)
            for row, i in zip(out.tolist(), idx):
                d = data.edit_distance(vocab.decode(row), val_items[i]["tokens"])
                hits = (1, d == 0, d <= 1, d <= 2)
                for j, h in enumerate(hits):
                    counts[j] += h
                    if val_items[i]["unseen"]:
                        counts[4 + j] += h
    t = torch.tensor(counts + [loss_sum, tok_count], dtype=torch.float64)
    if world > 1:
        dist.all_reduce(t)
    model.train()
    n, un = max(1.0, float(t[0])), max(1.0, float(t[4]))
    return dict(val_count=int(t[0]), val_exact=float(t[1]) / n, val_le1=float(t[2]) / n,
                val_le2=float(t[3]) / n, val_loss=float(t[8]) / max(1.0, float(t[9])),
                val_unseen_count=int(t[4]), val_unseen_exact=float(t[5]) / un,
                val_unseen_le1=float(t[6]) / un, val_unseen_le2=float(t[7]) / un)


def validation_set(train_items, val_items, vocab, rank: int, world: int):
    """The validation expressions that give an image, each with its width and whether its
    truth is unseen in training; a process holds only the images of its own share (every
    world-th). Returns the items and their target indices."""
    seen = {tuple(it["tokens"]) for it in train_items}
    kept = []
    for it in val_items:
        img = data.sample_image(it, None)
        if img is None:
            continue
        it["width"] = img.shape[1]
        it["image"] = img if len(kept) % world == rank else None
        it["unseen"] = tuple(it["tokens"]) not in seen
        kept.append(it)
    targets = [[vocab.index[t] for t in it["tokens"] if t in vocab.index] for it in kept]
    return kept, targets


def selection_key(metrics: Optional[Dict]) -> Tuple[float, float, float]:
    """Best checkpoint: most exact on unseen truths, then on all, then at most one error.
    Records from before the unseen rates existed rank below any that has them."""
    if metrics is None:
        return (-1.0, -1.0, -1.0)
    return (metrics.get("val_unseen_exact", -1.0), metrics["val_exact"], metrics["val_le1"])


def upgrade_log(log_path: str) -> None:
    """A log written before columns were added gets the current header; old rows keep blanks."""
    with open(log_path, newline="") as f:
        rows = list(csv.reader(f))
    if not rows or rows[0] == LOG_FIELDS:
        return
    old = [dict(zip(rows[0], r)) for r in rows[1:]]
    tmp = log_path + ".tmp"
    with open(tmp, "w", newline="") as f:
        w = csv.DictWriter(f, LOG_FIELDS, restval="")
        w.writeheader()
        w.writerows({k: v for k, v in r.items() if k in LOG_FIELDS} for r in old)
    os.replace(tmp, log_path)


def keep_epoch_weights(weights: Dict, folder: str, keep: int) -> None:
    """epochs/epoch-NNNN.pt for the latest `keep` epochs: what averaging.py averages."""
    os.makedirs(folder, exist_ok=True)
    save_atomic(weights, os.path.join(folder, f"epoch-{weights['epoch']:04d}.pt"))
    old = sorted(f for f in os.listdir(folder) if f.startswith("epoch-") and f.endswith(".pt"))
    for name in old[:-keep]:
        os.remove(os.path.join(folder, name))


def save_atomic(obj, path):
    tmp = path + ".tmp"
    torch.save(obj, tmp)
    os.replace(tmp, path)


def gather_rng(world):
    state = {"torch": torch.get_rng_state()}
    if world == 1:
        return [state]
    out = [None] * world
    dist.all_gather_object(out, state)
    return out


# ---- one process ---------------------------------------------------------------------------

class StepProfiler:
    """One CSV line a timed step: the batch's shape and the seconds of each part of the step."""

    PARTS = ["loader", "forward", "backward", "wait", "exchange"]

    def __init__(self, path: str):
        self.file = open(path, "w", newline="")
        self.out = csv.writer(self.file)
        self.out.writerow(["epoch", "step", "count", "columns", "target_length", *self.PARTS])
        self.steps = 0

    def start(self, t_ready: float, x, tgt) -> None:
        self.shape = (x.size(0), x.size(-1), tgt.size(1))
        self.times = {"loader": time.time() - t_ready}
        self.last = time.time()

    def mark(self, part: str) -> None:
        now = time.time()
        self.times[part] = now - self.last
        self.last = now

    def finish(self, epoch: int, step: int) -> None:
        self.out.writerow([epoch, step, *self.shape, *(f"{self.times.get(p, 0.0):.4f}" for p in self.PARTS)])
        self.file.flush()
        self.steps += 1


def exchange_gradients(model, world: int) -> None:
    """What DistributedDataParallel does after backward, in one flat all-reduce: the mean
    gradient of all processes (a parameter without a gradient counts as zero)."""
    params = [p for p in model.parameters() if p.requires_grad]
    grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
    flat = torch._utils._flatten_dense_tensors(grads)
    dist.all_reduce(flat)
    flat /= world
    for p, g in zip(params, torch._utils._unflatten_dense_tensors(flat, grads)):
        if p.grad is None:
            p.grad = g.clone()
        else:
            p.grad.copy_(g)


def run(rank: int, args, run_dir: str):
    world = args.procs
    torch.set_num_threads(args.threads)
    if world > 1:
        os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
        os.environ.setdefault("MASTER_PORT", str(args.port))
        dist.init_process_group("gloo", rank=rank, world_size=world,
                                timeout=datetime.timedelta(minutes=30))
    data.binding(args.binding)
    items = data.load_set(args.data, "train2014", os.path.join(args.runs_dir, "cache"), 1, args.binding)
    vocab = Vocabulary.read(os.path.join(run_dir, "vocab.dict"))
    # Validation's unseen truths are those not in train2014's training split, whatever else
    # trains: the 415 stay the same 415 for every run.
    seen_in, _ = data.split(items)
    train_items, val_items = data.split(items, args.all_writers)
    if args.limit:
        train_items = train_items[:args.limit]
        seen_in = seen_in[:args.limit]
    if args.val_limit:
        val_items = val_items[:args.val_limit]
    for name in args.extra_sets:
        extra = data.load_set(args.data, name, os.path.join(args.runs_dir, "cache"), 1, args.binding)
        train_items += [it for it in extra if all(t in vocab.index for t in it["tokens"])]
    # Clean images once: widths for the buckets; validation keeps its images (this share only).
    keep = []
    for it in train_items:
        img = data.sample_image(it, None)
        if img is not None and img.shape[1] <= data.binding().MAX_IMAGE_COLUMNS:
            it["width"] = img.shape[1]
            keep.append(it)
    train_items = keep
    # Only training expressions lend symbols; the bank is the same in every process.
    classes = compose.CLASS_OF if args.substitute_count > 1 else data.CLASS_OF
    bank = data.symbol_bank(train_items, 400, args.seed, classes) if args.substitute_prob > 0 else None
    widths = [it["width"] for it in train_items]
    real = len(train_items)
    typeset_bank = None
    if args.typeset_share > 0:
        inked = {t for it in train_items for t in it.get("stroke_tokens") or [] if t}
        typeset_bank = data.symbol_bank(train_items, 400, args.seed + 1, dict.fromkeys(inked))
    pieces, recombinable = composed_items(train_items) if args.compose_share > 0 else ([], [])
    train_items += pieces
    train_targets = [vocab.encode(it["tokens"]) for it in train_items]
    for it in train_items:
        it["stroke_ids"] = stroke_ids(it.get("stroke_tokens"), vocab.index)
    if rank == 0 and args.compose_share > 0:
        print(f"composed: {len(pieces)} sub-expressions, {len(recombinable)} expressions with operands "
              f"to swap", flush=True)
    val_items, val_targets = validation_set(seen_in, val_items, vocab, rank, world)

    config = model_config(args, len(vocab))
    names = ["<end>", "<start>"] + vocab.tokens  # by index, for the structure targets
    torch.manual_seed(args.seed * 1000 + rank)  # the initial weights (rank 0's reach everyone)
    model = build_model(config)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.9, 0.98), weight_decay=args.weight_decay)
    epoch, step_in_epoch, global_step, warm_start = 0, 0, 0, 0
    best = None
    elapsed_hours = 0.0
    last_path = os.path.join(run_dir, "last.pt")
    if os.path.exists(last_path):
        ck = torch.load(last_path, map_location="cpu")
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["optimizer"])
        epoch, step_in_epoch, global_step = ck["epoch"], ck["step_in_epoch"], ck["global_step"]
        warm_start, best, elapsed_hours = ck["warm_start"], ck["best"], ck["hours"]
        if len(ck["rng"]) == world:
            torch.set_rng_state(ck["rng"][rank]["torch"])
        if rank == 0:
            print(f"resumed {last_path}: epoch {epoch} step {step_in_epoch} (global {global_step})", flush=True)
    else:
        torch.manual_seed(args.seed * 1000 + rank)
        if args.init_weights:
            ck = torch.load(args.init_weights, map_location="cpu")
            # Weights from a network without the symbol head, coverage, context layers, the
            # last decoder layers or extra blocks start a run with them: those modules alone
            # start fresh (all but the head as no-ops, or extra blocks as scaled copies).
            missing, unexpected = model.load_state_dict(ck["model"], strict=False)
            unfit = grow(model, missing, args.extra_scale)
            if unexpected or unfit:
                raise RuntimeError(f"{args.init_weights} does not fit this network: missing {unfit}, "
                                   f"unexpected {unexpected}")
            epoch, global_step = ck.get("epoch", 0), ck.get("global_step", 0)
            best, elapsed_hours = ck.get("best"), ck.get("hours", 0.0)
            # A fresh optimiser re-estimates its moments: warm up again from here.
            warm_start = global_step
            if rank == 0:
                print(f"started from weights {args.init_weights}: epoch {epoch}", flush=True)
    if rank == 0:
        print(f"{len(train_items)} training and {len(val_items)} validation expressions, "
              f"{len(vocab) - 2} tokens, {count_parameters(model)} parameters", flush=True)
    ddp = torch.nn.parallel.DistributedDataParallel(TeacherForced(model)) if world > 1 else TeacherForced(model)
    log_path = os.path.join(run_dir, "log.csv")
    if rank == 0 and not os.path.exists(log_path) and args.init_weights and args.init_log:
        shutil.copyfile(args.init_log, log_path)
    if rank == 0 and not os.path.exists(log_path):
        with open(log_path, "w", newline="") as f:
            csv.writer(f).writerow(LOG_FIELDS)
    if rank == 0:
        upgrade_log(log_path)

    def checkpoint(next_epoch, next_step):
        rng = gather_rng(world)
        if rank == 0:
            save_atomic({"model": model.state_dict(), "optimizer": opt.state_dict(), "epoch": next_epoch,
                         "step_in_epoch": next_step, "global_step": global_step, "warm_start": warm_start,
                         "best": best, "hours": elapsed_hours + (time.time() - session_start) / 3600.0,
                         "rng": rng, "config": config, "args": vars(args)}, last_path)

    profiler = StepProfiler(os.path.join(run_dir, f"steps-{rank:02d}.csv")) if args.profile_steps else None
    session_start = time.time()
    stop_epoch = epoch + args.stop_after if args.stop_after else args.epochs
    last_ck = time.time()
    while epoch < min(args.epochs, stop_epoch):
        rng = np.random.default_rng([args.seed, epoch])
        entries = data.pair_entries(widths, args.pair_prob, data.binding().MAX_IMAGE_COLUMNS, rng)
        real_entries = len(entries)
        if pieces and epoch < args.epochs - args.real_epochs:
            entries += composed_entries(train_items, real, recombinable, args.compose_share, len(entries), rng)
        if typeset_bank and epoch < args.epochs - args.real_epochs:
            entries += typeset_entries(real_entries, args.typeset_share, real, rng)
        ds = BatchSet(train_items, train_targets, [], epoch, args.seed, args.aug_prob, args.binding,
                      vocab_size=len(vocab) if model.has_symbol_head else 0, stages=model.stages,
                      bank=bank, substitute_prob=args.substitute_prob, index=vocab.index, entries=entries,
                      fraction_share=args.fraction_share, script_share=args.script_share,
                      units=(args.unit_share, *args.unit_range), substitute_count=args.substitute_count,
                      symbol_jitter=args.symbol_jitter, typeset_bank=typeset_bank)
        if args.batch_widths == "drawn":
            t_widths = time.time()
            entry_widths = drawn_widths(ds, len(entries), rank, world)
            if rank == 0:
                print(f"epoch {epoch}: {len(entries)} maps drawn for their widths in "
                      f"{time.time() - t_widths:.1f} s", flush=True)
        else:
            entry_widths = [sum(widths[i] for i in e) for e in entries]
        batches = data.bucket_batches(entry_widths, args.max_columns, args.max_batch, rng)
        mine = data.rank_steps(batches, entry_widths, world, rng)[rank]
        per_rank = len(mine)
        ds.batches = mine[step_in_epoch:]
        t0 = time.time()
        loss_sum, loss_n, samples = 0.0, 0, 0
        sym_sum, r2l_sum, struct_sum = 0.0, 0.0, 0.0
        lr = learning_rate(args, global_step, warm_start, schedule_progress(args, epoch + step_in_epoch / per_rank))
        t_ready = time.time()
        for k, batch in enumerate(loader(ds, args.loader_workers)):
            x, w, inp, tgt = batch[:4]
            s = step_in_epoch + k
            # With --accumulate n the optimiser steps after every n-th batch (and the epoch's
            # last); gradients are synchronised across processes only on those.
            update = (s + 1) % args.accumulate == 0 or s + 1 == per_rank
            timed = profiler is not None and profiler.steps < args.profile_steps
            sync = contextlib.nullcontext() if (update and not timed) or world == 1 else ddp.no_sync()
            if timed:
                profiler.start(t_ready, x, tgt)
            with sync:
                inp_r, tgt_r = reversed_targets(tgt) if model.rerank else (None, None)
                if args.input_noise > 0:
                    inp = noisy_inputs(inp, tgt, args.input_noise, len(vocab))
                    inp_r = None if inp_r is None else noisy_inputs(inp_r, tgt_r, args.input_noise, len(vocab))
                out = ddp(x, w, inp, inp_r)
                loss = token_loss(out[0], tgt, args.label_smoothing)
                total = loss
                if model.has_symbol_head:
                    sym = symbol_loss(out[1], batch[4], batch[5])
                    sym_sum += float(sym)
                    total = total + args.symbol_loss * sym
                if model.has_structure_head:
                    st = structure_loss(out[2 if model.has_symbol_head else 1], *structure_targets(tgt, names))
                    struct_sum += float(st)
                    total = total + args.structure_loss * st
                if model.rerank:
                    back = token_loss(out[-1], tgt_r, args.label_smoothing)
                    r2l_sum += float(back)
                    total = total + args.r2l_loss * back
                if timed:
                    profiler.mark("forward")
                (total / args.accumulate).backward()
            if timed:
                profiler.mark("backward")
                if update and world > 1:
                    dist.barrier()
                    profiler.mark("wait")
                    exchange_gradients(model, world)
                    profiler.mark("exchange")
                profiler.finish(epoch, s)
            if update:
                lr = learning_rate(args, global_step, warm_start, schedule_progress(args, epoch + s / per_rank))
                for g in opt.param_groups:
                    g["lr"] = lr
                torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
                opt.step()
                opt.zero_grad(set_to_none=True)
                global_step += 1
            loss_sum += float(loss)
            loss_n += 1
            samples += x.size(0)
            if rank == 0 and (k + 1) % 20 == 0:
                sl = f" symbols {sym_sum / loss_n:.4f}" if model.has_symbol_head else ""
                sl += f" structure {struct_sum / loss_n:.4f}" if model.has_structure_head else ""
                sl += f" right-to-left {r2l_sum / loss_n:.4f}" if model.rerank else ""
                print(f"epoch {epoch} step {s + 1}/{per_rank} loss {loss_sum / loss_n:.4f}{sl} lr {lr:.2e} "
                      f"{samples * world / (time.time() - t0):.1f} samples/s", flush=True)
            t_ready = time.time()
            if not update:
                continue
            # Mid-epoch checkpoints: rank 0 decides, everyone joins the gathering of RNG states.
            flag = torch.tensor([1 if time.time() - last_ck > args.checkpoint_minutes * 60 else 0])
            if world > 1:
                dist.broadcast(flag, 0)
            if int(flag) and s + 1 < per_rank:
                checkpoint(epoch, s + 1)
                last_ck = time.time()
        rate = samples * world / max(1e-9, time.time() - t0)
        metrics = evaluate(model, val_items, val_targets, vocab, args, rank, world)
        epoch += 1
        step_in_epoch = 0
        improved = selection_key(metrics) > selection_key(best)
        if improved:
            best = dict(metrics, epoch=epoch)
        hours = elapsed_hours + (time.time() - session_start) / 3600.0
        if rank == 0:
            tl = loss_sum / max(1, loss_n)
            row = dict(epoch=epoch, step=global_step, time=datetime.datetime.now().isoformat(timespec="seconds"),
                       hours=f"{hours:.3f}", lr=f"{lr:.3e}", train_loss=f"{tl:.4f}",
                       train_symbol_loss=f"{sym_sum / max(1, loss_n):.4f}" if model.has_symbol_head else "",
                       train_r2l_loss=f"{r2l_sum / max(1, loss_n):.4f}" if model.rerank else "",
                       train_structure_loss=f"{struct_sum / max(1, loss_n):.4f}" if model.has_structure_head else "",
                       train_samples_per_s=f"{rate:.1f}", **{k: (f"{v:.4f}" if isinstance(v, float) else v)
                                                              for k, v in metrics.items()})
            with open(log_path, "a", newline="") as f:
                csv.writer(f).writerow([row[k] for k in LOG_FIELDS])
            print("epoch", epoch, row, flush=True)
            weights = {"model": model.state_dict(), "config": config, "epoch": epoch,
                       "global_step": global_step, "best": best, "metrics": metrics, "hours": hours}
            if improved:
                save_atomic(weights, os.path.join(run_dir, "best.pt"))
            if args.keep_epochs > 0:
                keep_epoch_weights(weights, os.path.join(run_dir, "epochs"), args.keep_epochs)
        checkpoint(epoch, 0)
        last_ck = time.time()
    if world > 1:
        dist.barrier()
        dist.destroy_process_group()


def main(argv=None):
    args = parse_args(argv)
    torch.set_num_threads(args.threads)
    run_dir = prepare(args)
    # The data-parallel processes outlive a killed parent: stop a run started under setsid
    # (as the model card does) with `kill -- -$(cat training/runs/<run>/pid)`.
    with open(os.path.join(run_dir, "pid"), "w") as f:
        f.write(f"{os.getpid()}\n")
    if args.procs > 1:
        torch.multiprocessing.spawn(run, args=(args, run_dir), nprocs=args.procs, join=True)
    else:
        run(0, args, run_dir)


if __name__ == "__main__":
    main()
