"""Composed ink from the training writers' own symbols: sub-expressions cut out of real
expressions (decomposition), a sub-expression swapped for another writer's (recombination),
per-symbol jitter, and several symbols substituted at once.

Only 30 of test2014's 986 truths occur word for word in train2014: the network must read new
writers' symbols inside formulas nobody wrote. The segmentation (which strokes make each
symbol) lets every cut be checked: a piece is kept only when the symbols under it are exactly
the symbols its truth tokens name, so its truth is as exact as the expression's.
"""

import math
from collections import Counter
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

import data

# Truth tokens that name no symbol of their own; a fraction's bar is a "-" of the segmentation.
_STRUCTURE = frozenset(("{", "}", "^", "_"))
# Depth-0 tokens an expression is cut at: each side of a relation, operands of an operator.
CUT_TOKENS = frozenset(("=", "+", "-", "<", ">", "\\leq", "\\geq", "\\neq", "\\times", "\\div", "\\pm",
                        ",", "\\rightarrow", "\\in", "\\cdot"))
MAX_PIECES = 12  # pieces an expression lends: its long truths would otherwise dominate the bank


def truth_symbols(tokens: Sequence[str]) -> Counter:
    return Counter("-" if t == "\\frac" else t for t in tokens if t not in _STRUCTURE)


class Symbol:
    __slots__ = ("token", "strokes", "x0", "x1", "y0", "y1")

    def __init__(self, token: str, strokes: List[int], pts: np.ndarray):
        self.token, self.strokes = token, strokes
        (self.x0, self.y0), (self.x1, self.y1) = pts.min(0), pts.max(0)

    @property
    def cx(self) -> float:
        return (self.x0 + self.x1) / 2

    @property
    def cy(self) -> float:
        return (self.y0 + self.y1) / 2


def symbols(item: Dict) -> Optional[List[Symbol]]:
    """The item's symbols, or None unless every stroke belongs to a labelled symbol and the
    symbols are exactly those the truth names (otherwise no cut could be checked)."""
    groups, toks = item.get("stroke_groups"), item.get("stroke_tokens")
    if not groups or not toks or any(g < 0 for g in groups) or any(t is None for t in toks):
        return None
    members: Dict[int, List[int]] = {}
    for k, g in enumerate(groups):
        members.setdefault(g, []).append(k)
    out = []
    for g, ks in sorted(members.items()):
        if len({toks[k] for k in ks}) != 1:
            return None
        out.append(Symbol(toks[ks[0]], ks, np.concatenate([item["strokes"][k] for k in ks], 0)))
    if Counter(s.token for s in out) != truth_symbols(item["tokens"]):
        return None
    return out


def _closing(tokens: Sequence[str], open_at: int) -> int:
    """Index of the "}" that closes the "{" at `open_at`."""
    depth = 0
    for k in range(open_at, len(tokens)):
        depth += tokens[k] == "{"
        depth -= tokens[k] == "}"
        if depth == 0:
            return k
    return -1


_OPENS = frozenset(("{", "(", "[", "\\{"))
_CLOSES = frozenset(("}", ")", "]", "\\}"))


def _depths(tokens: Sequence[str]) -> List[int]:
    """Each token's nesting in braces and brackets; "|" opens where nothing it could close is
    open, else closes (|a - b| + |c| nests as two pairs)."""
    out, stack = [], []
    for t in tokens:
        if t in _CLOSES or (t == "|" and stack and stack[-1] == "|"):
            if stack:
                stack.pop()
            out.append(len(stack))
        else:
            out.append(len(stack))
            if t in _OPENS or t == "|":
                stack.append(t)
    return out


def cuts(item: Dict, syms: List[Symbol]) -> List[Tuple[int, Symbol]]:
    """(token position, symbol) of every checked depth-0 cut: the symbols left of the cut
    symbol's centre are exactly those of the tokens before it, those right of it those after
    it, and neither side reaches across it."""
    tokens = item["tokens"]
    found = []
    for p, (t, depth) in enumerate(zip(tokens, _depths(tokens))):
        if depth != 0 or t not in CUT_TOKENS or p == 0 or p == len(tokens) - 1:
            continue
        left, right = truth_symbols(tokens[:p]), truth_symbols(tokens[p + 1:])
        for s in syms:
            if s.token != t:
                continue
            a = [o for o in syms if o is not s and o.cx < s.cx]
            b = [o for o in syms if o is not s and o.cx >= s.cx]
            if (Counter(o.token for o in a) == left and Counter(o.token for o in b) == right
                    and all(o.x1 <= s.x1 for o in a) and all(o.x0 >= s.x0 for o in b)):
                found.append((p, s))
                break
    return found


