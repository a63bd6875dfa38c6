"""Expressions typeset from a truth with the training writers' symbols: the truth parsed into
its tree, a part of it (a script, a fraction part, a radicand) perhaps replaced by the same
kind of part of another truth, and every symbol drawn from another writer's ink, laid out by
TeX-like rules: scripts at 0.6-0.75 of their base raised or lowered by about half an x-height,
a fraction's bar over its wider part at the maths axis, a root's sign stretched over its
radicand. Decomposition and recombination keep the layouts writers made; this makes formulas
and arrangements nobody wrote, with exact truths and segmentation.

Coordinates are y-up inside, in ems (a digit's height), baseline 0; `expression` returns ink
as the data holds it (y down, the library's resolution).
"""

import math
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np

# ---- the truth as a tree --------------------------------------------------------------------
# A row is a list of nodes: ("sym", token), ("group", row) for plain braces,
# ("frac", numerator, denominator), ("sqrt", index or None, radicand), and
# ("script", base node, [(mark, row), ...]) with marks "^" and "_" in the truth's order.

Row = List[tuple]


def parse(tokens: Sequence[str]) -> Optional[Row]:
    """The truth's tree, or None when it is not one (unbalanced, a script with no base)."""
    pos = 0

    def group() -> Row:
        nonlocal pos
        if pos >= len(tokens) or tokens[pos] != "{":
            raise ValueError("group expected")
        pos += 1
        out = row("}")
        pos += 1
        return out

    def row(stop: Optional[str]) -> Row:
        nonlocal pos
        out: Row = []
        while pos < len(tokens) and tokens[pos] != stop:
            t = tokens[pos]
            if t == "}":  # the loop stops at a "}" it waits for
                raise ValueError("unbalanced")
            if t in ("^", "_"):
                if not out or out[-1][0] == "script" and any(m == t for m, _ in out[-1][2]):
                    raise ValueError("script without a base")
                pos += 1
                content = group()
                if out[-1][0] == "script":
                    out[-1][2].append((t, content))
                else:
                    out[-1] = ("script", out[-1], [(t, content)])
                continue
            pos += 1
            if t == "\\frac":
                out.append(("frac", group(), group()))
            elif t == "\\sqrt":
                index = None
                if pos < len(tokens) and tokens[pos] == "[":
                    pos += 1
                    index = row("]")
                    pos += 1
                out.append(("sqrt", index, group()))
            elif t == "{":
                pos -= 1
                out.append(("group", group()))
            else:
                out.append(("sym", t))
        if stop is not None and pos >= len(tokens):
            raise ValueError("unclosed")
        return out

    try:
        return row(None)
    except (ValueError, IndexError):
        return None


def tokens_of(tree: Row) -> List[str]:
    out: List[str] = []

    def node(n):
        kind = n[0]
        if kind == "sym":
            out.append(n[1])
        elif kind == "group":
            braced(n[1])
        elif kind == "frac":
            out.append("\\frac")
            braced(n[1])
            braced(n[2])
        elif kind == "sqrt":
            out.append("\\sqrt")
            if n[1] is not None:
                out.append("[")
                for m in n[1]:
                    node(m)
                out.append("]")
            braced(n[2])
        else:
            node(n[1])
            for mark, r in n[2]:
                out.append(mark)
                braced(r)

    def braced(r):
        out.append("{")
        for m in r:
            node(m)
        out.append("}")

    for n in tree:
        node(n)
    return out


def parts(node) -> List[Tuple[str, Row]]:
    """The rows inside a node, each with its kind: "group", "num", "den", "index", "rad", "^",
    "_", and "base" for a script's base (a row of one)."""
    kind = node[0]
    if kind == "group":
        return [("group", node[1])]
    if kind == "frac":
        return [("num", node[1]), ("den", node[2])]
    if kind == "sqrt":
        return ([("index", node[1])] if node[1] is not None else []) + [("rad", node[2])]
    if kind == "script":
        return [("base", [node[1]])] + list(node[2])
    return []


def rows(tree: Row) -> List[Tuple[str, Row]]:
    """Every row of the tree with its kind, the tree itself ("top") first."""
    out = [("top", tree)]
    for _, r in out:  # grows as it goes
        for n in r:
            out.extend(parts(n))
    return out


_INK_OF = {"frac": "-", "sqrt": "\\sqrt"}  # a fraction's bar, a root's sign
_SWAPPABLE = {"^", "_", "num", "den", "rad"}


def inked(tree: Row) -> set:
    """The tokens whose ink the tree needs: its symbols, "-" for a fraction's bar, "\\sqrt"."""
    return {n[1] if n[0] == "sym" else _INK_OF[n[0]] for _, r in rows(tree) for n in r
            if n[0] == "sym" or n[0] in _INK_OF}


