#!/usr/bin/env python3
"""Exports a checkpoint as the library's network file (TorchScript) and dictionary file.

    /usr/bin/python3 training/export.py --checkpoint training/runs/crohme-a/best.pt \
        --dict training/runs/crohme-a/vocab.dict --out models/inktex.pt

The network is saved in evaluation mode with gradients off, because the library runs it as
loaded. Before saving, the scripted network is run on an input of the contract's form and its
answer checked against the contract; with --check-ink the input comes from that ink file through
the library's own request path.

--from-network FILE exports a network file again with this code, same weights, search and
identity: how a change in the way the network computes reaches a shipped network.

--name gives the file its identity (name, training date, test2014 figures), which `inktex
--version`, `inktex eval` and `inktex serve` report; stamp.py sets or changes it later, such as
once `inktex eval` has measured test2014.
"""

import argparse
import datetime
import os
import shutil
import sys
from typing import List, Sequence, Tuple

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import serving  # noqa: E402
import stamp  # noqa: E402
from model import TRAINING_HEADS, Recognizer  # noqa: E402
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
    if len(probs) < 3:
        raise AssertionError("element 1 holds the alternatives and their probabilities after them")
    alternatives, p = probs[1], probs[2]
    if alternatives.dim() != 2 or p.dim() != 1 or alternatives.size(0) != p.numel() or p.numel() < 1:
        raise AssertionError(f"alternatives [K, T] and probabilities [K]: {alternatives.shape}, {p.shape}")
    if alternatives[0, :s.numel()].tolist() != s.tolist() or bool((alternatives[:, -1] != 0).any()):
        raise AssertionError("the first alternative is the answer, and every one ends in 0")
    if bool((p < 0).any()) or float(p.sum()) > 1.0 + 1e-5 or bool((p[2:] > p[1:-1]).any()):
        raise AssertionError(f"probabilities must sum to at most 1 and fall after the answer's: {p}")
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


def repeat_limits_of(truths, periods: int = 12, margin: int = 1) -> List[int]:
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


def build(state, config, beam: int, max_steps: int, grammar: Tuple[List[int], List[Tuple[int, int, int]]] = None,
          repeat_limits: List[int] = None, confidence: Sequence[float] = None,
          rank_whole: bool = True) -> serving.Served:
    """The network for serving (serving.Served): evaluation mode, no gradients, the search's
    settings. `state` is a training state dict (folded and fused here) or a served one (a
    network file exported before, taken as it is)."""
    if serving.served_state(state):
        model = serving.Served(**config, beam=beam, max_steps=max_steps)
        model.load_state_dict(state)
    else:
        trained = Recognizer(**config, beam=beam, max_steps=max_steps)
        trained.load_state_dict(state)
        model = serving.fuse(trained.eval(), config)
    model.rank_whole = rank_whole
    if grammar is not None:
        model.use_grammar(*grammar)
    if repeat_limits:
        model.use_repeat_limits(repeat_limits)
    if confidence is not None:
        model.use_confidence(confidence[0], confidence[1], list(confidence[2:]) or None)
    model.eval()
    for p in model.parameters():
        p.requires_grad_(False)
    return model


def save(model: Recognizer, out: str, vocab_size: int, x: torch.Tensor, identity: str = None) -> None:
    """Scripts the network, checks its answer to x against the contract and saves it."""
    net = torch.jit.script(model)
    check_contract(net, x, vocab_size)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = out + ".tmp"
    torch.jit.save(net, tmp, _extra_files={stamp.IDENTITY: identity} if identity else {})
    os.replace(tmp, out)


def contract_input(check_ink: str = None, binding_path: str = None) -> torch.Tensor:
    if check_ink:
        import data
        ik = data.binding(binding_path)
        strokes, _ = ik.read_ink(check_ink)
        return torch.from_numpy(ik.records_tensor(ik.to_records(strokes)))
    x = torch.zeros(1, 7, 126, 64)
    x[0, 0, 40:80, 20:24] = 1.0
    return x


def export(checkpoint: str, dict_path: str, out: str, beam: int = 5, max_steps: int = 200,
           check_ink: str = None, binding_path: str = None, rerank: bool = True,
           grammar: bool = True, identity: str = None, repeat_limits: List[int] = None,
           confidence: Sequence[float] = None, rank_whole: bool = True) -> str:
    """rerank=False serves a network trained right to left without rescoring in that direction
    (validation decides: a mean of networks of which only some learned it may do better without).
    grammar=False decodes without the brace grammar (kept for comparison). identity is the text
    of stamp.identity_record, saved in the archive as extra/identity.json. repeat_limits stops
    hypotheses that loop (Recognizer.use_repeat_limits); confidence calibrates the alternatives'
    probabilities (Recognizer.use_confidence, fitted by calibration.py); rank_whole ranks the
    answers by whole log-probability rather than per step (Recognizer.rank_whole)."""
    state, config, _ = load_weights(checkpoint)
    vocab = Vocabulary.read(dict_path)
    if len(vocab) != config["vocab_size"]:
        raise ValueError(f"{dict_path} has {len(vocab) - 2} tokens, the network {config['vocab_size'] - 2}")
    # The training-only heads teach in training; the served network goes without them.
    config = dict(config, symbol_head=False, structure_head=False)
    if not rerank:
        config["r2l"] = False
    state = {k: v for k, v in state.items() if not k.startswith(TRAINING_HEADS)}
    rules = None
    if grammar:
        tokens = grammar_indices(vocab)
        if tokens is None:
            raise ValueError(f"{dict_path} lacks one of {' '.join(GRAMMAR_TOKENS)}; export with --no-grammar")
        rules = (tokens, grammar_brackets(vocab))
    model = build(state, config, beam, max_steps, rules, repeat_limits, confidence, rank_whole)
    save(model, out, len(vocab), contract_input(check_ink, binding_path), identity)
    return dictionary_beside(out, dict_path)


