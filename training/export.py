#!/usr/bin/env python3
"""Exports a checkpoint as the library's network file (TorchScript) and dictionary file.

    /usr/bin/python3 training/export.py --checkpoint training/runs/crohme-a/best.pt \
        --dict training/runs/crohme-a/vocab.dict --out models/inktex.pt

The network is saved in evaluation mode with gradients off, because the library runs it as
loaded. Before saving, the scripted network is run on an input of the contract's form and its
answer checked against the contract; with --check-ink the input comes from that ink file through
the library's own request path.

--name gives the file its identity (name, training date, test2014 figures), which `inktex
--version`, `inktex eval` and `inktex serve` report; stamp.py sets or changes it later, such as
once `inktex eval` has measured test2014.
"""

import argparse
import datetime
import os
import shutil
import sys
from typing import List, Tuple

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import stamp  # noqa: E402
from model import Recognizer  # noqa: E402
from vocab import Vocabulary  # noqa: E402


def load_weights(path: str):
    ck = torch.load(path, map_location="cpu")
    return ck["model"], ck["config"], ck


def check_contract(net, x: torch.Tensor, vocab_size: int) -> torch.Tensor:
    out = net(x)
    if not (isinstance(out, tuple) and len(out) >= 2):
        raise AssertionError("forward must return a tuple of at least two elements")
    seqs, probs = out[0], out[1]
    if not (isinstance(seqs, list) and isinstance(probs, list) and seqs and probs):
        raise AssertionError("both tuple elements must be non-empty lists of tensors")
    s = seqs[0]
    if s.dim() != 1 or s.numel() < 1 or int(s[-1]) != 0 or bool((s[:-1] == 0).any()):
        raise AssertionError(f"element 0 must be a 1-d index tensor ending in its only 0: {s}")
    if bool((s < 0).any()) or bool((s >= vocab_size).any()) or bool((s == 1).any()):
        raise AssertionError(f"indices outside the dictionary: {s}")
    if probs[0].shape != s.shape:
        raise AssertionError("element 1 holds one probability a step")
    return s


GRAMMAR_TOKENS = ["{", "}", "_", "^", "\\frac", "\\sqrt", "[", "]"]
# Bracket pairs the grammar balances, with their kind: round and square close each other.
GRAMMAR_BRACKETS = [("(", ")", 0), ("[", "]", 0), ("\\{", "\\}", 1)]


def grammar_indices(vocab: Vocabulary):
    """The indices the decoding grammar needs, or None when the dictionary lacks one of them."""
    try:
        return vocab.encode(GRAMMAR_TOKENS)
    except KeyError:
        return None


def grammar_brackets(vocab: Vocabulary) -> List[Tuple[int, int, int]]:
    """The bracket pairs of GRAMMAR_BRACKETS that the dictionary holds, as indices."""
    return [(vocab.index[o], vocab.index[c], k) for o, c, k in GRAMMAR_BRACKETS
            if o in vocab.index and c in vocab.index]


def repeat_limits_of(truths, periods: int = 6, margin: int = 1) -> List[int]:
    """For units of 1..periods tokens, the most times one repeats back to back in any truth,
    plus `margin`: what the search lets a hypothesis repeat before calling it a loop."""
    limits = [0] * periods
    for toks in truths:
        n = len(toks)
        for p in range(1, periods + 1):
            for i in range(n - p + 1):
                k, j = 1, i + p
                while j + p <= n and toks[j:j + p] == toks[i:i + p]:
                    k, j = k + 1, j + p
                limits[p - 1] = max(limits[p - 1], k)
    return [k + margin for k in limits]


def answer_bounds(data_dir: str = None, binding_path: str = None) -> Tuple[int, List[int]]:
    """The longest training truth in tokens and repeat_limits_of the training truths (the
    writers training learns from): what an exported search keeps its answers within."""
    import data
    items = data.load_set(data_dir or data.DEFAULT_DATA, "train2014", os.path.join(HERE, "runs", "cache"), 8,
                          binding_path)
    truths = [it["tokens"] for it in data.split(items)[0]]
    return max(len(t) for t in truths), repeat_limits_of(truths)