def slots(tree: Row) -> List[Tuple[str, Row]]:
    """(kind, row) of every part a donor's part of the same kind may replace: "^" and "_"
    scripts, "num" and "den" of fractions, "rad" of roots, at any depth."""
    return [(kind, r) for kind, r in rows(tree) if kind in _SWAPPABLE]


def recombined(base: Sequence[str], donor: Sequence[str], rng: np.random.Generator) -> Optional[List[str]]:
    """The base truth with one of its parts replaced by a part of the same kind of the donor,
    or the base as it is when the two share no kind; None when either is no tree."""
    tree, other = parse(base), parse(donor)
    if tree is None or other is None:
        return None
    theirs: Dict[str, List[Row]] = {}
    for kind, r in slots(other):
        theirs.setdefault(kind, []).append(r)
    mine = [(kind, r) for kind, r in slots(tree) if kind in theirs]
    if mine:
        kind, r = mine[int(rng.integers(len(mine)))]
        new = theirs[kind][int(rng.integers(len(theirs[kind])))]
        r[:] = new  # the donor's tree was parsed for this call alone
    return tokens_of(tree)


# ---- symbol shapes --------------------------------------------------------------------------
# Where a symbol sits, in ems over the baseline: (bottom, top), its ink scaled to that height;
# or ("axis", height) centred on the maths axis; or ("wide", width, y) for symbols whose size
# is their width (bars, arrows, ellipses), centred at height y; or ("dot", size, y), whose
# larger extent is its size, whichever way the pen smeared it.
AXIS = 0.3
_X_HEIGHT = set("acemnorsuvwxz") | {"\\alpha", "\\sigma", "\\pi", "\\in"}
_DESCENDERS = set("gpqy") | {"\\gamma", "\\mu"}
_TALL = {"\\beta", "\\phi", "f"}
SHAPES: Dict[str, tuple] = {}
SHAPES.update({t: (0.0, 0.6) for t in _X_HEIGHT})
SHAPES.update({t: (-0.35, 0.6) for t in _DESCENDERS})
SHAPES.update({t: (-0.3, 1.0) for t in _TALL})
SHAPES.update({"i": (0.0, 0.85), "j": (-0.35, 0.85)})
SHAPES.update({t: (-0.25, 1.05) for t in ("(", ")", "[", "]", "\\{", "\\}", "|", "/")})
SHAPES.update({"\\sum": (-0.25, 1.15), "\\int": (-0.45, 1.3), ",": (-0.25, 0.15), "\\prime": (0.55, 1.0),
               "\\infty": (0.05, 0.5)})
SHAPES.update({"+": ("axis", 0.6), "\\pm": ("axis", 0.7), "\\times": ("axis", 0.5), "\\div": ("axis", 0.6),
               "<": ("axis", 0.55), ">": ("axis", 0.55), "\\leq": ("axis", 0.65), "\\geq": ("axis", 0.65),
               "\\neq": ("axis", 0.6), "\\lt": ("axis", 0.55), "\\gt": ("axis", 0.55)})
SHAPES.update({"-": ("wide", 0.6, AXIS), "=": ("wide", 0.6, AXIS), "\\rightarrow": ("wide", 0.9, AXIS),
               "\\cdots": ("wide", 0.8, AXIS), "\\ldots": ("wide", 0.8, 0.06)})
SHAPES.update({".": ("dot", 0.12, 0.06), "\\cdot": ("dot", 0.12, AXIS)})
DEFAULT_SHAPE = (0.0, 1.0)  # digits, capitals, ascenders, functions, most others
RELATIONS = {"=", "<", ">", "\\leq", "\\geq", "\\neq", "\\rightarrow", "\\in", "\\lt", "\\gt"}
OPERATORS = {"+", "-", "\\pm", "\\times", "\\div", "\\cdot"}
LIMITS = {"\\sum", "\\lim"}  # scripts under and over, not beside
FUNCTIONS = {"\\sin", "\\cos", "\\tan", "\\log", "\\lim"}  # several letters, one symbol


class Box:
    """Placed ink: strokes (y up), each stroke's token and symbol number, and the extent
    (width from x 0; ascent and descent from the baseline, descent negative below it)."""

    def __init__(self):
        self.strokes: List[np.ndarray] = []
        self.tokens: List[str] = []
        self.groups: List[int] = []
        self.width, self.ascent, self.descent = 0.0, 0.0, 0.0

    def add(self, other: "Box", dx: float, dy: float) -> None:
        """The other box's ink moved by (dx, dy), its symbols numbered after this box's."""
        off = np.array([dx, dy], np.float32)
        base = self.symbols
        self.strokes += [(s + off).astype(np.float32) for s in other.strokes]
        self.tokens += other.tokens
        self.groups += [g + base for g in other.groups]
        if other.strokes or other.width:
            self.width = max(self.width, dx + other.width)
            self.ascent = max(self.ascent, dy + other.ascent)
            self.descent = min(self.descent, dy + other.descent)

    @property
    def symbols(self) -> int:
        return max(self.groups) + 1 if self.groups else 0


