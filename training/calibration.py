"""Calibrates the probabilities a network gives its alternatives, on the validation writers.

The search ranks its finished hypotheses by their per-step log-probability; with S_i a
hypothesis's whole log-probability (per step times steps), the network reports
p_i = exp(a S_i) / (sum_j exp(a S_j) + exp(b)), exp(b) standing for every answer the beam did
not finish. This fits a and b by maximum likelihood on the expressions of the
validation writers whose truth no training expression has (the answers are the library's: the
request's own input tensor, the network's search, the library's repairs, hypotheses of the same
text merged), and prints for the answer's probability: a reliability table of 10 bins, the
expected calibration error (fitted on one half of the writers, measured on the other, both
ways) beside the error that sampling alone gives so few expressions, and how the exact rate rises as the least confident answers are set aside.

    /usr/bin/python3 training/calibration.py --network models/inktex.pt
    /usr/bin/python3 training/calibration.py --network models/inktex.pt --set DIR   # as it ships

The first prints the --confidence pair for export.py; the second measures a network's own
probabilities on any folder of ink with truth (the test set, once, for the chosen network).
"""
import argparse
import os
import sys
import time
from typing import Dict, List, Sequence, Tuple

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
from model import Recognizer  # noqa: E402


def validation_files(data_dir: str, binding_path: str, cache_dir: str) -> List[str]:
    """The validation writers' files whose truth is unseen in training, as train.py counts them."""
    items = data.load_set(data_dir, "train2014", cache_dir, 8, binding_path)
    train, val = data.split(items)
    seen = {tuple(it["tokens"]) for it in train}
    return [os.path.join(data_dir, "train2014", it["file"]) for it in val if tuple(it["tokens"]) not in seen]


def folder_files(folder: str) -> List[str]:
    out = []
    for root, _, names in os.walk(folder):
        out += [os.path.join(root, n) for n in names if n.endswith(".inkml")]
    return sorted(out)


def hypotheses(net, ik, tokens: Dict[int, str], path: str):
    """The truth's tokens, then per distinct answer text its tokens and the indices of the
    hypotheses that give it (best first), and every hypothesis's log-probability S_i; None
    when the request does not reach the network (its answer is a diagnostic, never right)."""
    strokes, truth = ik.read_ink(path)
    truth_tokens = ik.tokenize_latex(truth or "")
    try:
        x = torch.from_numpy(ik.records_tensor(ik.to_records(strokes)))
    except Exception:  # the library's diagnostics: too little, too fast
        return truth_tokens, [], None
    with torch.no_grad():
        _, _, rows, scores = net.search(x, int(net.beam), int(net.max_steps))
    groups: List[Tuple[List[str], List[int]]] = []
    for k, row in enumerate(rows.tolist()):
        text = " ".join(tokens.get(i, "") for i in row[:row.index(0)])
        answer = ik.tokenize_latex(ik.repair_latex(text))
        for g in groups:
            if g[0] == answer:
                g[1].append(k)
                break
        else:
            groups.append((answer, [k]))
    steps = (rows != 0).sum(1).double() + 1.0
    return truth_tokens, groups, (scores.double() * steps).numpy()


def base_probabilities(scores: np.ndarray, a: float, b: float) -> np.ndarray:
    """exp(a S_i) / (sum_j exp(a S_j) + exp(b)): each hypothesis's under (a, b) alone."""
    z = a * scores
    top = max(z.max(), b)
    e = np.exp(z - top)
    return e / (e.sum() + np.exp(b - top))


def answer_features(scores: np.ndarray, p0: float) -> Tuple[float, float]:
    """What the answer's own calibration reads: the log-odds of its probability p0 under (a, b)
    and its margin in log-probability over the next hypothesis, clipped to Recognizer.MARGIN_CAP."""
    margin = scores[0] - scores[1:].max() if len(scores) > 1 else Recognizer.MARGIN_CAP
    return float(np.log(p0) - np.log1p(-p0)), float(np.clip(margin, -Recognizer.MARGIN_CAP, Recognizer.MARGIN_CAP))


def hypothesis_probabilities(scores: np.ndarray, a: float, b: float, answer: Sequence[float] = (),
                             cap: bool = False) -> np.ndarray:
    """Recognizer.probabilities: base_probabilities; with answer = (c0, c1, c2), the answer's
    becomes sigmoid(c0 + c1 * log-odds + c2 * margin) and the others share what is left in
    their proportions, with `cap` (Recognizer.rank_whole) none above the answer."""
    p = base_probabilities(scores, a, b)
    if len(answer) == 3:
        logit, margin = answer_features(scores, p[0])
        q = 1.0 / (1.0 + np.exp(-(answer[0] + answer[1] * logit + answer[2] * margin)))
        others = p[1:] * (1.0 - q) / (1.0 - p[0])
        p = np.concatenate([[q], np.minimum(others, q) if cap else others])
    return p