def dictionary_beside(out: str, dict_path: str) -> str:
    """Copies the dictionary beside the network file `out`, as its .dict; returns that path."""
    dict_out = os.path.splitext(out)[0] + ".dict"
    if os.path.abspath(dict_out) != os.path.abspath(dict_path):
        shutil.copyfile(dict_path, dict_out)
    return dict_out


def network_settings(path: str):
    """What a network file was exported from: weights, architecture, search settings and
    identity, read back from the file itself."""
    extra = {stamp.IDENTITY: ""}
    net = torch.jit.load(path, _extra_files=extra)
    state = {k: v for k, v in net.state_dict().items() if k not in ("row_pe", "col_pe", "tok_pe", "allowed")}
    state.update(serving.packed_state(net))
    def indices(prefix):  # of the numbered modules under prefix
        return sorted({int(k[len(prefix):].split(".")[0]) for k in state if k.startswith(prefix)})

    body = indices("encoder.body.")
    first_extra = int(net.encoder.first_extra)
    stages = int(net.stages) - 1  # the stem is the first of the widths
    blocks = first_extra // stages
    widths = [state["encoder.stem.0.weight"].shape[0]] + [
        state[f"encoder.body.{i * blocks}.conv2.weight"].shape[0] for i in range(stages)]
    config = dict(vocab_size=int(net.vocab_size), d_model=int(net.d_model), heads=int(net.heads),
                  dropout=float(net.dropout),
                  layers=len(indices("layers.")), ff=state["layers.0.ff1.weight"].shape[0],
                  widths=widths, blocks=blocks, extra_blocks=len(body) - first_extra, symbol_head=False,
                  r2l=bool(net.rerank), coverage=bool(net.coverage), context=len(indices("context.")),
                  mask_padding=bool(net.mask_padding))
    grammar = None
    if len(net.grammar_tokens) > 0:
        grammar = (list(net.grammar_tokens), [(o, c, k - Recognizer.BRACKET) for o, c, k in
                                              zip(net.bracket_opens, net.bracket_closes, net.bracket_kinds)])
    limits = list(net.repeat_limits) if hasattr(net, "repeat_limits") else []
    confidence = (float(net.confidence_scale), float(net.confidence_none)) \
        if hasattr(net, "confidence_scale") else None
    if confidence and hasattr(net, "confidence_answer"):
        confidence += tuple(float(v) for v in net.confidence_answer)
    identity = extra[stamp.IDENTITY]
    identity = identity.decode() if isinstance(identity, bytes) else identity
    rank_whole = bool(getattr(net, "rank_whole", False))
    return state, config, int(net.beam), int(net.max_steps), grammar, limits, confidence, identity or None, rank_whole


def reexport(network: str, out: str, confidence: Sequence[float] = None, rank_whole: bool = None) -> None:
    """The same network and search with this code's way of computing them, identity kept;
    `confidence` replaces the file's calibration, `rank_whole` (when not None) its ranking."""
    state, config, beam, max_steps, grammar, limits, kept, identity, ranked = network_settings(network)
    model = build(state, config, beam, max_steps, grammar, limits, confidence or kept,
                  ranked if rank_whole is None else rank_whole)
    save(model, out, config["vocab_size"], contract_input(), identity)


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
    p.add_argument("--checkpoint", help="best.pt, last.pt or a weights-only file")
    p.add_argument("--dict", help="the run's vocab.dict")
    p.add_argument("--from-network", metavar="FILE", help="instead of a checkpoint: a network file whose "
                   "weights, search settings and identity are exported again with this code (its .dict "
                   "goes beside the output)")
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
    p.add_argument("--confidence", nargs="+", type=float, default=None, metavar="VALUE",
                   help="calibration of the alternatives' probabilities, as calibration.py prints it: "
                   "scale and none, then optionally the answer's three")
    p.add_argument("--no-grammar", action="store_true",
                   help="decode without requiring balanced braces and brackets and braced script, fraction "
                   "and root groups")
    p.add_argument("--ranking", choices=["whole", "step"], default=None, help="the answer and the order of "
                   "the alternatives by whole log-probability (the default of a new export: the score the "
                   "probabilities follow) or by log-probability a step (networks exported before); a "
                   "re-export keeps the file's unless given")
    add_identity_options(p)
    a = p.parse_args(argv)
    rank_whole = None if a.ranking is None else a.ranking == "whole"
    if a.confidence is not None and len(a.confidence) not in (2, 5):
        p.error(f"--confidence takes 2 or 5 values, not {len(a.confidence)}")
    if a.from_network:
        if a.checkpoint or a.dict:
            p.error("--from-network takes the place of --checkpoint and --dict")
        reexport(a.from_network, a.out, a.confidence, rank_whole)
        dict_out = dictionary_beside(a.out, os.path.splitext(a.from_network)[0] + ".dict")
        print(f"wrote {a.out} and {dict_out}")
        return
    if not (a.checkpoint and a.dict):
        p.error("give --checkpoint and --dict, or --from-network")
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
               not a.no_grammar, identity, limits, a.confidence, rank_whole is not False)
    print(f"wrote {a.out} and {d}")


if __name__ == "__main__":
    main()