def _bounds(item: Dict, syms: List[Symbol]) -> List[Tuple[int, float]]:
    """(token position, x) of the expression's two ends and of every checked cut, in order."""
    return ([(-1, -math.inf)] + [(p, s.cx) for p, s in cuts(item, syms)] +
            [(len(item["tokens"]), math.inf)])


def _piece(item: Dict, strokes: List[int], tokens: Sequence[str]) -> Dict:
    keep = sorted(strokes)
    return {"strokes": [item["strokes"][k] for k in keep], "tokens": list(tokens),
            "stroke_tokens": [item["stroke_tokens"][k] for k in keep],
            "stroke_groups": [item["stroke_groups"][k] for k in keep],
            "writer": item.get("writer"), "subset": item.get("subset"), "file": item.get("file")}


def _inside(syms: List[Symbol], test) -> List[Symbol]:
    return [o for o in syms if test(o)]


def decompose(item: Dict) -> List[Dict]:
    """Checked sub-expressions of an item, each a piece with its exact truth: every run of
    operands between depth-0 cuts (each side of "=", prefixes and suffixes at operators),
    every fraction's numerator and denominator, and every square root's radicand."""
    syms = symbols(item)
    if syms is None:
        return []
    tokens = item["tokens"]
    out: List[Dict] = []
    seen = set()

    def add(members: List[Symbol], toks: Sequence[str]):
        key = tuple(toks)
        if members and key not in seen and len(toks) < len(tokens):
            seen.add(key)
            out.append(_piece(item, [k for s in members for k in s.strokes], toks))

    bounds = _bounds(item, syms)
    for i in range(len(bounds)):
        for j in range(i + 1, len(bounds)):
            (pa, xa), (pb, xb) = bounds[i], bounds[j]
            if (i, j) != (0, len(bounds) - 1) and pb - pa > 1:
                add(_inside(syms, lambda o: xa < o.cx < xb), tokens[pa + 1:pb])

    for f, t in enumerate(tokens):
        if t == "\\frac" and f + 1 < len(tokens) and tokens[f + 1] == "{":
            c1 = _closing(tokens, f + 1)
            if c1 < 0 or c1 + 1 >= len(tokens) or tokens[c1 + 1] != "{":
                continue
            c2 = _closing(tokens, c1 + 1)
            if c2 < 0:
                continue
            num, den = tokens[f + 2:c1], tokens[c1 + 2:c2]
            for bar in (s for s in syms if s.token == "-"):
                within = lambda o, bar=bar: o is not bar and bar.x0 <= o.cx <= bar.x1
                top = _inside(syms, lambda o: within(o) and o.cy < bar.cy)
                bottom = _inside(syms, lambda o: within(o) and o.cy > bar.cy)
                if (Counter(o.token for o in top) == truth_symbols(num)
                        and Counter(o.token for o in bottom) == truth_symbols(den)):
                    add(top, num)
                    add(bottom, den)
                    break
        elif t == "\\sqrt" and f + 1 < len(tokens) and tokens[f + 1] == "{":
            c = _closing(tokens, f + 1)
            radicand = tokens[f + 2:c] if c > 0 else []
            for root in (s for s in syms if s.token == "\\sqrt"):
                under = _inside(syms, lambda o, r=root: o is not r and r.x0 <= o.cx <= r.x1
                                and r.y0 <= o.cy <= r.y1)
                if Counter(o.token for o in under) == truth_symbols(radicand):
                    add(under, radicand)
                    break
    if len(out) > MAX_PIECES:
        pick = np.random.default_rng(len(tokens) * 7919 + len(out)).permutation(len(out))[:MAX_PIECES]
        out = [out[k] for k in sorted(pick)]
    return out


def operands(item: Dict) -> List[Tuple[int, int, List[int]]]:
    """(first token, end token, strokes) of each run between the item's checked depth-0 cuts,
    the runs a recombination may swap."""
    syms = symbols(item)
    if syms is None:
        return []
    bounds = _bounds(item, syms)
    out = []
    for (pa, xa), (pb, xb) in zip(bounds, bounds[1:]):
        if pb - pa > 1:
            out.append((pa + 1, pb, [k for o in syms if xa < o.cx < xb for k in o.strokes]))
    return out


def _centre_height(strokes: Sequence[np.ndarray]) -> float:
    return float(np.median([(st[:, 1].min() + st[:, 1].max()) / 2 for st in strokes]))