def group_probabilities(scores: np.ndarray, groups, a: float, b: float, answer: Sequence[float] = ()) -> np.ndarray:
    p = hypothesis_probabilities(scores, a, b, answer)
    return np.array([p[idx].sum() for _, idx in groups])


def fit(samples, start=(1.0, 0.0)) -> Tuple[float, float]:
    """Maximum likelihood of the right answer among the groups, or of "none of them"."""
    rows = [(torch.tensor(s), [torch.tensor(idx) for _, idx in g], y) for s, g, y in samples if s is not None]
    params = torch.tensor(start, dtype=torch.float64, requires_grad=True)
    opt = torch.optim.LBFGS([params], max_iter=200, line_search_fn="strong_wolfe")

    def loss():
        opt.zero_grad()
        a, b = params[0], params[1]
        total = torch.zeros((), dtype=torch.float64)
        for s, idx, y in rows:
            logz = torch.logsumexp(torch.cat([a * s, b.view(1)]), 0)
            picked = a * s[idx[y]] if y >= 0 else b.view(1)
            total = total - (torch.logsumexp(picked, 0) - logz)
        total = total / len(rows)
        total.backward()
        return total

    opt.step(loss)
    return float(params[0]), float(params[1])


def fit_answer(samples, a: float, b: float) -> Tuple[float, float, float]:
    """The answer's own calibration over (a, b): logistic regression of whether the answer is
    exact on its log-odds and its margin over the next hypothesis."""
    rows = [answer_features(s, base_probabilities(s, a, b)[0]) + (float(y == 0),)
            for s, _, y in samples if s is not None]
    x = torch.tensor([r[:2] for r in rows], dtype=torch.float64)
    y = torch.tensor([r[2] for r in rows], dtype=torch.float64)
    params = torch.tensor([0.0, 1.0, 0.0], dtype=torch.float64, requires_grad=True)
    opt = torch.optim.LBFGS([params], max_iter=200, line_search_fn="strong_wolfe")

    def loss():
        opt.zero_grad()
        t = torch.nn.functional.binary_cross_entropy_with_logits(params[0] + x @ params[1:], y)
        t.backward()
        return t

    opt.step(loss)
    return tuple(float(v) for v in params)


def answer_confidence(samples, a: float, b: float, answer: Sequence[float] = ()) -> Tuple[np.ndarray, np.ndarray]:
    """The answer's probability and whether it is exact, per expression (a diagnostic answer:
    probability 0, wrong)."""
    conf, right = [], []
    for s, g, y in samples:
        if s is None:
            conf.append(0.0)
            right.append(False)
            continue
        conf.append(float(group_probabilities(s, g, a, b, answer)[0]))
        right.append(y == 0)
    return np.array(conf), np.array(right)


def scores_of(conf: np.ndarray, right: np.ndarray) -> str:
    """Brier score and log-loss of the answers' probabilities: lower is better."""
    c = np.clip(conf, 1e-6, 1 - 1e-6)
    nll = -np.mean(np.where(right, np.log(c), np.log1p(-c)))
    return f"Brier {np.mean((conf - right) ** 2):.4f}, log-loss {nll:.4f}"


def reliability(conf: np.ndarray, right: np.ndarray, bins: int = 10):
    rows, ece = [], 0.0
    for i in range(bins):
        lo, hi = i / bins, (i + 1) / bins
        m = (conf >= lo) & ((conf < hi) if i < bins - 1 else (conf <= hi))
        n = int(m.sum())
        if n:
            ece += n / len(conf) * abs(right[m].mean() - conf[m].mean())
        rows.append((lo, hi, n, conf[m].mean() if n else float("nan"), right[m].mean() if n else float("nan")))
    return rows, ece


def chance_ece(conf: np.ndarray, draws: int = 2000, seed: int = 0) -> Tuple[float, float]:
    """The error a perfectly calibrated answerer shows on this many expressions with these
    confidences (outcomes drawn at them): the floor that sampling alone puts under the figure
    above. Its mean and 95th percentile."""
    rng = np.random.default_rng(seed)
    got = [reliability(conf, rng.random(len(conf)) < conf)[1] for _ in range(draws)]
    return float(np.mean(got)), float(np.percentile(got, 95))


def coverage_curve(conf: np.ndarray, right: np.ndarray, shares: Sequence[float] = (1.0, 0.9, 0.8, 0.7, 0.6, 0.5, 0.3)):
    order = np.argsort(-conf, kind="stable")
    out = []
    for share in shares:
        k = max(1, int(round(share * len(conf))))
        kept = order[:k]
        out.append((share, k, right[kept].mean(), conf[kept].min()))
    return out