def _extent(strokes: Sequence[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
    pts = np.concatenate(strokes, 0)
    return pts.min(0), pts.max(0)


class Typesetter:
    """Lays out trees in ems with ink from `bank` (token -> instances, each a list of strokes y
    down, from data.symbol_bank)."""

    def __init__(self, bank: Dict[str, List[List[np.ndarray]]], rng: np.random.Generator):
        self.bank, self.rng = bank, rng

    def symbol(self, token: str, scale: float, stretch: Optional[Tuple[float, float]] = None) -> Box:
        """One instance of the token, y up, its left edge at 0; `stretch` (width, height) in
        ems scales it to that box instead of its shape. An instance that its shape would make
        wider than a symbol gets (a flat "t", a stray label) is drawn again, at most 4 times,
        then narrowed to that width."""
        if stretch is not None or SHAPES.get(token, DEFAULT_SHAPE)[0] == "wide":
            return self._drawn(token, scale, stretch)
        widest = (3.0 if token in FUNCTIONS else 1.4) * scale
        for _ in range(4):
            box = self._drawn(token, scale, None)
            if box.width <= widest:
                return box
        f = widest / box.width
        box.strokes = [(s * np.array([f, 1.0], np.float32)).astype(np.float32) for s in box.strokes]
        box.width = widest
        return box

    def _drawn(self, token: str, scale: float, stretch: Optional[Tuple[float, float]]) -> Box:
        inst = self.bank[token][int(self.rng.integers(len(self.bank[token])))]
        strokes = [np.stack([s[:, 0], -s[:, 1]], 1).astype(np.float32) for s in inst]
        lo, hi = _extent(strokes)
        w, h = max(float(hi[0] - lo[0]), 1e-3), max(float(hi[1] - lo[1]), 1e-3)
        jitter = math.exp(self.rng.normal(0.0, 0.08))
        if stretch is not None:
            sx, sy = stretch[0] / w, stretch[1] / h
            y0 = 0.0
        else:
            shape = SHAPES.get(token, DEFAULT_SHAPE)
            if shape[0] in ("wide", "dot"):
                sx = sy = shape[1] * scale * jitter / (w if shape[0] == "wide" else max(w, h))
                y0 = shape[2] * scale - h * sy / 2
            elif shape[0] == "axis":
                sx = sy = shape[1] * scale * jitter / h
                y0 = AXIS * scale - shape[1] * scale * jitter / 2
            else:
                sx = sy = (shape[1] - shape[0]) * scale * jitter / h
                y0 = shape[0] * scale
            y0 += self.rng.normal(0.0, 0.04) * scale
        box = Box()
        box.strokes = [((s - lo) * np.array([sx, sy], np.float32) + np.array([0.0, y0], np.float32)).astype(np.float32)
                       for s in strokes]
        box.tokens = [token] * len(strokes)
        box.groups = [0] * len(strokes)
        box.width, box.descent, box.ascent = w * sx, y0, y0 + h * sy
        return box

    def row(self, nodes: Row, scale: float) -> Box:
        out = Box()
        pen, prev = 0.0, None
        for n in nodes:
            b = self.node(n, scale)
            if prev is not None:
                gap = self.rng.uniform(0.12, 0.4)
                if self._spaced(prev) or self._spaced(n):
                    gap += self.rng.uniform(0.1, 0.35)
                pen += gap * scale
            out.add(b, pen, 0.0)
            pen += b.width
            prev = n
        out.width = pen
        if not nodes:  # an empty group still takes a little room
            out.width, out.ascent = 0.2 * scale, 0.6 * scale
        return out

    @staticmethod
    def _spaced(n) -> bool:
        return n[0] == "sym" and (n[1] in RELATIONS or n[1] in OPERATORS)

    def node(self, n, scale: float) -> Box:
        kind = n[0]
        if kind == "sym":
            return self.symbol(n[1], scale)
        if kind == "group":
            return self.row(n[1], scale)
        if kind == "frac":
            return self.fraction(n[1], n[2], scale)
        if kind == "sqrt":
            return self.root(n[1], n[2], scale)
        return self.scripts(n[1], n[2], scale)

    def fraction(self, num: Row, den: Row, scale: float) -> Box:
        part = scale * self.rng.uniform(0.75, 0.95)
        top, bottom = self.row(num, part), self.row(den, part)
        pad = self.rng.uniform(0.05, 0.25) * scale
        width = max(top.width, bottom.width) + 2 * pad
        bar = self.symbol("-", scale, (width, 0.04 * scale))
        axis = AXIS * scale + self.rng.normal(0.0, 0.03) * scale
        out = Box()
        out.add(bar, 0.0, axis)
        gap = lambda: self.rng.uniform(0.08, 0.25) * scale
        # Roughly centred, never past the bar's ends.
        dx = lambda part: float(np.clip((width - part.width) / 2 + self.rng.normal(0.0, 0.05) * scale,
                                        0.0, width - part.width))
        out.add(top, dx(top), axis + gap() - top.descent)
        out.add(bottom, dx(bottom), axis - gap() - bottom.ascent)
        out.width = width
        return out

    def root(self, index: Optional[Row], radicand: Row, scale: float) -> Box:
        inner = self.row(radicand, scale)
        hook = self.rng.uniform(0.3, 0.5) * scale
        lift = self.rng.uniform(0.1, 0.25) * scale
        height = inner.ascent - inner.descent + lift
        sign = self.symbol("\\sqrt", scale, (hook + inner.width + 0.1 * scale, height))
        out = Box()
        small = None
        left = 0.0
        if index is not None:
            small = self.row(index, scale * 0.5)
            left = max(0.0, small.width - 0.6 * hook)
        out.add(sign, left, inner.descent - 0.05 * scale)
        out.add(inner, left + hook, 0.0)
        if small is not None:
            out.add(small, 0.0, inner.descent + 0.45 * height)
        return out

    def scripts(self, base, marks: List[Tuple[str, Row]], scale: float) -> Box:
        if base[0] == "sym" and base[1] in LIMITS:
            return self.limits(base[1], marks, scale)
        b = self.node(base, scale)
        out = Box()
        out.add(b, 0.0, 0.0)
        size = scale * self.rng.uniform(0.6, 0.75)
        x = b.width + self.rng.uniform(0.0, 0.12) * scale
        width = b.width
        for mark, r in marks:
            s = self.row(r, size)
            if mark == "^":
                dy = max(b.ascent * self.rng.uniform(0.45, 0.7), 0.35 * scale)
            else:
                dy = min(b.descent, 0.0) / 2 - self.rng.uniform(0.15, 0.3) * scale
            out.add(s, x, dy)
            width = max(width, x + s.width)
        out.width = width
        return out

    def limits(self, token: str, marks: List[Tuple[str, Row]], scale: float) -> Box:
        """A sum's or limit's scripts centred under and over it, as they are written."""
        b = self.symbol(token, scale)
        size = scale * self.rng.uniform(0.6, 0.75)
        parts = [(mark, self.row(r, size)) for mark, r in marks]
        width = max([b.width] + [p.width for _, p in parts])
        out = Box()
        _centred(out, b, width, 0.0)
        for mark, p in parts:
            gap = self.rng.uniform(0.05, 0.2) * scale
            _centred(out, p, width, b.ascent + gap - p.descent if mark == "^" else b.descent - gap - p.ascent)
        out.width = width
        return out


def _centred(out: Box, part: Box, width: float, dy: float) -> None:
    out.add(part, (width - part.width) / 2, dy)


def bank_em(bank: Dict[str, List[List[np.ndarray]]]) -> Optional[float]:
    """A digit's median height in the bank's ink: the em the layout measures in."""
    heights = [float(_extent(inst)[1][1] - _extent(inst)[0][1]) for d in "0123456789" for inst in bank.get(d, [])]
    return float(np.median(heights)) if heights else None


def expression(tokens: Sequence[str], bank: Dict[str, List[List[np.ndarray]]], em: float,
               rng: np.random.Generator) -> Optional[Dict]:
    """The truth typeset as an item (strokes y down, tokens, stroke tokens, stroke groups);
    None when it is no tree or names a symbol the bank lacks (a fraction needs "-", a root
    "\\sqrt")."""
    tree = parse(tokens)
    if tree is None or any(t not in bank for t in inked(tree)):
        return None
    box = Typesetter(bank, rng).row(tree, 1.0)
    if not box.strokes:
        return None
    strokes = [np.stack([s[:, 0] * em, -s[:, 1] * em], 1).astype(np.float32) for s in box.strokes]
    lo = np.concatenate(strokes, 0).min(0)
    return {"strokes": [(s - lo).astype(np.float32) for s in strokes], "tokens": list(tokens),
            "stroke_tokens": list(box.tokens), "stroke_groups": list(box.groups)}
