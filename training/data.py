"""CROHME ink for training: reading through the library's binding, the writer-held-out split,
augmentation on the ink, and width-bucketed batches.

The features of every sample come from the library's own code (the ``inktex_py`` binding), so
the network is trained on exactly the tensor a request feeds it. Extraction takes about 2 ms an
expression, against some 150 ms of training compute, so augmented samples are made on the fly
in the loader's worker processes; only the parsed ink is cached.
"""

import math
import os
import pickle
import re
import sys
import zlib
from multiprocessing import Pool
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np


def _repository_root() -> str:
    # Runs go from a copy of this folder inside training/runs/, so look upwards for the root.
    here = os.path.dirname(os.path.abspath(__file__))
    folder = here
    while True:
        if os.path.isfile(os.path.join(folder, "include", "inktex.h")):
            return folder
        parent = os.path.dirname(folder)
        if parent == folder:
            return os.path.dirname(here)
        folder = parent


REPO = _repository_root()
# The folder of the CROHME sets (train2014/, test2014/): $INKTEX_CROHME_DIR, else beside the clone.
DEFAULT_DATA = os.environ.get("INKTEX_CROHME_DIR") or os.path.join(REPO, "..", "shared", "data", "crohme")
DEFAULT_BINDING = os.path.join(REPO, "build", "default", "training")

MARKER = (65535.0, 0.0)
# Share of writers (by a hash of subset and writer) held out for validation.
VALIDATION_PERCENT = 7

_binding = None


def binding(path: Optional[str] = None):
    """The inktex_py module: from `path`, $INKTEX_PY_PATH or the default build folder."""
    global _binding
    if _binding is None:
        # The first folder that exists, and only it: a stale build elsewhere must not win.
        for p in (path, os.environ.get("INKTEX_PY_PATH"), DEFAULT_BINDING):
            if p and os.path.isdir(p):
                if p in sys.path:
                    sys.path.remove(p)
                sys.path.insert(0, p)
                break
        import inktex_py  # noqa: E402
        _binding = inktex_py
    return _binding


# ---- the data set --------------------------------------------------------------------------

_WRITER = re.compile(rb'<annotation type="writer">([^<]*)</annotation>')


def writer_of(path: str, subset: str) -> str:
    """The writer annotation; MathBrush has none, its file names start with the session."""
    with open(path, "rb") as f:
        m = _WRITER.search(f.read())
    if m and m.group(1).strip():
        return m.group(1).strip().decode("utf-8", "replace")
    name = os.path.basename(path)
    return "-".join(name.split("-")[:2]) if subset == "MathBrush" else name


def is_validation(subset: str, writer: str) -> bool:
    return zlib.crc32(f"{subset}/{writer}".encode()) % 100 < VALIDATION_PERCENT


def read_manifest(set_dir: str) -> List[Tuple[str, str]]:
    rows = []
    with open(os.path.join(set_dir, "manifest.tsv"), encoding="utf-8") as f:
        next(f)
        for line in f:
            parts = line.rstrip("\n").split("\t")
            rows.append((parts[0], parts[3]))
    return rows


def _load_one(args):
    set_dir, rel, truth_from_manifest = args
    ik = binding()
    path = os.path.join(set_dir, rel)
    strokes, truth = ik.read_ink(path)
    if truth is None:
        truth = truth_from_manifest
    strokes = [s.astype(np.float32) for s in ik.normalize_resolution(strokes)]
    subset = rel.split("/")[0] if "/" in rel else ""
    return {
        "file": rel,
        "subset": subset,
        "writer": writer_of(path, subset),
        "strokes": strokes,
        "truth": truth,
        "tokens": ik.tokenize_latex(truth),
        **segmentation(ik.read_segmentation(path), len(strokes)),
    }


def segmentation(labels_groups, n_strokes: int) -> Dict:
    """The item's "stroke_tokens" (stroke_tokens) and "stroke_groups" (which strokes make one
    symbol; -1 for none), both None when the file's segmentation does not fit its strokes."""
    labels, groups = labels_groups
    if len(labels) != n_strokes or len(groups) != n_strokes:
        return {"stroke_tokens": None, "stroke_groups": None}
    return {"stroke_tokens": stroke_tokens(labels, n_strokes), "stroke_groups": list(groups)}