def report(title: str, conf: np.ndarray, right: np.ndarray) -> float:
    rows, ece = reliability(conf, right)
    floor, high = chance_ece(conf)
    print(f"\n{title}: {len(conf)} expressions, exact {right.mean() * 100:.2f} %, "
          f"mean confidence {conf.mean() * 100:.2f} %, ECE {ece * 100:.2f} % (a perfectly calibrated "
          f"answerer: {floor * 100:.2f} %, 95th percentile {high * 100:.2f} %)")
    print("| confidence | expressions | mean confidence | exact |\n|---|---|---|---|")
    for lo, hi, n, c, r in rows:
        shown = f"{c * 100:.1f} %" if n else "–"
        print(f"| {lo:.1f}–{hi:.1f} | {n} | {shown} | {r * 100:.1f} % |" if n else f"| {lo:.1f}–{hi:.1f} | 0 | – | – |")
    print("\n| answers kept (most confident) | expressions | exact | lowest confidence kept |\n|---|---|---|---|")
    for share, k, acc, low in coverage_curve(conf, right):
        print(f"| {share * 100:.0f} % | {k} | {acc * 100:.1f} % | {low * 100:.1f} % |")
    return ece


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--network", required=True, help="an exported network file (its .dict beside it)")
    p.add_argument("--set", default=None, help="a folder of ink with truth: report the network's own "
                   "probabilities there instead of fitting")
    p.add_argument("--data", default=data.DEFAULT_DATA, help="CROHME folder (its train2014 gives the validation writers)")
    p.add_argument("--binding", default=None, help="folder of the inktex_py module")
    p.add_argument("--cache", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "runs", "cache"))
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--folds", type=int, default=2, help="folds of writers for the held-out figures")
    a = p.parse_args(argv)
    torch.set_num_threads(a.threads)
    ik = data.binding(a.binding)
    net = torch.jit.load(a.network).eval()
    dict_path = os.path.splitext(a.network)[0] + ".dict"
    tokens = {}
    with open(dict_path, encoding="utf-8") as f:
        for line in f:
            tok, _, idx = line.rstrip("\n").partition("\t")
            if idx:
                tokens[int(idx)] = tok
    files = folder_files(a.set) if a.set else validation_files(a.data, a.binding, a.cache)
    start = time.time()
    samples, writers = [], []
    for path in files:
        truth, groups, scores = hypotheses(net, ik, tokens, path)
        y = next((i for i, (answer, _) in enumerate(groups) if answer == truth), -1)
        samples.append((scores, groups, y))
        writers.append(data.writer_of(path, os.path.basename(os.path.dirname(path))))
    print(f"{len(files)} files in {time.time() - start:.0f} s; the answer exact for "
          f"{sum(1 for _, _, y in samples if y == 0)}, the truth among the alternatives for "
          f"{sum(1 for _, _, y in samples if y >= 0)}")
    if a.set:
        report(f"{a.set}, the network's own probabilities",
               *answer_confidence(samples, float(net.confidence_scale), float(net.confidence_none),
                                  list(getattr(net, "confidence_answer", []))))
        return
    # Held out by writer: fit on all folds of writers but one, measure on that one, each in turn.
    names = sorted(set(writers))
    fold_of = [names.index(w) % a.folds for w in writers]
    forms = {False: "a and b alone", True: "a, b and the answer by its margin"}
    held_out = {form: (np.zeros(len(samples)), np.zeros(len(samples), dtype=bool)) for form in forms}
    for f in range(a.folds):
        fit_on = [s for s, k in zip(samples, fold_of) if k != f]
        ab = fit(fit_on)
        held = [i for i, k in enumerate(fold_of) if k == f]
        for with_answer, (conf, right) in held_out.items():
            answer = fit_answer(fit_on, *ab) if with_answer else ()
            conf[held], right[held] = answer_confidence([samples[i] for i in held], *ab, answer)
    for with_answer, (conf, right) in held_out.items():
        print(f"held out, {forms[with_answer]}: ECE {reliability(conf, right)[1] * 100:.2f} %, "
              f"{scores_of(conf, right)}")
    report(f"held-out writers (each of {a.folds} folds fitted on the others)", *held_out[True])
    scale, none = fit(samples)
    answer = fit_answer(samples, scale, none)
    report("all validation writers, fitted on them all", *answer_confidence(samples, scale, none, answer))
    print(f"\nexport with: --confidence {scale:.4f} {none:.4f} {' '.join(f'{v:.4f}' for v in answer)}")


if __name__ == "__main__":
    main()