def recombine(item: Dict, piece: Dict, rng: np.random.Generator) -> Optional[Dict]:
    """The item with one of its operand runs replaced by `piece` (another writer's
    sub-expression): the piece scaled to the item's stroke size, its left edge where the run
    began, its stroke centres at the run's height, and the ink right of the run moved by the
    difference in width. None when the item has no run to swap."""
    runs = operands(item)
    if len(runs) < 2 or not piece["strokes"]:
        return None  # a lone run is the whole expression: that is the piece itself
    start, end, ks = runs[int(rng.integers(len(runs)))]
    old = [item["strokes"][k] for k in ks]
    size = data._stroke_size(item["strokes"])
    scale = float(np.clip(size / data._stroke_size(piece["strokes"]), 0.25, 4.0))
    new = [np.asarray(st, np.float32) * scale for st in piece["strokes"]]
    x0_old, x1_old = min(float(st[:, 0].min()) for st in old), max(float(st[:, 0].max()) for st in old)
    x0_new, x1_new = min(float(st[:, 0].min()) for st in new), max(float(st[:, 0].max()) for st in new)
    shift = np.array([x0_old - x0_new, _centre_height(old) - _centre_height(new)], np.float32)
    new = [(st + shift).astype(np.float32) for st in new]
    grow = (x1_new - x0_new) - (x1_old - x0_old)
    run = set(ks)
    strokes, stoks, groups = [], [], []
    base = max(item["stroke_groups"]) + 1
    for k, st in enumerate(item["strokes"]):
        if k == ks[0]:
            strokes.extend(new)
            stoks.extend(piece["stroke_tokens"])
            groups.extend(g + base for g in piece["stroke_groups"])
        if k in run:
            continue
        moved = float(st[:, 0].min()) > x1_old - 1e-6 if len(st) else False
        strokes.append((st + np.array([grow, 0.0], np.float32)).astype(np.float32) if moved else st)
        stoks.append(item["stroke_tokens"][k])
        groups.append(item["stroke_groups"][k])
    tokens = list(item["tokens"][:start]) + list(piece["tokens"]) + list(item["tokens"][end:])
    return {"strokes": strokes, "tokens": tokens, "stroke_tokens": stoks, "stroke_groups": groups}


def jitter_symbols(item: Dict, rng: np.random.Generator, strength: float = 1.0) -> List[np.ndarray]:
    """The item's strokes with every symbol moved, turned and resized on its own, and the
    spacing between symbols stretched: another writer's layout of the same expression. Shifts
    are a share of the typical symbol size (σ 0.06), scales log-normal (σ 0.1), rotations σ 4°;
    the spacing factor 0.85-1.25 moves symbol centres, not their sizes, so fractions and scripts
    keep their arrangement. An item without segmentation comes back as it was."""
    groups = item.get("stroke_groups")
    strokes = item["strokes"]
    if not groups or len(groups) != len(strokes):
        return list(strokes)
    members: Dict[int, List[int]] = {}
    for k, g in enumerate(groups):
        members.setdefault(g if g >= 0 else -1 - k, []).append(k)
    size = data._stroke_size(strokes)
    x_min = min(float(st[:, 0].min()) for st in strokes if len(st))
    spread = math.exp(rng.uniform(math.log(0.85), math.log(1.25)) * strength)
    out = list(strokes)
    for ks in members.values():
        pts = np.concatenate([strokes[k] for k in ks], 0)
        centre = (pts.min(0) + pts.max(0)) / 2
        angle = math.radians(rng.normal(0.0, 4.0 * strength))
        scale = math.exp(rng.normal(0.0, 0.1 * strength))
        c, s = math.cos(angle) * scale, math.sin(angle) * scale
        a = np.array([[c, -s], [s, c]], np.float32)
        target = centre + rng.normal(0.0, 0.06 * strength * size, 2)
        target[0] = x_min + (target[0] - x_min) * spread
        for k in ks:
            out[k] = ((strokes[k] - centre) @ a.T + target).astype(np.float32)
    return out


# Symbols that stand in for each other in substitution, beyond data's letters and digits:
# Greek letters by their height, operators and relations among their own kind.
EXTRA_CLASSES = (
    ("\\alpha", "\\sigma", "\\pi", "\\mu"),
    ("\\beta", "\\theta", "\\lambda", "\\Delta", "\\phi"),
    ("+", "\\times", "\\div", "\\pm"),
    ("=", "<", ">", "\\leq", "\\geq", "\\neq", "\\rightarrow"),
    ("\\sin", "\\cos", "\\tan", "\\log"),
)
CLASS_OF = dict(data.CLASS_OF)
CLASS_OF.update({t: c for c in EXTRA_CLASSES for t in c})


def substitute_many(item: Dict, rng: np.random.Generator, bank, count: int) -> Dict:
    """The item with up to `count` of its symbols replaced one after another (each as
    data.substitute, from every class of CLASS_OF), each symbol at most once, as an item with
    strokes, stroke tokens, groups and tokens."""
    cur = {k: item.get(k) for k in ("strokes", "tokens", "stroke_tokens", "stroke_groups")}
    for _ in range(count):
        nxt = data.substitute_item(cur, rng, bank, CLASS_OF, cur.get("substituted", ()))
        if nxt is cur:
            break
        cur = nxt
    return cur