def export(checkpoint: str, dict_path: str, out: str, beam: int = 5, max_steps: int = 200,
           check_ink: str = None, binding_path: str = None, rerank: bool = True,
           grammar: bool = True, identity: str = None, repeat_limits: List[int] = None) -> str:
    """rerank=False serves a network trained right to left without rescoring in that direction
    (validation decides: a mean of networks of which only some learned it may do better without).
    grammar=False decodes without the brace grammar (kept for comparison). identity is the text
    of stamp.identity_record, saved in the archive as extra/identity.json. repeat_limits stops
    hypotheses that loop (Recognizer.use_repeat_limits)."""
    state, config, _ = load_weights(checkpoint)
    vocab = Vocabulary.read(dict_path)
    if len(vocab) != config["vocab_size"]:
        raise ValueError(f"{dict_path} has {len(vocab) - 2} tokens, the network {config['vocab_size'] - 2}")
    # The symbol head only teaches the encoder in training; the served network goes without it.
    config = dict(config, symbol_head=False)
    if not rerank:
        config["r2l"] = False
    state = {k: v for k, v in state.items() if not k.startswith("symbol_head.")}
    model = Recognizer(**config, beam=beam, max_steps=max_steps)
    model.load_state_dict(state)
    if grammar:
        tokens = grammar_indices(vocab)
        if tokens is None:
            raise ValueError(f"{dict_path} lacks one of {' '.join(GRAMMAR_TOKENS)}; export with --no-grammar")
        model.use_grammar(tokens, grammar_brackets(vocab))
    if repeat_limits:
        model.use_repeat_limits(repeat_limits)
    model.eval()
    for p in model.parameters():
        p.requires_grad_(False)
    net = torch.jit.script(model)
    if check_ink:
        import data
        ik = data.binding(binding_path)
        strokes, _ = ik.read_ink(check_ink)
        x = torch.from_numpy(ik.records_tensor(ik.to_records(strokes)))
    else:
        x = torch.zeros(1, 7, 126, 64)
        x[0, 0, 40:80, 20:24] = 1.0
    check_contract(net, x, len(vocab))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    torch.jit.save(net, tmp, _extra_files={stamp.IDENTITY: identity} if identity else {})
    os.replace(tmp, out)
    dict_out = os.path.splitext(out)[0] + ".dict"
    if os.path.abspath(dict_out) != os.path.abspath(dict_path):
        shutil.copyfile(dict_path, dict_out)
    return dict_out


def add_identity_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--name", default=None, help="the network's name, saved in the file with the date and the figures below")
    p.add_argument("--trained", default=None, help="the date training ended, YYYY-MM-DD (default: today)")
    p.add_argument("--test2014", nargs=3, type=float, default=None,
                   metavar=("EXACT", "WITHIN_ONE", "WITHIN_TWO"),
                   help="inktex eval's exact%%, <=1%% and <=2%% on test2014, when already measured")


def identity_of(p: argparse.ArgumentParser, a) -> str:
    """The identity text the options give, or None without a name."""
    name = a.name
    if not name:
        if a.trained or a.test2014:
            p.error("--trained and --test2014 need --name")
        return None
    try:
        return stamp.identity_record(name, a.trained or datetime.date.today().isoformat(), a.test2014)
    except ValueError as e:
        p.error(str(e))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--checkpoint", required=True, help="best.pt, last.pt or a weights-only file")
    p.add_argument("--dict", required=True, help="the run's vocab.dict")
    p.add_argument("--out", required=True, help="network file; the dictionary goes beside it as .dict")
    p.add_argument("--beam", type=int, default=5)
    p.add_argument("--max-steps", type=int, default=None, help="longest answer in tokens (default: the "
                   "longest training truth)")
    p.add_argument("--repeat-limits", default=None, help="comma-separated: how often a unit of 1, 2, ... "
                   "tokens may repeat at an answer's end (default: one more than in any training truth)")
    p.add_argument("--data", default=None, help="CROHME folder whose training truths set the two defaults "
                   "above (default: $INKTEX_CROHME_DIR or beside the clone)")
    p.add_argument("--check-ink", default=None, help="an ink file to run the contract check on")
    p.add_argument("--binding", default=None, help="folder of the inktex_py module")
    p.add_argument("--no-rerank", action="store_true",
                   help="keep the left-to-right choice of a network trained right to left too")
    p.add_argument("--no-grammar", action="store_true",
                   help="decode without requiring balanced braces and brackets and braced script, fraction "
                   "and root groups")
    add_identity_options(p)
    a = p.parse_args(argv)
    identity = identity_of(p, a)
    torch.set_num_threads(2)
    limits = [int(v) for v in a.repeat_limits.split(",")] if a.repeat_limits else None
    if a.max_steps is None or limits is None:
        import data
        folder = a.data or data.DEFAULT_DATA
        if not os.path.isdir(os.path.join(folder, "train2014")):
            p.error(f"no training set at {folder}: give --max-steps and --repeat-limits, or --data")
        longest, derived = answer_bounds(folder, a.binding)
        a.max_steps = a.max_steps or longest
        limits = limits or derived
        print(f"answers end within {a.max_steps} tokens; repeat limits {','.join(map(str, limits))}")
    d = export(a.checkpoint, a.dict, a.out, a.beam, a.max_steps, a.check_ink, a.binding, not a.no_rerank,
               not a.no_grammar, identity, limits)
    print(f"wrote {a.out} and {d}")


if __name__ == "__main__":
    main()