_STRUCTURE = frozenset(("{", "}", "^", "_"))


def stroke_tokens(symbols: Sequence[str], n_strokes: int) -> List[Optional[str]]:
    """Each stroke's symbol as one token of the truth's spelling: the label through the shared
    tokeniser (the segmentation writes ``\\lt`` where the normalised truth has ``<``), less
    the braces and script marks it adds (``\\sqrt`` -> ``\\sqrt { }``, ``\\prime`` ->
    ``^ { \\prime }``). None where a stroke has no label or it is not one symbol. A fraction
    bar is labelled "-"."""
    if len(symbols) != n_strokes:
        return [None] * n_strokes
    out: List[Optional[str]] = []
    for label in symbols:
        toks = [t for t in binding().tokenize_latex(label) if t not in _STRUCTURE] if label else []
        out.append(toks[0] if len(toks) == 1 else None)
    return out


def load_set(data_dir: str, set_name: str, cache_dir: Optional[str], workers: int = 8,
             binding_path: Optional[str] = None) -> List[Dict]:
    """Every expression of a set, ink already at the library's resolution. Cached as a pickle
    (about 35 MB for train2014) keyed by the set's manifest."""
    set_dir = os.path.join(data_dir, set_name)
    rows = read_manifest(set_dir)
    with open(os.path.join(set_dir, "manifest.tsv"), "rb") as f:
        key = zlib.crc32(f.read())
    # The version names what an item holds (v2: the segmentation), so an older cache is not reused.
    cache = os.path.join(cache_dir, f"{set_name}-{key:08x}-v2.pkl") if cache_dir else None
    if cache and os.path.exists(cache):
        with open(cache, "rb") as f:
            return pickle.load(f)
    binding(binding_path)
    jobs = [(set_dir, rel, truth) for rel, truth in rows]
    if workers > 1:
        with Pool(workers, initializer=binding, initargs=(binding_path,)) as pool:
            items = pool.map(_load_one, jobs, chunksize=64)
    else:
        items = [_load_one(j) for j in jobs]
    if cache:
        os.makedirs(cache_dir, exist_ok=True)
        tmp = cache + ".tmp"
        with open(tmp, "wb") as f:
            pickle.dump(items, f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(tmp, cache)
    return items


def split(items: List[Dict], all_writers: bool = False) -> Tuple[List[Dict], List[Dict]]:
    """Training and validation expressions, by writer. With `all_writers` the validation
    writers' expressions train too (as copies, so that what training writes into an item
    never reaches validation's): the refit of a recipe already chosen, whose validation
    figures then measure writers it has read."""
    train, val = [], []
    for it in items:
        (val if is_validation(it["subset"], it["writer"]) else train).append(it)
    if all_writers:
        train += [dict(it) for it in val]
    return train, val


# ---- records and augmentation --------------------------------------------------------------

def records_of(strokes: Sequence[np.ndarray]) -> np.ndarray:
    """Strokes already at the library's resolution -> (N, 2) float32 records, a stroke-end
    marker after every stroke (what the ink reader's to_records makes, minus its rescaling)."""
    parts = []
    for s in strokes:
        parts.append(np.asarray(s, dtype=np.float32))
        parts.append(np.array([MARKER], dtype=np.float32))
    return np.concatenate(parts, 0) if parts else np.zeros((0, 2), np.float32)


def resample(stroke: np.ndarray, factor: float) -> np.ndarray:
    """The stroke re-sampled at `factor` times its points, evenly along its arc length."""
    n = len(stroke)
    if n < 2:
        return stroke
    seg = np.sqrt((np.diff(stroke, axis=0) ** 2).sum(1))
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    if cum[-1] <= 0:
        return stroke
    m = max(2, int(round(n * factor)))
    t = np.linspace(0.0, cum[-1], m)
    return np.stack([np.interp(t, cum, stroke[:, 0]), np.interp(t, cum, stroke[:, 1])], 1)


# Share of augmented samples drawn in other units, and the range of the scale (log-uniform).
UNITS = (0.35, 0.25, 4.0)


def augment(strokes: Sequence[np.ndarray], rng: np.random.Generator,
            units: Tuple[float, float, float] = UNITS) -> np.ndarray:
    """A distorted copy of an expression (at the library's resolution) as records.

    Sampling rate, per-stroke placement and point jitter, then one affine map for the whole
    expression (rotation, slant, aspect), then the units: the library sees the host's own
    units, so for a share `units[0]` of the samples the scale is drawn log-uniform from
    `units[1]` to `units[2]` (else from 0.7 to 1.4), and the coordinates are truncated to
    integers by the request like any host's.
    """
    out = []
    rate = math.exp(rng.uniform(math.log(0.4), math.log(3.0))) if rng.random() < 0.6 else 1.0
    jitter = rng.uniform(0.0, 1.0) if rng.random() < 0.5 else 0.0
    for s in strokes:
        s = np.asarray(s, dtype=np.float64)
        if rate != 1.0:
            s = resample(s, rate * math.exp(rng.normal(0.0, 0.1)))
        if rng.random() < 0.3:
            s = s + rng.normal(0.0, 1.5, size=(1, 2))
        if jitter > 0.0 and len(s) > 2:
            noise = rng.normal(0.0, jitter, size=s.shape)
            # Smoothed so that the noise bends the stroke instead of roughening it.
            k = np.array([0.25, 0.5, 0.25])
            noise[:, 0] = np.convolve(noise[:, 0], k, mode="same")
            noise[:, 1] = np.convolve(noise[:, 1], k, mode="same")
            s = s + noise
        out.append(s)
    rot = math.radians(rng.uniform(-6.0, 6.0))
    slant = math.tan(math.radians(rng.uniform(-15.0, 15.0)))
    aspect = math.exp(rng.uniform(-0.15, 0.15))
    if rng.random() < units[0]:
        scale = math.exp(rng.uniform(math.log(units[1]), math.log(units[2])))
    else:
        scale = math.exp(rng.uniform(math.log(0.7), math.log(1.4)))
    c, si = math.cos(rot), math.sin(rot)
    # y grows downwards: a positive slant leans the tops of the letters to the right.
    a = np.array([[c, -si], [si, c]]) @ np.array([[1.0, -slant], [0.0, 1.0]]) @ np.diag([1.0, aspect])
    a = a * scale
    pts = np.concatenate(out, 0)
    origin = pts.min(0)
    res = []
    for s in out:
        res.append((s - origin) @ a.T)
    lo = np.concatenate(res, 0).min(0)
    # Hosts send positive screen or tablet coordinates; keep a small random offset.
    shift = rng.uniform(0.0, 20.0 * scale, size=2)
    return records_of([(s - lo + shift).astype(np.float32) for s in res])


# ---- symbol substitution -------------------------------------------------------------------
#
# Half the validation truths occur word for word in training (writers copied the same formula
# sheets), and the network recalls those far better than new ones. Replacing one symbol of an
# expression by another writer's instance of a different symbol, and its token in the truth,
# gives formulas nobody wrote. Only symbols of one height class stand in for each other, so the
# layout (baseline, scripts) stays what the truth says.

SUBSTITUTION_CLASSES = (
    tuple("0123456789"),
    tuple("acemnorsuvwxz"),  # x-height
    tuple("bdhklt"),  # ascenders
    tuple("gpqy"),  # descenders
    tuple("ABCDEFGHIJKLMNOPQRSTUVWXYZ"),
)
CLASS_OF = {t: c for c in SUBSTITUTION_CLASSES for t in c}


def symbol_groups(item: Dict) -> Dict[int, Tuple[str, List[int]]]:
    """Group number -> (token, indices of its strokes) for the item's labelled symbols."""
    out: Dict[int, Tuple[str, List[int]]] = {}
    groups, toks = item.get("stroke_groups"), item.get("stroke_tokens")
    if not groups or not toks:
        return out
    for k, (g, t) in enumerate(zip(groups, toks)):
        if g >= 0 and t is not None:
            out.setdefault(g, (t, []))[1].append(k)
    return out


def symbol_bank(items: Sequence[Dict], per_token: int, seed: int,
                classes: Dict[str, Tuple[str, ...]] = CLASS_OF) -> Dict[str, List[List[np.ndarray]]]:
    """Up to `per_token` instances (strokes moved to the origin) of every substitutable token."""
    found: Dict[str, List[List[np.ndarray]]] = {}
    for it in items:
        for tok, ks in symbol_groups(it).values():
            if tok in classes:
                found.setdefault(tok, []).append([it["strokes"][k] for k in ks])
    rng = np.random.default_rng(seed)
    bank = {}
    for tok, instances in sorted(found.items()):
        pick = rng.permutation(len(instances))[:per_token]
        bank[tok] = []
        for i in pick:
            strokes = instances[i]
            lo = np.concatenate(strokes, 0).min(0)
            bank[tok].append([(s - lo).astype(np.float32) for s in strokes])
    return bank


def substitute(item: Dict, rng: np.random.Generator, bank: Dict[str, List[List[np.ndarray]]]):
    """(strokes, stroke tokens, truth tokens) with one symbol replaced, or the item's own when
    none can be (substitute_item)."""
    out = substitute_item(item, rng, bank)
    if out is item:
        return item["strokes"], item.get("stroke_tokens"), list(item["tokens"])
    return out["strokes"], out["stroke_tokens"], out["tokens"]


def substitute_item(item: Dict, rng: np.random.Generator, bank: Dict[str, List[List[np.ndarray]]],
                    classes: Dict[str, Tuple[str, ...]] = CLASS_OF, avoid: Sequence[int] = ()) -> Dict:
    """The item with one symbol replaced (strokes, stroke tokens, stroke groups, tokens), or
    the item itself when none can be: the symbol's token must occur once in the truth and
    once in the segmentation (so it is known which truth token the strokes are), and its class
    must offer another token. The stand-in is scaled to the replaced symbol's height and
    centred where it stood; its strokes take the replaced symbol's group. Groups in `avoid`
    are not replaced."""
    groups = symbol_groups(item)
    counts: Dict[str, int] = {}
    for tok, _ in groups.values():
        counts[tok] = counts.get(tok, 0) + 1
    tokens = list(item["tokens"])
    eligible = [g for g, (tok, _) in sorted(groups.items())
                if tok in classes and g not in avoid and counts[tok] == 1 and tokens.count(tok) == 1
                and any(u != tok and u in bank for u in classes[tok])]
    if not eligible:
        return item
    group = eligible[int(rng.integers(len(eligible)))]
    tok, ks = groups[group]
    choices = [u for u in classes[tok] if u != tok and u in bank]
    new = choices[int(rng.integers(len(choices)))]
    instance = bank[new][int(rng.integers(len(bank[new])))]
    old = np.concatenate([item["strokes"][k] for k in ks], 0)
    lo, hi = old.min(0), old.max(0)
    size = np.concatenate(instance, 0).max(0)
    scale = (hi[1] - lo[1]) / size[1] if size[1] > 0 and hi[1] > lo[1] else 1.0
    offset = np.array([(lo[0] + hi[0] - size[0] * scale) / 2.0, lo[1]], np.float32)
    placed = [(s * scale + offset).astype(np.float32) for s in instance]
    strokes, stoks, sgroups = [], [], []
    for k, (s, t, g) in enumerate(zip(item["strokes"], item["stroke_tokens"], item["stroke_groups"])):
        if k == ks[0]:
            strokes.extend(placed)
            stoks.extend([new] * len(placed))
            sgroups.extend([group] * len(placed))
        if k not in ks:
            strokes.append(s)
            stoks.append(t)
            sgroups.append(g)
    tokens[tokens.index(tok)] = new
    return {"strokes": strokes, "stroke_tokens": stoks, "stroke_groups": sgroups, "tokens": tokens,
            "substituted": list(item.get("substituted", [])) + [group]}


def _stroke_size(strokes: Sequence[np.ndarray]) -> float:
    """The median over strokes of each stroke's larger extent: a size that a fraction bar or
    an exponent moves little."""
    sizes = [float(np.ptp(np.asarray(st), 0).max()) for st in strokes if len(st)]
    sizes = [z for z in sizes if z > 0]
    return float(np.median(sizes)) if sizes else 1.0


def _scaled_pair(first: Dict, second: Dict, factor: float, low: float):
    """(first's stroke size, first's strokes, second's strokes scaled to `factor` times that
    size, the scale kept within low..4) for the writers of two expressions as one."""
    size = _stroke_size(first["strokes"])
    scale = float(np.clip(factor * size / _stroke_size(second["strokes"]), low, 4.0))
    return (size, [np.asarray(st, np.float32) for st in first["strokes"]],
            [np.asarray(st, np.float32) * scale for st in second["strokes"]])


def _joined_segmentation(first: Dict, second: Dict, between: List[str]) -> Dict:
    """stroke_tokens and stroke_groups of `first`'s strokes, then one stroke a symbol of its own
    for each token of `between`, then `second`'s, with group numbers kept apart; None where
    either side lacks them."""
    out = {"stroke_tokens": None, "stroke_groups": None}
    if first.get("stroke_tokens") and second.get("stroke_tokens"):
        out["stroke_tokens"] = list(first["stroke_tokens"]) + list(between) + list(second["stroke_tokens"])
        ga, gb = first.get("stroke_groups"), second.get("stroke_groups")
        if ga is not None and gb is not None:
            base = max(ga, default=-1) + 1
            mid = list(range(base, base + len(between)))
            base += len(between)
            out["stroke_groups"] = list(ga) + mid + [g + base if g >= 0 else -1 for g in gb]
    return out


def concatenate(first: Dict, second: Dict, rng: np.random.Generator) -> Dict:
    """An expression of two written side by side: `second` scaled to `first`'s stroke size, the
    medians of the two's stroke centres at one height, a gap of 0.3-1 stroke sizes between
    them; its truth is the two truths one after the other (juxtaposition is a product in
    LaTeX, so that is what the ink says). Segmentation is kept when both have one."""
    size, a, b = _scaled_pair(first, second, 1.0, 0.25)
    centre = lambda strokes: float(np.median([(st[:, 1].min() + st[:, 1].max()) / 2 for st in strokes]))
    right = max(float(st[:, 0].max()) for st in a)
    left = min(float(st[:, 0].min()) for st in b)
    shift = np.array([right + size * rng.uniform(0.3, 1.0) - left, centre(a) - centre(b)], np.float32)
    return {"strokes": a + [(st + shift).astype(np.float32) for st in b],
            "tokens": list(first["tokens"]) + list(second["tokens"]),
            **_joined_segmentation(first, second, [])}


def stack_fraction(top: Dict, bottom: Dict, rng: np.random.Generator) -> Dict:
    """An expression of two written as a fraction: `bottom` scaled to `top`'s stroke size and
    roughly centred under it, a slightly tilted bar reaching past both drawn between them (after
    the numerator, as most writers do); its truth is \\frac { top } { bottom }. The bar's stroke
    is a "-" symbol of its own in the segmentation, as in the data's own fractions."""
    size, a, b = _scaled_pair(top, bottom, 1.0, 0.25)
    extent = lambda strokes, k: (min(float(st[:, k].min()) for st in strokes),
                                 max(float(st[:, k].max()) for st in strokes))
    (ax0, ax1), (_, ay1) = extent(a, 0), extent(a, 1)
    (bx0, bx1), (by0, _) = extent(b, 0), extent(b, 1)
    dx = (ax0 + ax1) / 2 + size * rng.uniform(-0.15, 0.15) - (bx0 + bx1) / 2
    x0 = min(ax0, bx0 + dx) - size * rng.uniform(0.05, 0.3)
    x1 = max(ax1, bx1 + dx) + size * rng.uniform(0.05, 0.3)
    n = max(8, int((x1 - x0) / (0.15 * size)))
    xs = np.linspace(x0, x1, n)
    ys = rng.uniform(-0.04, 0.04) * (xs - x0) + rng.normal(0.0, 0.02 * size, n)  # tilt and tremor
    ys += ay1 + size * rng.uniform(0.15, 0.5) - ys.min()
    bar = np.stack([xs, ys], 1).astype(np.float32)
    shift = np.array([dx, float(ys.max()) + size * rng.uniform(0.15, 0.5) - by0], np.float32)
    return {"strokes": a + [bar] + [(st + shift).astype(np.float32) for st in b],
            "tokens": ["\\frac", "{"] + list(top["tokens"]) + ["}", "{"] + list(bottom["tokens"]) + ["}"],
            **_joined_segmentation(top, bottom, ["-"])}


_GREEK = {"\\alpha", "\\beta", "\\gamma", "\\theta", "\\pi", "\\phi", "\\sigma", "\\mu", "\\lambda",
          "\\Delta"}


def takes_script(tokens: Sequence[str]) -> bool:
    """Whether an exponent or index may follow the expression's last token as the truths write
    it: after a letter, digit, Greek letter or closing parenthesis, never after a group (a
    second script, a fraction) or an operator."""
    if not tokens:
        return False
    t = tokens[-1]
    return (len(t) == 1 and t.isalnum()) or t == ")" or t in _GREEK


def attach_script(base: Dict, script: Dict, rng: np.random.Generator, below: bool) -> Dict:
    """An expression with another written small after it as an exponent (`below`: an index):
    `script` scaled to 0.45-0.7 of `base`'s stroke size, just right of it, its bottom raised
    into the upper half of `base`'s last symbols (its top lowered into their lower half); its
    truth is base ^ { script } (_ for an index). Segmentation is kept when both have one."""
    size, a, b = _scaled_pair(base, script, rng.uniform(0.45, 0.7), 0.1)
    right = max(float(st[:, 0].max()) for st in a)
    last = [st for st in a if float(st[:, 0].max()) >= right - 0.8 * size]  # the last symbols
    y0, y1 = min(float(st[:, 1].min()) for st in last), max(float(st[:, 1].max()) for st in last)
    h = max(y1 - y0, 0.5 * size)
    left = min(float(st[:, 0].min()) for st in b)
    if below:
        dy = y1 - h * rng.uniform(0.15, 0.5) - min(float(st[:, 1].min()) for st in b)
    else:
        dy = y0 + h * rng.uniform(0.15, 0.5) - max(float(st[:, 1].max()) for st in b)
    shift = np.array([right + size * rng.uniform(0.0, 0.25) - left, dy], np.float32)
    return {"strokes": a + [(st + shift).astype(np.float32) for st in b],
            "tokens": list(base["tokens"]) + ["_" if below else "^", "{"] + list(script["tokens"]) + ["}"],
            **_joined_segmentation(base, script, [])}


def pair_entries(widths: Sequence[int], prob: float, limit: int, rng: np.random.Generator) -> List[Tuple[int, ...]]:
    """An epoch's entries: every expression once, a share `prob` of them in random pairs (drawn
    to be written side by side) whose summed width stays within `limit`, the rest alone. No
    random draw at all when prob is 0, so that runs without pairs keep their batches."""
    n = len(widths)
    if prob <= 0 or n < 2:
        return [(i,) for i in range(n)]
    order = [int(i) for i in rng.permutation(n)]
    chosen = set(order[:int(round(n * prob))])
    pool = [i for i in order if i in chosen]
    entries: List[Tuple[int, ...]] = [(i,) for i in order if i not in chosen]
    for k in range(0, len(pool) - 1, 2):
        i, j = pool[k], pool[k + 1]
        entries.extend([(i, j)] if widths[i] + widths[j] <= limit else [(i,), (j,)])
    if len(pool) % 2:
        entries.append((pool[-1],))
    return entries


def sample_image(item: Dict, rng: Optional[np.random.Generator]) -> Optional[np.ndarray]:
    """The uint8 feature image [126, C, 7] of an expression, augmented when `rng` is given;
    None when the library would answer with a diagnostic instead of running the network."""
    return sample_image_spans(item, rng, False)[0]


def sample_image_spans(item: Dict, rng: Optional[np.random.Generator], spans: bool = True,
                       units: Tuple[float, float, float] = UNITS):
    """(image, each stroke's first and last column in it as int32 [strokes, 2]) of
    sample_image's expression; (None, None) for a diagnostic. An item's "strokes" may be any
    strokes (substitute's); `units` as augment's."""
    ik = binding()
    recs = records_of(item["strokes"]) if rng is None else augment(item["strokes"], rng, units)
    try:
        return ik.records_image(recs), (ik.records_stroke_columns(recs) if spans else None)
    except ik.Diagnostic:
        return None, None


def symbol_targets(spans: np.ndarray, tokens: Sequence[Optional[int]], columns: int,
                   stages: int) -> Optional[np.ndarray]:
    """Rows (first', last', token index) in encoder columns, one for every stroke whose symbol
    token is known and that the image still holds; image column c lies under encoder column
    c >> stages (each stride-2 stage halves, centred). `columns` is the encoder's width. None
    when the spans do not pair with the tokens one to one (no targets rather than wrong ones)."""
    if len(spans) != len(tokens):
        return None
    rows = []
    for (a, b), t in zip(spans.tolist(), tokens):
        if t is None or a < 0:
            continue
        rows.append((a >> stages, min(b >> stages, columns - 1), t))
    return np.array(rows, dtype=np.int64).reshape(-1, 3)


# ---- structure targets ---------------------------------------------------------------------

# What encloses a token innermost; "base" for the top level and groups that are only braces.
STRUCTURE_RELATIONS = ("base", "superscript", "subscript", "numerator", "denominator", "radicand", "root index")
_BASE, _SUP, _SUB, _NUM, _DEN, _RAD, _INDEX = range(len(STRUCTURE_RELATIONS))
STRUCTURE_MAX_DEPTH = 5
_OPENS = {"^": _SUP, "_": _SUB, "\\frac": _NUM, "\\sqrt": _RAD}


def structure_of(tokens: Sequence[str]) -> List[Tuple[int, int]]:
    """Each token's place in the expression's tree, as the structure head learns it: (how many
    scripts, fraction parts and root arguments enclose it, at most STRUCTURE_MAX_DEPTH; the
    index in STRUCTURE_RELATIONS of the innermost). A group's braces (a root index's brackets)
    belong inside it, the token that opens it outside. Any other token, END included, is
    where it stands."""
    out: List[Tuple[int, int]] = []
    stack: List[int] = []  # each open brace group or root index: its relation, _BASE for plain braces
    pending = _BASE  # what the next "{" opens
    after_sqrt = False

    def place() -> Tuple[int, int]:
        kinds = [r for r in stack if r != _BASE]
        return min(len(kinds), STRUCTURE_MAX_DEPTH), kinds[-1] if kinds else _BASE

    for t in tokens:
        if t == "{":
            stack.append(pending)
            pending = _BASE
            out.append(place())
        elif t == "}":
            out.append(place())
            if stack and stack.pop() == _NUM:
                pending = _DEN
        elif t == "[" and after_sqrt:
            stack.append(_INDEX)
            out.append(place())
        elif t == "]" and stack and stack[-1] == _INDEX:
            out.append(place())
            stack.pop()
            pending = _RAD
        else:
            out.append(place())
            pending = _OPENS.get(t, _BASE)
        after_sqrt = t == "\\sqrt"
    return out


# ---- batches -------------------------------------------------------------------------------

def bucket_batches(widths: Sequence[int], max_columns: int, max_batch: int, rng: np.random.Generator,
                   pool: int = 64) -> List[List[int]]:
    """Shuffled batches of indices whose (count × widest) stays under `max_columns`: indices are
    shuffled, cut into pools, each pool sorted by width and cut into batches, and the batches
    shuffled again."""
    order = rng.permutation(len(widths))
    batches: List[List[int]] = []
    step = pool * max_batch
    for start in range(0, len(order), step):
        chunk = sorted(order[start:start + step], key=lambda i: widths[i])
        cur: List[int] = []
        widest = 0
        for i in chunk:
            w = max(widest, widths[i])
            if cur and (len(cur) + 1 > max_batch or (len(cur) + 1) * w > max_columns):
                batches.append(cur)
                cur, w = [], widths[i]
            cur.append(int(i))
            widest = w
        if cur:
            batches.append(cur)
    rng.shuffle(batches)
    return batches


def rank_steps(batches: List[List[int]], widths: Sequence[int], world: int,
               rng: np.random.Generator) -> List[List[List[int]]]:
    """Each process's batches step by step (result[rank][step]). Every step waits for the
    slowest process, so the processes' batches at one step should cost the same: the batches
    (their cost: count × widest) are sorted and cut into groups of `world` neighbours, one
    group a step, the steps in random order. The `len % world` batches left over are drawn at
    random, not always the costliest."""
    batches = list(batches)
    order = rng.permutation(len(batches))[:len(batches) - len(batches) % world]
    cost = lambda b: len(b) * max(widths[i] for i in b)
    kept = sorted((batches[i] for i in order), key=cost)
    groups = [kept[g:g + world] for g in range(0, len(kept), world)]
    steps = rng.permutation(len(groups))
    return [[groups[g][r] for g in steps] for r in range(world)]


def collate(images: List[np.ndarray], targets: List[List[int]], symbols: Optional[List] = None,
            vocab_size: int = 0, stages: int = 4):
    """Zero-padded float input [B, 7, 126, Wmax] (the library's byte/255), widths, decoder
    inputs (START + tokens) and targets (tokens + END, -100 beyond). With `symbols` (per
    sample the rows of symbol_targets, or None when it has no segmentation) also the symbol
    targets [B, W', V] (1 where a symbol of that token lies over encoder column w) and their
    weights [B, W'] (0 on padding and on samples without a segmentation)."""
    import torch
    from model import END, START

    b = len(images)
    wmax = max(im.shape[1] for im in images)
    x = torch.zeros((b, 126, wmax, 7), dtype=torch.uint8)
    for i, im in enumerate(images):
        x[i, :, :im.shape[1]] = torch.from_numpy(im)
    # Same operations as the request: permute to [B, 7, R, C], to float, divide by the int 255.
    x = x.permute(0, 3, 1, 2).float().div(255)
    widths = torch.tensor([im.shape[1] for im in images], dtype=torch.long)
    t = max(len(s) for s in targets) + 1
    inp = torch.zeros((b, t), dtype=torch.long)
    tgt = torch.full((b, t), -100, dtype=torch.long)
    for i, s in enumerate(targets):
        inp[i, 0] = START
        inp[i, 1:len(s) + 1] = torch.tensor(s, dtype=torch.long)
        tgt[i, :len(s)] = torch.tensor(s, dtype=torch.long)
        tgt[i, len(s)] = END
    if symbols is None:
        return x, widths, inp, tgt
    from model import reduced_size

    wr = reduced_size(wmax, stages)
    sym = torch.zeros((b, wr, vocab_size), dtype=torch.float32)
    weight = torch.zeros((b, wr), dtype=torch.float32)
    for i, rows in enumerate(symbols):
        if rows is None:
            continue
        weight[i, :reduced_size(images[i].shape[1], stages)] = 1.0
        for a, e, t in rows.tolist():
            sym[i, a:e + 1, t] = 1.0
    return x, widths, inp, tgt, sym, weight


def edit_distance(a: Sequence, b: Sequence) -> int:
    prev = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        cur = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1]))
        prev = cur
    return prev[-1]
