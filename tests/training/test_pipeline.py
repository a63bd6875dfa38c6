#!/usr/bin/env python3
"""The training pipeline end to end on a handful of expressions, and the exported network
against the network contract through the library itself (init and m_inference via ctypes).

    test_pipeline.py --binding DIR --library libinktex.so --data DIR

DIR holds train2014/ with its manifest.tsv: the bundled tests/training/data or the whole set.
"""

import argparse
import ctypes
import datetime
import json
import os
import sys
import tempfile
import unittest
import zipfile
from collections import Counter

import numpy as np
import torch

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "training"))

import averaging  # noqa: E402
import compose  # noqa: E402
import data  # noqa: E402
import eval_report  # noqa: E402
import export  # noqa: E402
import ship  # noqa: E402
import stamp  # noqa: E402
import train  # noqa: E402
import typeset  # noqa: E402
from vocab import Vocabulary  # noqa: E402

ARGS = None
SAMPLES = os.path.join(REPO, "tests", "data", "crohme")


class InkPoint(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("reserved", ctypes.c_char * 8)]


def library():
    lib = ctypes.CDLL(ARGS.library)
    lib.init.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.init.restype = ctypes.c_int32
    lib.m_inference.argtypes = [ctypes.POINTER(InkPoint), ctypes.c_int32]
    lib.m_inference.restype = ctypes.c_char_p
    return lib


def recognize(lib, records: np.ndarray) -> str:
    pts = (InkPoint * len(records))()
    for i, (x, y) in enumerate(records):
        pts[i].x, pts[i].y = float(x), float(y)
    return lib.m_inference(pts, len(records)).decode("utf-8")


class BindingTest(unittest.TestCase):
    def setUp(self):
        self.ik = data.binding(ARGS.binding)

    def test_records_and_tensors_agree_across_paths(self):
        # The training loader builds records from cached normalised strokes and converts cached
        # byte images with torch; both must give exactly the library's records and input.
        strokes, truth = self.ik.read_ink(os.path.join(SAMPLES, "MfrDB0131.inkml"))
        self.assertEqual(self.ik.normalize_latex(truth), "x = 3 ^ { 2 }")
        recs = self.ik.to_records(strokes)
        self.assertTrue(np.array_equal(data.records_of(self.ik.normalize_resolution(strokes)), recs))
        self.assertEqual(int((recs[:, 0] == 65535).sum()), len(strokes))
        want = self.ik.records_tensor(recs)
        image = self.ik.records_image(recs)
        self.assertEqual(want.shape, (1, 7, 126, image.shape[1]))
        self.assertTrue(np.array_equal(self.ik.image_tensor(image), want))
        x, widths, inp, tgt = data.collate([image], [[5, 6]])
        self.assertEqual(x.numpy().tobytes(), want.tobytes())
        self.assertEqual(inp.tolist(), [[1, 5, 6]])
        self.assertEqual(tgt.tolist(), [[5, 6, 0]])

    def test_diagnostics_raise(self):
        line = np.array([[10.0 * i, 50.0] for i in range(40)] + [[65535.0, 0.0]], np.float32)
        with self.assertRaisesRegex(self.ik.Diagnostic, "^Too Fast$"):
            self.ik.records_tensor(line)
        with self.assertRaisesRegex(self.ik.Diagnostic, "^Too Little$"):
            self.ik.records_tensor(line[:29])

    def test_augmented_ink_stays_usable(self):
        strokes, _ = self.ik.read_ink(os.path.join(SAMPLES, "504_em_46.inkml"))
        item = {"strokes": [s.astype(np.float32) for s in self.ik.normalize_resolution(strokes)]}
        widths = set()
        for seed in range(20):
            img = data.sample_image(item, np.random.default_rng(seed))
            self.assertIsNotNone(img)
            self.assertEqual(img.shape[0], 126)
            widths.add(img.shape[1])
        self.assertGreater(len(widths), 5)  # the distortions do change the map

    def test_stroke_columns_cover_the_ink_of_the_image(self):
        path = os.path.join(SAMPLES, "MfrDB0131.inkml")
        strokes, _ = self.ik.read_ink(path)
        seg = data.segmentation(self.ik.read_segmentation(path), len(strokes))
        self.assertEqual(seg["stroke_tokens"], ["x", "x", "=", "=", "3", "2"])
        self.assertEqual(len(set(seg["stroke_groups"])), 4)  # x, =, 3, 2
        self.assertEqual(data.stroke_tokens(["\\sqrt", "\\prime", "\\lt", "", "COMMA"], 5),
                         ["\\sqrt", "\\prime", "<", None, None])
        self.assertEqual(data.stroke_tokens(["x"], 2), [None, None])  # labels that do not fit
        norm = [s.astype(np.float32) for s in self.ik.normalize_resolution(strokes)]
        for rng in (None, np.random.default_rng(3)):
            image, spans = data.sample_image_spans({"strokes": norm}, rng)
            self.assertEqual(spans.shape, (len(strokes), 2))
            inked = set(np.nonzero(image[:, :, 0].any(0))[0].tolist())
            covered = set()
            for a, b in spans.tolist():
                self.assertTrue(0 <= a <= b < image.shape[1])
                covered |= set(range(a, b + 1))
                self.assertTrue(inked & set(range(a, b + 1)))  # each stroke's span holds ink
            self.assertLessEqual(inked, covered)
        # Ink far wider than the limit: the image is cut, so are the spans; strokes past the
        # cut have none.
        wide = [s + np.float32([k * 400.0, 0.0]) for k in range(12) for s in norm]
        image, spans = data.sample_image_spans({"strokes": wide}, None)
        self.assertEqual(image.shape[1], self.ik.CROP_COLUMNS)
        self.assertEqual(spans[-1].tolist(), [-1, -1])
        kept = spans[spans[:, 0] >= 0]
        self.assertTrue(len(kept) > 0 and kept.max() == self.ik.CROP_COLUMNS - 1)

    def test_symbol_targets_mark_the_encoder_columns_under_each_symbol(self):
        spans = np.array([[0, 15], [16, 40], [30, 70], [-1, -1]], np.int32)
        rows = data.symbol_targets(spans, [5, None, 7, 9], 4, 4)
        self.assertEqual(rows.tolist(), [[0, 0, 5], [1, 3, 7]])  # 70 >> 4 = 4, held to 3
        self.assertIsNone(data.symbol_targets(spans, [5, None, 7], 4, 4))
        images = [np.zeros((126, 64, 7), np.uint8), np.zeros((126, 20, 7), np.uint8)]
        x, widths, inp, tgt, sym, weight = data.collate(images, [[5], [7]], [rows, None], 12, 4)
        self.assertEqual(tuple(sym.shape), (2, 4, 12))
        self.assertEqual(weight.tolist(), [[1, 1, 1, 1], [0, 0, 0, 0]])
        self.assertEqual(sym[0].nonzero().tolist(), [[0, 5], [1, 7], [2, 7], [3, 7]])
        self.assertEqual(float(sym[1].sum()), 0.0)
        # The loss: near 0 for confident right answers; a masked sample's logits do not count.
        logits = (sym * 2 - 1) * 30.0
        self.assertLess(float(train.symbol_loss(logits, sym, weight)), 1e-6)
        logits[1] = 30.0
        self.assertLess(float(train.symbol_loss(logits, sym, weight)), 1e-6)
        logits[0, 0, 5] = -30.0
        self.assertAlmostEqual(float(train.symbol_loss(logits, sym, weight)), 30.0 / 4, places=3)

    def test_substitution_replaces_one_symbol_and_its_token(self):
        def box(x0, y0, w, h):
            return np.array([[x0, y0], [x0 + w, y0 + h]], np.float32)

        item = {"tokens": ["x", "+", "1"], "strokes": [box(0, 10, 20, 30), box(0, 40, 20, -30),
                                                        box(30, 20, 10, 0), box(35, 15, 0, 10),
                                                        box(50, 0, 2, 40)],
                "stroke_tokens": ["x", "x", "+", "+", "1"], "stroke_groups": [0, 0, 1, 1, 2]}
        bank = data.symbol_bank([{"strokes": [box(5, 5, 10, 20)], "stroke_tokens": ["7"], "stroke_groups": [0]}],
                                10, 0)
        self.assertEqual(bank["7"][0][0].tolist(), [[0, 0], [10, 20]])  # moved to the origin
        strokes, stoks, toks = data.substitute(item, np.random.default_rng(0), bank)
        self.assertEqual(toks, ["x", "+", "7"])  # only the digit has a stand-in in its class
        self.assertEqual(stoks, ["x", "x", "+", "+", "7"])
        self.assertEqual(len(strokes), 5)
        # The stand-in takes the replaced symbol's height (scale 2 here) and its centre.
        self.assertEqual(strokes[4].tolist(), [[41.0, 0.0], [61.0, 40.0]])
        for k in range(4):
            self.assertIs(strokes[k], item["strokes"][k])

        # No stand-in: the token occurs twice in the truth, or there is no segmentation.
        for tokens, groups in ((["x", "+", "1", "1"], [0, 0, 1, 1, 2]), (["x", "+", "1"], None)):
            other = dict(item, tokens=tokens, stroke_groups=groups)
            strokes, _, toks = data.substitute(other, np.random.default_rng(0), bank)
            self.assertEqual(toks, tokens)
            self.assertIs(strokes, item["strokes"])

    def sample_item(self, name):
        ik = self.ik
        path = os.path.join(SAMPLES, name)
        strokes, truth = ik.read_ink(path)
        strokes = [st.astype(np.float32) for st in ik.normalize_resolution(strokes)]
        return {"strokes": strokes, "tokens": ik.tokenize_latex(truth),
                **data.segmentation(ik.read_segmentation(path), len(strokes))}

    def test_pairs_are_written_side_by_side(self):
        item = self.sample_item
        a, b = item("512_em_281.inkml"), item("RIT_2014_233.inkml")
        b["strokes"] = [st * 3 for st in b["strokes"]]  # written three times as large
        pair = data.concatenate(a, b, np.random.default_rng(0))
        n = len(a["strokes"])
        self.assertEqual(pair["tokens"], a["tokens"] + b["tokens"])
        self.assertEqual(pair["stroke_tokens"], a["stroke_tokens"] + b["stroke_tokens"])
        first, second = pair["strokes"][:n], pair["strokes"][n:]
        self.assertTrue(all(x is y or np.array_equal(x, y) for x, y in zip(first, a["strokes"])))
        gap = min(st[:, 0].min() for st in second) - max(st[:, 0].max() for st in first)
        size = data._stroke_size(a["strokes"])
        self.assertTrue(0.3 * size <= gap <= 1.0 * size, (gap, size))
        self.assertAlmostEqual(data._stroke_size(second) / size, 1.0, places=4)
        self.assertFalse(set(pair["stroke_groups"][:n]) & set(g for g in pair["stroke_groups"][n:] if g >= 0))
        wide = data.sample_image(pair, None).shape[1]
        self.assertGreater(wide, max(data.sample_image(a, None).shape[1], data.sample_image(b, None).shape[1]))
        self.assertIsNone(data.concatenate(a, dict(b, stroke_tokens=None), np.random.default_rng(0))["stroke_groups"])

        # Through a training batch: the pair's target is the two targets joined, its symbol
        # targets come from both segmentations.
        tokens = sorted(set(a["tokens"] + b["tokens"] + a["stroke_tokens"] + b["stroke_tokens"]) - {None})
        index = {t: k + 2 for k, t in enumerate(tokens)}
        for it in (a, b):
            it["stroke_ids"] = train.stroke_ids(it["stroke_tokens"], index)
        targets = [[index[t] for t in it["tokens"]] for it in (a, b)]
        ds = train.BatchSet([a, b], targets, [[0]], 0, 0, 0.0, ARGS.binding, vocab_size=len(index) + 2,
                            stages=4, entries=[(0, 1)])
        x, _, _, tgt, sym, weight = ds[0]
        self.assertEqual(tgt[0].tolist(), targets[0] + targets[1] + [0])
        # Drawn from the sample's generator (seed, epoch, both expressions): reproducible.
        same = data.concatenate(a, b, np.random.default_rng([0, 0, 0, 1]))
        self.assertEqual(x.size(3), data.sample_image(same, None).shape[1])
        marked = set(sym[0].nonzero()[:, 1].tolist())
        self.assertEqual(marked, {index[t] for t in a["stroke_tokens"] + b["stroke_tokens"] if t is not None})

        # As a fraction: numerator, bar, denominator from top to bottom, the bar across both,
        # the bar a "-" symbol of its own; through a batch, the target is \\frac { a } { b }.
        frac = data.stack_fraction(a, b, np.random.default_rng(1))
        self.assertEqual(frac["tokens"], ["\\frac", "{"] + a["tokens"] + ["}", "{"] + b["tokens"] + ["}"])
        self.assertEqual(frac["stroke_tokens"], a["stroke_tokens"] + ["-"] + b["stroke_tokens"])
        top, bar, bottom = frac["strokes"][:n], frac["strokes"][n], frac["strokes"][n + 1:]
        self.assertLess(max(st[:, 1].max() for st in top), bar[:, 1].min())
        self.assertLess(bar[:, 1].max(), min(st[:, 1].min() for st in bottom))
        for part in (top, bottom):
            self.assertLess(bar[:, 0].min(), min(st[:, 0].min() for st in part))
            self.assertGreater(bar[:, 0].max(), max(st[:, 0].max() for st in part))
        groups = frac["stroke_groups"]
        self.assertEqual(len(set(groups[:n]) | {groups[n]} | set(groups[n + 1:])),
                         len(set(groups[:n])) + 1 + len(set(groups[n + 1:])))
        index["-"], index["\\frac"], index["{"], index["}"] = 90, 91, 92, 93
        ds = train.BatchSet([a, b], targets, [[0]], 0, 0, 0.0, ARGS.binding, vocab_size=100,
                            stages=4, index=index, entries=[(0, 1)], fraction_share=1.0)
        x, _, _, tgt, sym, _ = ds[0]
        self.assertEqual(tgt[0].tolist(), [91, 92] + targets[0] + [93, 92] + targets[1] + [93, 0])
        self.assertIn(90, sym[0].nonzero()[:, 1].tolist())
        self.assertLessEqual(x.size(3), wide)

        widths = [100] * 50 + [1500] * 50
        entries = data.pair_entries(widths, 0.6, 2000, np.random.default_rng(3))
        self.assertEqual(sorted(i for e in entries for i in e), list(range(100)))
        pairs = [e for e in entries if len(e) == 2]
        self.assertTrue(pairs and all(widths[i] + widths[j] <= 2000 for i, j in pairs))
        rng = np.random.default_rng(4)
        self.assertEqual(data.pair_entries(widths, 0.0, 2000, rng), [(i,) for i in range(100)])
        self.assertEqual(rng.random(), np.random.default_rng(4).random())  # drew nothing

    def test_batches_are_cut_by_the_widths_the_epoch_draws(self):
        # Augmentation and pairs move a map's width far from its clean width; batches cut by the
        # drawn widths hold exactly those maps, so each keeps to its column budget.
        names = ["504_em_46.inkml", "512_em_281.inkml", "MfrDB0131.inkml", "RIT_2014_233.inkml",
                 "formulaire008-equation067.inkml"]
        items = [self.sample_item(n) for n in names]
        targets = [[2] * len(it["tokens"]) for it in items]
        entries = [(i,) for i in range(5)] + [(0, 1), (2, 3), (4, 0)]
        ds = train.BatchSet(items, targets, [], 3, 7, 1.0, ARGS.binding, entries=entries)
        drawn = train.drawn_widths(ds, len(entries), 0, 1)
        clean = [sum(data.sample_image(items[i], None).shape[1] for i in e) for e in entries]
        self.assertNotEqual(drawn, clean)
        ds.batches = [[e] for e in range(len(entries))]
        self.assertEqual([ds[k][0].size(3) for k in range(len(entries))], drawn)

        budget = max(drawn) + 1
        ds.batches = data.bucket_batches(drawn, budget, 8, np.random.default_rng(0))
        self.assertGreater(max(len(b) for b in ds.batches), 1)
        for k, b in enumerate(ds.batches):
            x = ds[k][0]
            self.assertLessEqual(x.size(0) * x.size(3), budget)

    def test_short_expressions_become_exponents_and_indices(self):
        for tokens, takes in ((["x"], True), (["2", "\\gamma"], True), (["(", "a", ")"], True),
                              (["x", "+"], False), (["x", "^", "{", "2", "}"], False), ([], False)):
            self.assertEqual(data.takes_script(tokens), takes, tokens)
        base, script = self.sample_item("formulaire008-equation067.inkml"), self.sample_item("RIT_2014_233.inkml")
        n, size = len(base["strokes"]), data._stroke_size(base["strokes"])
        right = max(st[:, 0].max() for st in base["strokes"])
        last = [st for st in base["strokes"] if st[:, 0].max() >= right - 0.8 * size]
        y0, y1 = min(st[:, 1].min() for st in last), max(st[:, 1].max() for st in last)
        for below, mark in ((False, "^"), (True, "_")):
            for seed in range(5):
                out = data.attach_script(base, script, np.random.default_rng(seed), below)
                self.assertEqual(out["tokens"], base["tokens"] + [mark, "{"] + script["tokens"] + ["}"])
                self.assertEqual(out["stroke_tokens"], base["stroke_tokens"] + script["stroke_tokens"])
                small = out["strokes"][n:]
                self.assertTrue(0.45 - 1e-4 <= data._stroke_size(small) / size <= 0.7 + 1e-4)
                self.assertGreaterEqual(min(st[:, 0].min() for st in small), right)
                top, bottom = min(st[:, 1].min() for st in small), max(st[:, 1].max() for st in small)
                if below:  # its top in the lower half of the last symbols: an index
                    self.assertTrue(y0 + (y1 - y0) / 2 <= top < y1, (top, y0, y1))
                else:  # its bottom in their upper half: an exponent
                    self.assertTrue(y0 < bottom <= y0 + (y1 - y0) / 2, (bottom, y0, y1))

        # Through a batch: the target is base ^ { script } or base _ { script }; a script too long
        # or a base that takes none is written side by side.
        tokens = sorted(set(base["tokens"] + script["tokens"] + ["^", "_"]))
        index = {t: k + 2 for k, t in enumerate(tokens)}
        long_script = dict(script, tokens=script["tokens"] + ["+", "A", "+"])
        items = [base, script, long_script, dict(base, tokens=base["tokens"] + [","])]
        targets = [[index.get(t, 2) for t in it["tokens"]] for it in items]
        seen = set()
        for epoch in range(12):
            for entry in ((0, 1), (0, 2), (3, 1)):
                ds = train.BatchSet(items, targets, [[0]], epoch, 0, 0.0, ARGS.binding, index=index,
                                    entries=[entry], script_share=1.0)
                tgt = ds[0][3][0].tolist()
                ta, tb = targets[entry[0]], targets[entry[1]]
                if entry == (0, 1):
                    self.assertIn(tgt[len(ta)], (index["^"], index["_"]))
                    self.assertEqual(tgt, ta + [tgt[len(ta)], index["{"]] + tb + [index["}"], 0])
                    seen.add(tgt[len(ta)])
                else:
                    self.assertEqual(tgt, ta + tb + [0])
        self.assertEqual(seen, {index["^"], index["_"]})

    def test_width_buckets_cover_every_index_once(self):
        widths = list(np.random.default_rng(0).integers(20, 1500, 500))
        batches = data.bucket_batches(widths, 3000, 16, np.random.default_rng(1))
        flat = sorted(i for b in batches for i in b)
        self.assertEqual(flat, list(range(500)))
        for b in batches:
            self.assertLessEqual(len(b), 16)
            self.assertTrue(len(b) == 1 or len(b) * max(widths[i] for i in b) <= 3000)

        # Spread over 3 processes: all but len % 3 batches, each once, the same number a process,
        # and at every step the processes' costs are neighbours in the sorted costs.
        steps = data.rank_steps(batches, widths, 3, np.random.default_rng(2))
        cost = lambda b: len(b) * max(widths[i] for i in b)
        dealt = [tuple(b) for r in steps for b in r]
        self.assertEqual(len(set(dealt)), len(dealt))
        self.assertTrue(set(dealt) <= set(map(tuple, batches)))
        self.assertEqual([len(r) for r in steps], [len(batches) // 3] * 3)
        spans = sorted((min(cost(r[k]) for r in steps), max(cost(r[k]) for r in steps))
                       for k in range(len(steps[0])))
        for (_, hi), (lo, _) in zip(spans, spans[1:]):
            self.assertLessEqual(hi, lo)
        self.assertNotEqual([cost(b) for b in steps[0]], sorted(cost(b) for b in steps[0]))

    def test_validation_writers_are_not_training_writers(self):
        items = [{"subset": s, "writer": f"w{i}"} for s in ("HAMEX", "KAIST") for i in range(200)]
        tr, va = data.split(items)
        self.assertTrue(va and tr)
        self.assertFalse({(i["subset"], i["writer"]) for i in tr} & {(i["subset"], i["writer"]) for i in va})
        # The refit trains on every writer; what it writes into its items stays out of validation's.
        tr_all, va_all = data.split(items, all_writers=True)
        self.assertEqual(va_all, va)
        self.assertEqual(tr_all, tr + va)
        for it in tr_all:
            it["width"] = 1
        self.assertFalse(any("width" in it for it in va_all))


class TypesetTest(unittest.TestCase):
    BOX = np.array([[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]], np.float32)  # every symbol a square

    def boxes(self, item):
        """Each symbol's (token, x0, y0, x1, y1), y down, in ems."""
        out = []
        for g in sorted(set(item["stroke_groups"])):
            ks = [k for k, h in enumerate(item["stroke_groups"]) if h == g]
            pts = np.concatenate([item["strokes"][k] for k in ks]) / 10.0
            out.append((item["stroke_tokens"][ks[0]], *pts.min(0), *pts.max(0)))
        return out

    def test_trees_give_back_their_truths(self):
        for truth in [r"x ^ { 2 } _ { i }", r"\frac { a } { \sqrt [ 3 ] { b } }", r"[ 0 , 1 ) \cup { x }",
                      r"\sum _ { i = 1 } ^ { n } i", r"( a ] ^ { 2 }"]:
            self.assertEqual(typeset.tokens_of(typeset.parse(truth.split())), truth.split(), truth)
        for bad in ["x ^", "{ x", "x }", "^ { 2 }", "x ^ { a } ^ { b }", r"\frac { a }", r"\sqrt [ 3 { b }"]:
            self.assertIsNone(typeset.parse(bad.split()), bad)
        rng = np.random.default_rng(0)
        for _ in range(10):
            out = typeset.recombined(r"\frac { a } { b } + x ^ { 2 }".split(), r"\frac { c + d } { e }".split(), rng)
            self.assertIn(" ".join(out), [r"\frac { c + d } { b } + x ^ { 2 }", r"\frac { a } { c + d } + x ^ { 2 }",
                                          r"\frac { e } { b } + x ^ { 2 }", r"\frac { a } { e } + x ^ { 2 }"])
        self.assertEqual(typeset.recombined("x ^ { 2 }".split(), r"\sqrt { y }".split(), rng), "x ^ { 2 }".split())
        self.assertIsNone(typeset.recombined("x ^".split(), "y".split(), rng))

    def test_layout_places_scripts_fractions_roots_and_limits(self):
        bank = {t: [[self.BOX]] for t in ["x", "2", "i", "a", "b", "n", "-", "\\sqrt", "\\sum"]}
        self.assertEqual(typeset.bank_em(bank), 10.0)
        for seed in range(8):
            rng = np.random.default_rng(seed)
            (_, *x), (_, *two) = self.boxes(typeset.expression("x ^ { 2 }".split(), bank, 10.0, rng))
            self.assertGreaterEqual(two[0], x[2] - 0.01)  # right of its base
            self.assertGreater(x[3] - two[3], 0.25)  # its bottom well above the base's
            (_, *x), (_, *i) = self.boxes(typeset.expression("x _ { i }".split(), bank, 10.0, rng))
            self.assertGreater(i[3] - x[3], 0.1)  # below the baseline
            self.assertLess(i[1], x[3])  # and still beside the base
            got = {t: b for t, *b in self.boxes(typeset.expression(r"\frac { a } { b }".split(), bank, 10.0, rng))}
            a, b, bar = got["a"], got["b"], got["-"]
            self.assertLess(a[3], bar[1])
            self.assertGreater(b[1], bar[3])
            self.assertLessEqual(bar[0], min(a[0], b[0]))
            self.assertGreaterEqual(bar[2], max(a[2], b[2]))
            self.assertLess(bar[3] - bar[1], 0.1)  # a bar, however the "-" was drawn
            (_, *root), (_, *x) = self.boxes(typeset.expression(r"\sqrt { x }".split(), bank, 10.0, rng))
            self.assertTrue(root[0] < x[0] and x[2] <= root[2] + 1e-4 and root[1] < x[1])
            got = {t: b for t, *b in self.boxes(typeset.expression(r"\sum _ { i } ^ { n } x".split(), bank, 10.0, rng))}
            self.assertGreater(got["i"][1], got["\\sum"][3])  # under
            self.assertLess(got["n"][3], got["\\sum"][1])  # over
            self.assertGreater(got["x"][0], got["\\sum"][2])
        # A flat instance (a stray label) would make a symbol wider than any: narrowed.
        flat = typeset.expression(["x"], {"x": [[np.array([[0, 0], [100, 1]], np.float32)]]}, 10.0,
                                  np.random.default_rng(0))
        self.assertLessEqual(float(flat["strokes"][0][:, 0].max()), 14.0 + 1e-3)
        item = typeset.expression(r"x + \frac { a } { b }".split(), bank, 10.0, np.random.default_rng(0))
        self.assertIsNone(item)  # "+" has no ink in this bank
        item = typeset.expression(r"x ^ { \frac { a } { b } }".split(), bank, 10.0, np.random.default_rng(0))
        self.assertEqual(item["stroke_tokens"], ["x", "-", "a", "b"])
        self.assertEqual(len(set(item["stroke_groups"])), 4)
        self.assertIsNotNone(compose.symbols(item))


class ComposeTest(unittest.TestCase):
    """Composed ink from real expressions: every piece's truth must name exactly the symbols
    under it, or the network learns wrong labels."""

    @classmethod
    def setUpClass(cls):
        data.binding(ARGS.binding)
        items = data.load_set(ARGS.data, "train2014", None, 1, ARGS.binding)
        cls.items = {it["file"].split("/")[-1]: it for it in items}

    def test_pieces_are_checked_sub_expressions(self):
        cases = {
            # each side of a relation and every run between operators, brackets kept whole
            "MfrDB3821.inkml": ["| a - b |", "| a - b | \\leq | a - c |", "| a - c |",
                                "| a - c | + | c - b |", "| c - b |"],
            # a fraction and its parts
            "MfrDB1936.inkml": ["x", "\\frac { c - b } { a }", "c - b", "a"],
            # a radicand; the root itself is a side of "="
            "formulaire023-equation043.inkml": ["c", "\\sqrt { a ^ { 2 } - b ^ { 2 } }", "a ^ { 2 } - b ^ { 2 }"],
            # a comma inside brackets is no cut
            "formulaire008-equation069.inkml": [],
        }
        for name, expected in cases.items():
            with self.subTest(name):
                item = self.items[name]
                pieces = compose.decompose(item)
                self.assertEqual([" ".join(p["tokens"]) for p in pieces], expected)
                for p in pieces:
                    self.assertEqual(compose.truth_symbols(p["tokens"]), Counter(p["stroke_tokens"][k] for k in
                                     {p["stroke_groups"].index(g) for g in p["stroke_groups"]}))
        # Symbols that do not match the truth leave nothing to check a cut against.
        broken = dict(self.items["MfrDB1936.inkml"])
        broken["stroke_tokens"] = ["y" if t == "x" else t for t in broken["stroke_tokens"]]
        self.assertEqual(compose.decompose(broken), [])
        self.assertEqual(compose.decompose(dict(broken, stroke_groups=None)), [])

    def test_recombination_swaps_an_operand_and_moves_the_ink_after_it(self):
        item = self.items["MfrDB3821.inkml"]  # | a - b | \leq | a - c | + | c - b |
        piece = compose.decompose(self.items["MfrDB1936.inkml"])[1]  # \frac { c - b } { a }
        runs = compose.operands(item)
        self.assertEqual([" ".join(item["tokens"][a:b]) for a, b, _ in runs], ["| a - b |", "| a - c |", "| c - b |"])
        out = None
        for seed in range(20):  # until the middle operand is drawn
            out = compose.recombine(item, piece, np.random.default_rng(seed))
            if out["tokens"][9:11] == ["\\frac", "{"]:
                break
        self.assertEqual(" ".join(out["tokens"]), "| a - b | \\leq \\frac { c - b } { a } + | c - b |")
        n = len(item["strokes"])
        _, _, middle = runs[1]
        self.assertEqual(len(out["strokes"]), n - len(middle) + len(piece["strokes"]))
        syms = compose.symbols(out)
        self.assertIsNotNone(syms)  # groups stay distinct and match the new truth
        # The last operand keeps its shape, moved right by the difference in width.
        _, _, last = runs[2]
        width = lambda sts: max(float(s[:, 0].max()) for s in sts) - min(float(s[:, 0].min()) for s in sts)
        old = [item["strokes"][k] for k in middle]
        size = data._stroke_size(item["strokes"])
        scale = float(np.clip(size / data._stroke_size(piece["strokes"]), 0.25, 4.0))
        grow = width([s * scale for s in piece["strokes"]]) - width(old)
        tail = [s for s, g in zip(out["strokes"], out["stroke_groups"]) if g in {item["stroke_groups"][k] for k in last}]
        for a, b in zip([item["strokes"][k] for k in sorted(last)], tail):
            np.testing.assert_allclose(b - a, np.broadcast_to([grow, 0.0], a.shape), atol=1e-3)
        # An expression with one operand has none to swap.
        self.assertIsNone(compose.recombine(self.items["formulaire008-equation069.inkml"], piece,
                                            np.random.default_rng(0)))

    def test_symbol_jitter_moves_each_symbol_as_one(self):
        item = self.items["MfrDB3821.inkml"]
        out = compose.jitter_symbols(item, np.random.default_rng(5))
        groups = item["stroke_groups"]
        moved = 0
        for g in set(groups):
            ks = [k for k, h in enumerate(groups) if h == g]
            a = np.concatenate([item["strokes"][k] for k in ks], 0)
            b = np.concatenate([out[k] for k in ks], 0)
            # A similarity: distances between the symbol's points all scale by one factor.
            da = np.linalg.norm(a[:, None] - a[None], axis=-1)
            db = np.linalg.norm(b[:, None] - b[None], axis=-1)
            ratio = db[da > 1] / da[da > 1]
            self.assertLess(ratio.max() - ratio.min(), 1e-3)
            moved += not np.allclose(a, b)
        self.assertEqual(moved, len(set(groups)))
        self.assertEqual(compose.jitter_symbols(dict(item, stroke_groups=None), np.random.default_rng(5)),
                         list(item["strokes"]))

    def test_several_symbols_are_substituted_and_their_tokens_follow(self):
        item = self.items["MfrDB3821.inkml"]  # | a - b | \leq | a - c | + | c - b |: only \leq, + are single
        bank = data.symbol_bank(list(self.items.values()), 10, 0, compose.CLASS_OF)
        out = compose.substitute_many(item, np.random.default_rng(2), bank, 5)
        changed = [(a, b) for a, b in zip(item["tokens"], out["tokens"]) if a != b]
        self.assertEqual(sorted(a for a, _ in changed), ["+", "\\leq"])
        for a, b in changed:
            self.assertIs(compose.CLASS_OF[a], compose.CLASS_OF[b])
        self.assertIsNotNone(compose.symbols(out))

    def test_composed_entries_make_their_share_of_an_epoch(self):
        items = [{"writer": "w%d" % (k % 3)} for k in range(30)]
        entries = train.composed_entries(items, 10, [0, 1, 2], 0.4, 60, np.random.default_rng(0))
        self.assertEqual(len(entries), 40)  # 40 of 100
        pieces = [e for e in entries if len(e) == 1]
        swaps = [e for e in entries if len(e) == 3]
        self.assertEqual((len(pieces), len(swaps)), (20, 20))
        self.assertTrue(all(10 <= e[0] < 30 for e in pieces))
        self.assertTrue(all(i in (0, 1, 2) and 10 <= j < 30 and k == train.BatchSet.RECOMBINE for i, j, k in swaps))

    def test_typeset_entries_draw_a_recombined_truth_with_matching_ink(self):
        items = list(self.items.values())
        vocab = Vocabulary.build(it["tokens"] for it in items)
        inked = {t for it in items for t in it["stroke_tokens"] or [] if t}
        ds = train.BatchSet(items, [vocab.encode(it["tokens"]) for it in items], [], 0, 1, 0.0, ARGS.binding,
                            index=vocab.index, typeset_bank=data.symbol_bank(items, 5, 0, dict.fromkeys(inked)))
        entries = train.typeset_entries(10, 0.5, len(items), np.random.default_rng(0))
        self.assertEqual(len(entries), 5)
        drawn = 0
        for i, j, kind in entries + [(i, j, train.BatchSet.TYPESET) for i in range(len(items)) for j in (0, 1)]:
            self.assertEqual(kind, train.BatchSet.TYPESET)
            item, target = ds.expression((i, j, kind), np.random.default_rng(i))
            self.assertEqual(target, vocab.encode(item["tokens"]))
            if item is items[i]:
                continue  # a truth the bank cannot ink: the real expression instead
            drawn += 1
            self.assertIsNotNone(typeset.parse(item["tokens"]))
            self.assertIsNotNone(compose.symbols(item), item["tokens"])  # its ink names exactly its symbols
        self.assertGreater(drawn, len(items))

    def test_stochastic_depth_is_off_when_serving(self):
        from model import Encoder
        torch.manual_seed(0)
        plain = Encoder(16, [8, 16, 16, 16], 1).eval()
        dropping = Encoder(16, [8, 16, 16, 16], 1, drop_path=0.5).eval()
        dropping.load_state_dict(plain.state_dict())
        x = torch.rand(2, 7, 126, 64)
        self.assertTrue(torch.equal(plain(x), dropping(x)))
        self.assertEqual([round(b.drop, 3) for b in dropping.body], [0.167, 0.333, 0.5])
        dropping.train()
        torch.manual_seed(1)
        outs = {tuple(dropping(x).flatten()[:4].tolist()) for _ in range(6)}
        self.assertGreater(len(outs), 1)


class DecodingTest(unittest.TestCase):
    """The cached step-by-step decoders must agree with the teacher-forced network they are
    trained as: greedy decoding is the argmax of its own teacher-forced logits, and a beam of
    one (with its shared-memory attention) is greedy decoding."""

    def test_cached_decoding_matches_teacher_forcing(self):
        # With coverage the stepwise decoders carry the attention sums that teacher forcing
        # computes as a cumulative sum; its refinement is made non-zero so that it matters.
        from model import Recognizer
        for coverage in (False, True):
            with self.subTest(coverage=coverage):
                torch.manual_seed(3)
                m = Recognizer(20, d_model=32, heads=4, layers=2, ff=64, widths=[8, 8, 16, 16], max_steps=12,
                               coverage=coverage).eval()
                x = (torch.rand(1, 7, 126, 90) > 0.9).float()
                with torch.no_grad():
                    for layer in m.layers if coverage else []:
                        torch.nn.init.normal_(layer.refine.out.weight, std=0.5)
                    g = m.greedy(x, torch.tensor([90]), 12)[0]
                    steps = g.tolist()
                    n = steps.index(0) + 1 if 0 in steps else len(steps)
                    inp = torch.tensor([[1] + steps[:n - 1]])
                    forced = m.logits(x, torch.tensor([90]), inp)[0]
                    forced[:, 1] = float("-inf")
                    self.assertEqual(forced.argmax(-1).tolist(), steps[:n])
                    seq, prob = torch.jit.script(m).beam_search(x, 1, 12)
                self.assertEqual(seq.tolist()[:n], steps[:n])
                self.assertEqual(seq.tolist()[-1], 0)
                self.assertEqual(prob.shape, seq.shape)

    def test_fresh_modules_leave_a_trained_network_unchanged(self):
        # A trained network gains coverage, context layers, decoder layers or extra blocks by
        # loading its weights into one with them: until they learn, the answers must be the old
        # network's.
        from model import Recognizer, grow
        torch.manual_seed(5)
        base = dict(d_model=32, heads=4, layers=2, ff=64, widths=[8, 8, 16, 16])
        old = Recognizer(20, **base).eval()
        x = (torch.rand(1, 7, 126, 80) > 0.9).float()
        tok = torch.tensor([[1, 5, 6, 7, 5, 6]])
        for option, *parts in ((dict(coverage=True), ".refine."), (dict(context=2), "context."),
                               (dict(layers=4, coverage=True), "layers.2.", "layers.3.", ".refine."),
                               (dict(extra_blocks=2), "encoder.body.6.", "encoder.body.7.")):
            with self.subTest(**option):
                new = Recognizer(20, **dict(base, **option)).eval()
                missing, unexpected = new.load_state_dict(old.state_dict(), strict=False)
                self.assertEqual(unexpected, [])
                self.assertTrue(missing and all(any(p in k for p in parts) for k in missing), missing)
                self.assertEqual(grow(new, missing), [])
                with torch.no_grad():
                    self.assertTrue(torch.equal(old.logits(x, torch.tensor([80]), tok),
                                               new.logits(x, torch.tensor([80]), tok)))
        # Decoder layers grow only at the end: weights missing a middle layer do not fit.
        short = {k: v for k, v in Recognizer(20, **dict(base, layers=3)).state_dict().items()
                 if not k.startswith("layers.1.")}
        new = Recognizer(20, **dict(base, layers=3))
        missing, _ = new.load_state_dict(short, strict=False)
        self.assertTrue(grow(new, missing))

    def test_seeded_extra_block_is_the_block_before_it_scaled(self):
        # Seeded from a trained block, an extra block adds that block's residual branch, scaled,
        # to its input: the copy must carry the batch norms' statistics as well as the weights.
        from model import Recognizer, grow
        torch.manual_seed(6)
        m = Recognizer(20, d_model=32, heads=4, layers=2, ff=64, widths=[8, 8, 16, 16], extra_blocks=1)
        source = m.encoder.body[5]
        with torch.no_grad():
            source.bn2.running_mean.normal_()
            source.bn2.running_var.uniform_(0.5, 2.0)
            source.bn2.bias.normal_()
        missing, _ = m.load_state_dict({k: v for k, v in m.state_dict().items()
                                         if not k.startswith("encoder.body.6.")}, strict=False)
        self.assertEqual(grow(m, missing, 0.25), [])
        m.eval()
        z = torch.rand(1, 16, 8, 6)
        with torch.no_grad():
            branch = source.bn2(source.conv2(torch.relu(source.bn1(source.conv1(z)))))
            self.assertTrue(torch.allclose(m.encoder.body[6](z), torch.relu(z + 0.25 * branch), atol=1e-6))

    def test_beam_of_one_ignores_an_ending_it_did_not_choose(self):
        # Fixed answer probabilities: token 2 always first, the ending always second. Greedy
        # decoding never ends; a beam of one must not stop on the runner-up ending either.
        from model import Recognizer
        m = Recognizer(6, d_model=16, heads=2, layers=1, ff=32, widths=[8, 8, 8, 8], max_steps=7).eval()
        with torch.no_grad():
            m.out.weight.zero_()
            m.out.bias.copy_(torch.tensor([1.0, 0.0, 2.0, -5.0, -5.0, -5.0]))
        x = torch.zeros(1, 7, 126, 40)
        seq, prob = torch.jit.script(m).beam_search(x, 1, 7)
        self.assertEqual(seq.tolist(), [2] * 7 + [0])
        self.assertEqual(m.greedy(x, torch.tensor([40]), 7)[0].tolist(), [2] * 7)
        seq3, _ = torch.jit.script(m).beam_search(x, 3, 7)
        self.assertEqual(seq3.tolist()[-1], 0)

    def test_alternatives_are_the_finished_hypotheses_ranked_with_calibrated_probabilities(self):
        # Fixed step probabilities (the output layer ignores its input): every hypothesis's
        # score is known. The alternatives are distinct finished ones, best first, the answer
        # first; their probabilities follow the calibration, with "none of them" taking a share.
        from model import Recognizer
        m = Recognizer(6, d_model=16, heads=2, layers=1, ff=32, widths=[8, 8, 8, 8], max_steps=6).eval()
        bias = torch.tensor([1.2, 0.0, 1.5, 1.0, -5.0, -5.0])
        with torch.no_grad():
            m.out.weight.zero_()
            m.out.bias.copy_(bias)
        m.use_confidence(3.0, -0.5)
        lp = torch.log_softmax(bias, 0)  # START is forbidden after the softmax
        x = torch.zeros(1, 7, 126, 40)
        for net in (m, torch.jit.script(m)):
            seqs, (_, alternatives, probs) = net(x)
            rows = [r[:r.index(0)] for r in alternatives.tolist()]
            self.assertEqual(rows[0], seqs[0].tolist()[:-1])
            self.assertEqual(len({tuple(r) for r in rows}), len(rows))
            self.assertGreater(len(rows), 2)
            # The answer ranks first by log-probability a step; the probabilities follow the
            # whole log-probability, and the others come in their order.
            totals = torch.tensor([(lp[r].sum() + lp[0]).item() for r in rows])
            norms = totals / torch.tensor([len(r) + 1.0 for r in rows])
            self.assertEqual(int(norms.argmax()), 0, norms)
            expected = torch.softmax(torch.cat([3.0 * totals, torch.tensor([-0.5])]), 0)[:-1]
            self.assertTrue(torch.allclose(probs, expected, atol=1e-6), (probs, expected))
            self.assertTrue(bool((probs[2:] <= probs[1:-1]).all()), probs)
            self.assertGreater(float(probs[1]), float(probs[0]))  # the short ending beats the answer
            self.assertLess(float(probs.sum()), 1.0)
            before = probs.numpy()
        # The answer's own calibration, as served, is the formula calibration.py fits: its
        # probability moves with its margin, the others keep their proportions.
        import calibration
        m.use_confidence(3.0, -0.5, [0.2, 0.7, 0.4])
        for net in (m, torch.jit.script(m)):
            _, (_, alternatives, probs) = net(x)
            rows = [r[:r.index(0)] for r in alternatives.tolist()]
            totals = np.array([(lp[r].sum() + lp[0]).item() for r in rows])
            expected = calibration.hypothesis_probabilities(totals, 3.0, -0.5, [0.2, 0.7, 0.4])
            self.assertTrue(np.allclose(probs.numpy(), expected, atol=1e-6), (probs, expected))
            self.assertFalse(np.isclose(float(probs[0]), float(before[0]), rtol=0.5), (probs, before))
            self.assertTrue(np.allclose(probs[1:].numpy() / probs[1].item(), before[1:] / before[1], atol=1e-5))
            self.assertLess(float(probs.sum()), 1.0)
        # Ranked by whole log-probability, the short ending is the answer; with a calibration
        # that doubts the answer, no other reading is given more than the answer.
        m.rank_whole = True
        for answer in (None, [-12.0, 0.7, 0.4]):
            m.use_confidence(3.0, -0.5, answer)
            for net in (m, torch.jit.script(m)):
                seqs, (_, alternatives, probs) = net(x)
                rows = [r[:r.index(0)] for r in alternatives.tolist()]
                totals = np.array([(lp[r].sum() + lp[0]).item() for r in rows])
                self.assertEqual(int(totals.argmax()), 0, totals)
                self.assertEqual(rows[0], seqs[0].tolist()[:-1])
                self.assertTrue(bool((probs[1:] <= probs[:-1]).all()), probs)
                expected = calibration.hypothesis_probabilities(totals, 3.0, -0.5, answer or (), cap=True)
                self.assertTrue(np.allclose(probs.numpy(), expected, atol=1e-6), (probs, expected))
        self.assertAlmostEqual(float(probs[0]), float(probs[1]), places=6)  # capped at the answer's

    def test_repeat_limits_stop_a_looping_hypothesis(self):
        # The same fixed network as above loops on token 2 ("3 3 3 3 ..."): with a limit of 3
        # repeats of one token the search may not take a fourth 2; token 3, the next best,
        # breaks the run, and every answer keeps to the limits.
        from model import Recognizer
        m = Recognizer(6, d_model=16, heads=2, layers=1, ff=32, widths=[8, 8, 8, 8], max_steps=12).eval()
        with torch.no_grad():
            m.out.weight.zero_()
            m.out.bias.copy_(torch.tensor([1.0, 0.0, 2.0, 1.5, -5.0, -5.0]))
        m.use_repeat_limits([3, 2])
        x = torch.zeros(1, 7, 126, 40)
        for beam in (1, 3):
            seq = torch.jit.script(m).beam_search(x, beam, 12)[0].tolist()
            self.assertEqual(seq[-1], 0)
            body = seq[:-1]
            if beam == 1:
                self.assertEqual(body, [2, 2, 2, 3] * 3)
            for p, limit in ((1, 3), (2, 2)):
                for i in range(len(body) - p * (limit + 1) + 1):
                    unit = body[i:i + p]
                    self.assertNotEqual(body[i:i + p * (limit + 1)], unit * (limit + 1), (beam, body))

        cases = [  # (sequence, next token, limits, loops)
            ([2, 2, 2], 2, [3], True),
            ([2, 2], 2, [3], False),
            ([5, 2, 2, 2], 2, [3], True),
            ([4, 5, 4, 5], 4, [3, 2], False),  # 4 5 4 5 4: a unit of 2 twice, then one more token
            ([4, 5, 4, 5, 4], 5, [3, 2], True),  # 4 5 three times
            ([4, 5, 4, 5, 4], 5, [3, 3], False),
            ([7, 4, 5, 4], 5, [1, 1], True),
            ([], 2, [1], False),
            ([2], 2, [1], True),
            ([2, 9, 2, 9], 2, [1, 1], True),  # t as far back as the longest unit
            ([2, 9, 9, 9], 2, [1, 1], False),  # t only beyond it
        ]
        for seq, t, limits, loops in cases:
            m.use_repeat_limits(limits)
            self.assertEqual(m.loops(seq, t), loops, (seq, t, limits))

    def test_a_network_file_exports_again_with_its_settings_and_answers(self):
        # Every part the file must describe: coverage, a context layer, an extra block, the
        # grammar with brackets, repeat limits, a beam and step bound, an identity.
        torch.manual_seed(3)
        config = dict(vocab_size=14, d_model=32, heads=4, layers=2, ff=64, dropout=0.1, widths=[8, 8, 16, 16],
                      blocks=2, extra_blocks=1, symbol_head=False, r2l=False, coverage=True, context=1,
                      mask_padding=True)
        from model import Recognizer
        state = Recognizer(**config).state_dict()
        for k, v in state.items():  # the fresh modules start as identities: give them weights
            if k.endswith(("weight", "bias")) and ("refine.out" in k or "context" in k or "bn2" in k):
                v.copy_(torch.randn_like(v) * 0.3)
        state["out.weight"].normal_(0, 1.0)  # answers that differ with the input
        state["out.bias"].copy_(torch.tensor([-1.0, 0] + [0.5] * 12))
        grammar = ([2, 3, 4, 5, 6, 7, 8, 9], [(10, 11, 0), (8, 9, 0), (12, 13, 1)])
        model = export.build(state, config, 3, 14, grammar, [3, 2, 2], (4.0, -2.5, 0.1, 0.8, 0.3))
        identity = stamp.identity_record("small", "2026-01-02", None)
        with tempfile.TemporaryDirectory() as tmp:
            first, again = os.path.join(tmp, "a.pt"), os.path.join(tmp, "b.pt")
            export.save(model, first, 14, export.contract_input(), identity)
            export.reexport(first, again)
            settings = export.network_settings(again)
            nets = [torch.jit.load(first), torch.jit.load(again)]
        got_state, got_config, beam, steps, got_grammar, limits, confidence, got_identity, ranked = settings
        self.assertEqual(got_config, config)
        self.assertEqual((beam, steps, got_grammar, limits, confidence, got_identity, ranked),
                         (3, 14, grammar, [3, 2, 2], (4.0, -2.5, 0.1, 0.8, 0.3), identity, True))
        # The served form exports again as it is: the same weights, not folded a second time.
        served = model.state_dict()
        self.assertEqual(set(got_state), set(served))
        for k, v in served.items():
            self.assertTrue(torch.equal(got_state[k], v), k)
        answers = set()
        with torch.no_grad():
            for seed in range(4):
                torch.manual_seed(seed)
                x = (torch.rand(1, 7, 126, 40 + 8 * seed) > 0.9).float()
                outs = [net(x) for net in nets] + [model(x)]
                seqs = [out[0][0].tolist() for out in outs]
                self.assertEqual(seqs[0], seqs[1], seed)
                self.assertEqual(seqs[0], seqs[2], seed)
                for out in outs[1:]:
                    self.assertTrue(torch.equal(out[1][1], outs[0][1][1]), seed)
                    self.assertTrue(torch.allclose(out[1][2], outs[0][1][2]), seed)
                answers.add(tuple(seqs[0]))
        self.assertGreater(len(answers), 1)  # the inputs do reach the answers

    def test_repeat_limits_come_from_the_training_truths(self):
        truths = [list("x=0000"), list("abab+c"), list("q")]
        self.assertEqual(export.repeat_limits_of(truths, periods=3, margin=1), [5, 3, 2])
        self.assertEqual(export.repeat_limits_of([[]], periods=2, margin=1), [1, 1])

    def test_grammar_keeps_braces_and_brackets_balanced_and_groups_braced(self):
        # Tokens 2..11 play { } _ ^ \\frac \\sqrt [ ] ( ). Random small networks whose ending
        # is likely enough to finish: unconstrained they emit stray braces, brackets and bare
        # scripts; with the grammar every finished answer parses and every cut-off one is a
        # valid prefix.
        from model import Recognizer
        OPEN, CLOSE, SUB, SUP, FRAC, SQRT, LSQ, RSQ, LPAR, RPAR = range(2, 12)

        def violation(seq, finished):
            stack, need = [], None
            for t in seq:
                if need is not None and t not in need[0]:
                    return f"{t} where {need[0]} must follow"
                numerator = need is not None and need[1]
                root = need is not None and LSQ in need[0]
                need = None
                if t == OPEN:
                    stack.append("numerator" if numerator else "brace")
                elif t == CLOSE:
                    if not stack or stack[-1] not in ("brace", "numerator"):
                        return "} closes no brace"
                    if stack.pop() == "numerator":
                        need = ((OPEN,), False)
                elif t in (SUB, SUP):
                    need = ((OPEN,), False)
                elif t == FRAC:
                    need = ((OPEN,), True)
                elif t == SQRT:
                    need = ((OPEN, LSQ), False)
                elif t == LSQ and root:
                    stack.append("index")
                elif t == RSQ and stack and stack[-1] == "index":
                    stack.pop()
                    need = ((OPEN,), False)
                elif t in (LSQ, LPAR):
                    stack.append("bracket")
                elif t in (RSQ, RPAR):
                    if not stack or stack[-1] != "bracket":
                        return "bracket closes no bracket"
                    stack.pop()
            if finished and (stack or need):
                return "ends inside a group"
            return None

        free = brackets_free = constrained = brackets_closed = 0
        for seed in range(12):
            torch.manual_seed(seed)
            m = Recognizer(12, d_model=32, heads=4, layers=2, ff=64, widths=[8, 8, 16, 16], max_steps=16).eval()
            with torch.no_grad():
                m.out.bias.copy_(torch.tensor([1.5, 0, 0.8, 0.8, 0.5, 0.5, 0.5, 0.5, 0.8, 0.8, 0.8, 0.8]))
            x = (torch.rand(2, 7, 126, 50) > 0.9).float()
            with torch.no_grad():
                plain = m.greedy(x, torch.tensor([50, 50]), 16).tolist()
                net = torch.jit.script(m)
                plain.append(net.beam_search(x[:1], 3, 16)[0].tolist())
                m.use_grammar([OPEN, CLOSE, SUB, SUP, FRAC, SQRT, LSQ, RSQ], [(LPAR, RPAR, 0), (LSQ, RSQ, 0)])
                net = torch.jit.script(m)
                ruled = m.greedy(x, torch.tensor([50, 50]), 16).tolist()
                ruled.append(net.beam_search(x[:1], 3, 16)[0].tolist())
            for seqs, count in ((plain, False), (ruled, True)):
                for s in seqs:
                    body = s[:s.index(0)] if 0 in s else s
                    bad = violation(body, 0 in s and len(body) < 16)
                    if count:
                        self.assertIsNone(bad, (seed, s))
                        constrained += 1
                        brackets_closed += RPAR in body or RSQ in body
                    else:
                        free += bad is not None
                        brackets_free += bad == "bracket closes no bracket"
        self.assertGreater(free, 0)  # the networks do need the grammar
        self.assertGreater(brackets_free, 0)
        self.assertGreater(brackets_closed, 0)  # and the bracket rules were put to work
        self.assertEqual(constrained, 36)

    def test_an_answer_cut_off_at_max_steps_is_closed_within_them(self):
        # Fixed step probabilities that never let a hypothesis end: the answer at max_steps is
        # cut back to the longest prefix whose groups, root indices and brackets close within
        # max_steps, and so closed.
        from model import Recognizer
        OPEN, CLOSE, SUB, SUP, FRAC, SQRT, LSQ, RSQ, LPAR, RPAR = range(2, 12)
        cases = [  # favoured tokens (bias), max_steps, answer
            ({FRAC: 2.0, OPEN: 1.0}, 9, [FRAC, OPEN, CLOSE, OPEN, CLOSE]),
            ({LPAR: 2.0}, 7, [LPAR, LPAR, LPAR, RPAR, RPAR, RPAR]),
            ({SQRT: 2.0, LSQ: 1.5, OPEN: 1.0}, 8, [SQRT, LSQ, SQRT, OPEN, CLOSE, RSQ, OPEN, CLOSE]),
        ]
        for favoured, steps, answer in cases:
            m = Recognizer(12, d_model=16, heads=2, layers=1, ff=32, widths=[8, 8, 8, 8], max_steps=steps).eval()
            bias = torch.full((12,), -5.0)
            for t, b in favoured.items():
                bias[t] = b
            with torch.no_grad():
                m.out.weight.zero_()
                m.out.bias.copy_(bias)
            m.use_grammar([OPEN, CLOSE, SUB, SUP, FRAC, SQRT, LSQ, RSQ], [(LPAR, RPAR, 0), (LSQ, RSQ, 0)])
            x = torch.zeros(1, 7, 126, 40)
            for net in (m, torch.jit.script(m)):
                seq, prob = net.beam_search(x, 1, steps)
                self.assertEqual(seq.tolist(), answer + [0], favoured)
                self.assertEqual(prob.numel(), seq.numel())

    def test_grammar_accepts_and_rejects_bracketed_answers(self):
        # Walks the served dictionary's grammar over whole answers: a token the mask forbids, or
        # an END forbidden where the answer stops, rejects it.
        from model import Recognizer
        vocab = Vocabulary.read(os.path.join(REPO, "models", "inktex.dict"))
        m = Recognizer(len(vocab), d_model=32, heads=4, layers=1, ff=64, widths=[8, 8, 16, 16])
        m.use_grammar(export.grammar_indices(vocab), export.grammar_brackets(vocab))

        def accepted(text):
            need, stack = m.FREE, []
            for t in vocab.encode(text.split()) + [m.end_index]:
                logp = m.grammar_mask(torch.zeros(1, len(vocab)), [need], [stack])
                if logp[0, t] == float("-inf"):
                    return False
                need, stack = m.grammar_next(need, stack, t)
            return True

        for text, ok in [("( a + b ) [ c ]", True),
                         ("[ 0 , 1 )", True),  # round and square close each other
                         ("\\{ x \\}", True),
                         ("\\sqrt [ 3 ] { x } ( y )", True),
                         ("\\frac { ( a ) } { [ b ] }", True),
                         ("a )", False),
                         ("( a", False),
                         ("\\{ x )", False),
                         ("\\sqrt [ 3 ) { x }", False),  # a root's index closes with ]
                         ("\\sqrt [ 3 ] x", False),  # and a braced argument follows
                         ("\\frac { ( a } { b ) }", False),  # brackets nest within braces
                         ("x ^ { ) }", False)]:
            self.assertEqual(accepted(text), ok, text)

    def test_right_to_left_targets_reverse_each_truth(self):
        from model import reversed_targets
        _, _, _, tgt = data.collate([np.zeros((126, 20, 7), np.uint8)] * 3, [[5, 6, 7], [8], []])
        inp_r, tgt_r = reversed_targets(tgt)
        self.assertEqual(inp_r.tolist(), [[0, 7, 6, 5], [0, 8, 0, 0], [0, 0, 0, 0]])
        self.assertEqual(tgt_r.tolist(), [[7, 6, 5, 1], [8, 1, -100, -100], [1, -100, -100, -100]])

    def test_input_noise_touches_only_truth_tokens(self):
        from model import reversed_targets
        _, _, inp, tgt = data.collate([np.zeros((126, 20, 7), np.uint8)] * 2, [[5, 6, 7], [8]])
        inp_r, tgt_r = reversed_targets(tgt)
        for i, t in ((inp, tgt), (inp_r, tgt_r)):
            self.assertTrue(torch.equal(train.noisy_inputs(i, t, 0.0, 9), i))
            torch.manual_seed(0)
            noisy = train.noisy_inputs(i, t, 1.0, 9)
            truth = torch.tensor([[False, True, True, True], [False, True, False, False]])
            self.assertTrue(torch.equal(noisy[~truth], i[~truth]))  # first input and padding kept
            self.assertTrue(bool(((noisy[truth] >= 2) & (noisy[truth] < 9)).all()))
            self.assertFalse(torch.equal(noisy[truth], i[truth]))

    def test_structure_targets_place_each_token_in_the_tree(self):
        tokens = r"x ^ { 2 } \frac { a _ { i } } { \sqrt [ 3 ] { b } } { c } ( ] ^ { \frac { 1 } { y } }".split()
        got = [(d, data.STRUCTURE_RELATIONS[r]) for d, r in data.structure_of(tokens)]
        base, sup = (0, "base"), (1, "superscript")
        expected = [base, base, sup, sup, sup,  # x ^ { 2 }
                    base, (1, "numerator"), (1, "numerator"), (1, "numerator"),  # \frac { a _
                    (2, "subscript"), (2, "subscript"), (2, "subscript"), (1, "numerator"),  # { i } }
                    (1, "denominator"), (1, "denominator"),  # { \sqrt
                    (2, "root index"), (2, "root index"), (2, "root index"),  # [ 3 ]
                    (2, "radicand"), (2, "radicand"), (2, "radicand"), (1, "denominator"),  # { b } }
                    base, base, base,  # plain braces { c }
                    base, base,  # brackets outside a root are symbols: ( ]
                    base, sup, sup, (2, "numerator"), (2, "numerator"), (2, "numerator"),  # ^ { \frac { 1 }
                    (2, "denominator"), (2, "denominator"), (2, "denominator"), sup]  # { y } }
        self.assertEqual(got, expected)
        deep = "x" + " ^ { x" * 7 + " }" * 7
        self.assertEqual(max(d for d, _ in data.structure_of(deep.split())), data.STRUCTURE_MAX_DEPTH)
        # As batches hold them: indices, END after the truth, padding -100 left alone.
        names = ["<end>", "<start>", "x", "^", "{", "}"]
        tgt = torch.tensor([[2, 3, 4, 2, 5, 0], [2, 0, -100, -100, -100, -100]])
        depth, relation = train.structure_targets(tgt, names)
        self.assertEqual(depth.tolist(), [[0, 0, 1, 1, 1, 0], [0, 0, -100, -100, -100, -100]])
        self.assertEqual(relation.tolist(), [[0, 0, 1, 1, 1, 0], [0, 0, -100, -100, -100, -100]])

    def test_rescoring_picks_the_best_hypothesis_in_both_directions(self):
        # Teacher-forced log-probabilities are the reference: right to left, END starts and START
        # ends the reversed tokens. Seeds 2 and 4 give beams where the two directions disagree.
        from model import Recognizer

        def summed(m, x, inp, tgt):
            lp = torch.log_softmax(m.logits(x, torch.tensor([x.size(3)]), torch.tensor([inp]))[0], -1)
            return float(sum(lp[i, t] for i, t in enumerate(tgt)))

        for seed in (2, 4):
            torch.manual_seed(seed)
            m = Recognizer(12, d_model=32, heads=4, layers=2, ff=64, widths=[8, 8, 16, 16], max_steps=10,
                           r2l=True).eval()
            x = (torch.rand(1, 7, 126, 60) > 0.9).float()
            with torch.no_grad():
                net = torch.jit.script(m)
                both = net.beam_search(x, 4, 10)[0].tolist()[:-1]
                net.rerank = False
                ahead = net.beam_search(x, 4, 10)[0].tolist()[:-1]
                forward = {tuple(s): summed(m, x, [1] + s, s + [0]) / (len(s) + 1) for s in (both, ahead)}
                back = {tuple(s): summed(m, x, [0] + s[::-1], s[::-1] + [1]) / (len(s) + 1) for s in (both, ahead)}
                scored = m.reversed_scores(m.encode(x), 8, 60, [torch.tensor(s, dtype=torch.long)
                                                                  for s in (both, ahead, [])])
            self.assertNotEqual(both, ahead, seed)
            self.assertGreater(forward[tuple(both)] + back[tuple(both)], forward[tuple(ahead)] + back[tuple(ahead)])
            self.assertGreater(forward[tuple(ahead)], forward[tuple(both)])
            # Sequences of different lengths scored in one padded batch, as each alone.
            alone = [back[tuple(both)] * (len(both) + 1), back[tuple(ahead)] * (len(ahead) + 1),
                     summed(m, x, [0], [1])]
            self.assertTrue(np.allclose(scored.tolist(), alone, atol=1e-4), (scored, alone))

    def test_padding_does_not_change_a_batch_member(self):
        # Coverage's convolution reaches into padded columns: they must read as the zeros
        # beyond the edge of an unpadded map. Context layers must not attend to them. Trained
        # batch norms shift the padding to a constant that the convolutions read at the ink's
        # right edge, unless the encoder masks it.
        from model import Recognizer
        for coverage, context, mask in ((False, 0, False), (True, 0, False), (False, 1, False),
                                        (True, 1, True)):
            with self.subTest(coverage=coverage, context=context, mask=mask):
                torch.manual_seed(4)
                m = Recognizer(20, d_model=32, heads=4, layers=2, ff=64, widths=[8, 8, 16, 16],
                               coverage=coverage, context=context, mask_padding=mask).eval()
                if mask:
                    for bn in m.encoder.modules():
                        if isinstance(bn, torch.nn.BatchNorm2d):
                            torch.nn.init.normal_(bn.bias, std=0.5)
                            torch.nn.init.normal_(bn.running_mean, std=0.5)
                x = (torch.rand(1, 7, 126, 70) > 0.9).float()
                wide = torch.zeros(2, 7, 126, 150)
                wide[0, :, :, :70] = x[0]
                wide[1] = (torch.rand(7, 126, 150) > 0.9).float()
                tok = torch.tensor([[1, 5, 6, 7]])
                with torch.no_grad():
                    for layer in m.layers if coverage else []:
                        torch.nn.init.normal_(layer.refine.out.weight, std=0.5)
                    for layer in m.context:
                        torch.nn.init.normal_(layer.attn.o.weight, std=0.5)
                    alone = m.logits(x, torch.tensor([70]), tok)[0]
                    batched = m.logits(wide, torch.tensor([70, 150]), tok.repeat(2, 1))[0]
                    if mask:
                        m.mask_padding = False
                        unmasked = m.logits(wide, torch.tensor([70, 150]), tok.repeat(2, 1))[0]
                        self.assertFalse(torch.allclose(alone, unmasked, atol=1e-4))
                        # Serving's scripted network takes the same path unpadded.
                        m.mask_padding = True
                        self.assertTrue(torch.allclose(torch.jit.script(m).logits(
                            x, torch.tensor([70]), tok)[0], alone, atol=1e-5))
                self.assertTrue(torch.allclose(alone, batched, atol=1e-4))


class ServingTest(unittest.TestCase):
    """The served network (batch norms folded, projections fused and packed, the search's
    bookkeeping in lists) must give the trained network's answers."""

    CONFIG = dict(vocab_size=14, d_model=32, heads=4, layers=2, ff=64, dropout=0.1, widths=[8, 8, 16, 16],
                  blocks=2, extra_blocks=1, symbol_head=False, r2l=False, coverage=True, context=1,
                  mask_padding=True)
    GRAMMAR = ([2, 3, 4, 5, 6, 7, 8, 9], [(10, 11, 0), (8, 9, 0), (12, 13, 1)])

    def trained(self, seed, **changes):
        """A training-form network whose every part matters: batch norms with statistics
        and scales away from the identity, coverage and context layers that change energies."""
        from model import Recognizer
        torch.manual_seed(seed)
        config = dict(self.CONFIG, **changes)
        m = Recognizer(**config, beam=3, max_steps=14)
        with torch.no_grad():
            for name, v in m.state_dict().items():
                if "running_var" in name:
                    v.uniform_(0.5, 2.0)
                elif "running_mean" in name or name.endswith("bias"):
                    v.normal_(0, 0.2)
                elif name.endswith("weight") and ("bn" in name or "shortcut.1" in name or "stem.1" in name):
                    v.uniform_(0.5, 1.5)
                elif name.endswith("weight") and ("refine.out" in name or "context" in name):
                    v.normal_(0, 0.3)
                elif name.endswith("cross_attn.o.weight"):
                    v.normal_(0, 1.0)  # the memory's say in the answer
            m.out.weight.normal_(0, 1.0)
            m.out.bias.copy_(torch.tensor([-1.0, 0] + [0.5] * 12))
        return m.eval(), config

    def test_served_search_gives_the_trained_answers(self):
        cases = [dict(), dict(coverage=False, context=0, extra_blocks=0, r2l=True)]
        for changes in cases:
            for grammar in (None, self.GRAMMAR):
                with self.subTest(changes=changes, grammar=grammar is not None):
                    m, config = self.trained(5, **changes)
                    served = export.build(m.state_dict(), config, 3, 14, grammar, [3, 2, 2])
                    if grammar:
                        m.use_grammar(*grammar)
                    m.use_repeat_limits([3, 2, 2])
                    m.rank_whole = True
                    nets = [torch.jit.script(m), torch.jit.script(served)]
                    answers = set()
                    with torch.no_grad():
                        for seed in range(6):
                            torch.manual_seed(seed)
                            x = (torch.rand(1, 7, 126, 40 + 12 * seed) > 0.9).float()
                            want, got = (net.search(x, 3, 14) for net in nets)
                            self.assertEqual(got[0].tolist(), want[0].tolist(), seed)
                            self.assertTrue(torch.equal(got[2], want[2]), seed)
                            self.assertTrue(torch.allclose(got[1], want[1], rtol=1e-4, atol=1e-6), seed)
                            self.assertTrue(torch.allclose(got[3], want[3], rtol=1e-4, atol=1e-5), seed)
                            answers.add((tuple(want[0].tolist()), round(float(want[3][0]), 3)))
                    self.assertGreater(len(answers), 3)  # the inputs do reach the answers

    def test_a_network_file_of_the_training_form_exports_to_the_served_form(self):
        # Network files exported before the served form hold the training modules; a re-export
        # folds and fuses them.
        m, config = self.trained(7)
        m.use_grammar(*self.GRAMMAR)
        m.rank_whole = True
        old = torch.jit.script(m)
        with tempfile.TemporaryDirectory() as tmp:
            first, again = os.path.join(tmp, "old.pt"), os.path.join(tmp, "new.pt")
            torch.jit.save(old, first)
            export.reexport(first, again)
            state, got_config = export.network_settings(again)[:2]
            new = torch.jit.load(again)
        self.assertEqual(got_config, config)
        self.assertIn("cross_k.weight", state)
        self.assertFalse([k for k in state if ".bn" in k or "running_" in k])
        with torch.no_grad():
            for seed in range(4):
                torch.manual_seed(seed)
                x = (torch.rand(1, 7, 126, 48 + 8 * seed) > 0.9).float()
                self.assertEqual(new(x)[0][0].tolist(), old(x)[0][0].tolist(), seed)


class EvalReportTest(unittest.TestCase):
    def test_confusions_are_the_edits_of_a_cheapest_alignment(self):
        cases = [  # (truth, answer, edits)
            ("x ^ { 2 }", "X ^ { 2 }", [("x", "X")]),
            ("a + b", "a b", [("+", "")]),
            ("a b", "a + b c", [("", "+"), ("", "c")]),
            ("1 2 3", "1 2 3", []),
            ("", "y", [("", "y")]),
        ]
        for truth, answer, edits in cases:
            self.assertEqual(eval_report.alignment(truth.split(), answer.split()), edits, (truth, answer))

        truths = {"a": "x ^ { 2 }".split(), "b": "c + 1".split(), "c": ["1"] * 31, "d": "p".split()}
        wrong = {"a": ("x ^ { 2 }".split(), "X ^ { 2 }".split()),
                 "b": ("c + 1".split(), "C + l".split()),
                 "d": ("p".split(), "P".split())}
        text = eval_report.report(truths, wrong, within=1, top=5)
        self.assertIn("| 0–4 | 0 % of 2 |", text)
        self.assertIn("| 5–9 | 0 % of 1 |", text)
        self.assertIn("| 30+ | 100 % of 1 |", text)
        self.assertIn("| x | X | 1 |", text)
        self.assertIn("| p | P | 1 |", text)
        self.assertNotIn("| c | C |", text)  # two edits away: beyond within=1


class PairedTest(unittest.TestCase):
    def test_discordant_pairs_and_their_exact_test(self):
        import contextlib
        import io
        import paired
        # p by hand: 2 * sum_{i<=k} C(n, i) / 2^n
        for only_a, only_b, p in [(9, 4, 0.2668), (4, 9, 0.2668), (0, 6, 0.03125), (3, 3, 1.0), (0, 0, 1.0)]:
            self.assertAlmostEqual(paired.mcnemar_p(only_a, only_b), p, places=4)
        with tempfile.TemporaryDirectory() as tmp:
            files = {}
            for name, wrong in (("a", ["x", "y", "z"]), ("b", ["z", "w"])):
                files[name] = os.path.join(tmp, name + ".tsv")
                with open(files[name], "w", encoding="utf-8") as f:
                    f.write("path\tstatus\tdistance\ttruth\trecognised\n")
                    f.writelines(f"{w}\tok\t1\tt\tr\n" for w in wrong)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(paired.main([files["a"], files["b"], "--scored", "10"]), 0)
            self.assertIn("A 7 exact, B 8 of 10; only A right 1, only B right 2", out.getvalue())
            with contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(paired.main([files["a"], files["b"], "--scored", "2"]), 2)


class SymbolChoicesTest(unittest.TestCase):
    def test_the_truth_is_so_many_choices_away_when_each_is_offered(self):
        import symbol_choices
        offered = {0: {1, 2}, 1: {3}, 2: {4, 5, 6}}
        cases = [([1, 3, 4], 0), ([2, 3, 4], 1), ([2, 3, 6], 2), ([1, 9, 4], None), ([1, 3], None)]
        for truth, n in cases:
            with self.subTest(truth=truth):
                self.assertEqual(symbol_choices.choices_needed([1, 3, 4], truth, offered), n)


class CalibrationTest(unittest.TestCase):
    def test_the_fit_recovers_the_probabilities_the_outcomes_were_drawn_from(self):
        # Outcomes drawn from a known calibration, the answer's reading its margin: the fitted
        # probabilities of the answer come back close to the true ones, on expressions the fit
        # did not see, and calibrated there.
        import calibration
        rng = np.random.default_rng(5)
        truth = (1.0, -2.0, [0.3, 0.8, 0.5])

        def draw(n):
            samples, true_p = [], []
            for _ in range(n):
                k = int(rng.integers(1, 5))
                scores = np.sort(-rng.gamma(2.0, 1.5, size=k))[::-1].copy()
                scores[1:] -= rng.exponential(2.0)  # answers well ahead now and then
                p = calibration.hypothesis_probabilities(scores, *truth)
                pick = rng.choice(k + 1, p=np.append(p, 1.0 - p.sum()))
                samples.append((scores, [([i], [i]) for i in range(k)], int(pick) if pick < k else -1))
                true_p.append(p[0])
            return samples, np.array(true_p)

        train, _ = draw(3000)
        held, true_p = draw(1000)
        # Given the true a and b, the answer's regression is the model the outcomes came from.
        self.assertTrue(np.allclose(calibration.fit_answer(train, 1.0, -2.0), truth[2], atol=0.15))
        a, b = calibration.fit(train)
        answer = calibration.fit_answer(train, a, b)
        self.assertGreater(answer[2], 0.2)  # a wide margin raises the answer's probability
        conf, right = calibration.answer_confidence(held, a, b, answer)
        plain, _ = calibration.answer_confidence(held, a, b)
        self.assertLess(np.abs(conf - true_p).mean(), 0.6 * np.abs(plain - true_p).mean())
        self.assertLess(calibration.reliability(conf, right)[1], 0.05)


class LogTest(unittest.TestCase):
    def test_old_log_gains_new_columns_and_keeps_its_rows(self):
        import csv
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "log.csv")
            old = train.LOG_FIELDS[:train.LOG_FIELDS.index("val_count") + 1]
            with open(path, "w", newline="") as f:
                w = csv.writer(f)
                w.writerow(old)
                w.writerow([str(i) for i in range(len(old))])
            train.upgrade_log(path)
            train.upgrade_log(path)  # a second time changes nothing
            with open(path, newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(list(rows[0].keys()), train.LOG_FIELDS)
            self.assertEqual([rows[0][k] for k in old], [str(i) for i in range(len(old))])
            self.assertEqual(rows[0]["val_unseen_exact"], "")

    def test_selection_prefers_unseen_truths(self):
        old = dict(val_exact=0.5, val_le1=0.6)
        new = dict(val_exact=0.3, val_le1=0.4, val_unseen_exact=0.1)
        better_unseen = dict(val_exact=0.2, val_le1=0.3, val_unseen_exact=0.12)
        self.assertGreater(train.selection_key(new), train.selection_key(old))
        self.assertGreater(train.selection_key(better_unseen), train.selection_key(new))
        self.assertGreater(train.selection_key(old), train.selection_key(None))


class ScheduleTest(unittest.TestCase):
    def test_cycle_start_gives_a_later_cycle_the_whole_cosine(self):
        args = argparse.Namespace(lr=1e-3, warmup=10, epochs=160, cycle_start=128)
        rate = lambda epoch: train.learning_rate(args, 100, 0, train.schedule_progress(args, epoch))
        self.assertAlmostEqual(rate(128), 1e-3)
        self.assertAlmostEqual(rate(144), 1e-3 * (0.02 + 0.98 * 0.5))
        self.assertAlmostEqual(rate(160), 2e-5)
        self.assertAlmostEqual(rate(100), 1e-3)  # before the cycle: its peak, not a wrapped cosine
        args.cycle_start = 0  # the default: one schedule from epoch 0
        self.assertAlmostEqual(rate(80), 1e-3 * (0.02 + 0.98 * 0.5))
        self.assertLess(train.learning_rate(args, 4, 0, 0.0), 1e-3)  # still warming up


class AveragingTest(unittest.TestCase):
    def test_floats_are_averaged_and_counters_taken_from_the_newest(self):
        a = {"w": torch.tensor([1.0, 2.0]), "bn.num_batches_tracked": torch.tensor(10)}
        b = {"w": torch.tensor([3.0, 6.0]), "bn.num_batches_tracked": torch.tensor(20)}
        out = averaging.average_states([a, b])
        self.assertTrue(torch.equal(out["w"], torch.tensor([2.0, 4.0])))
        self.assertEqual(int(out["bn.num_batches_tracked"]), 20)
        self.assertEqual(out["w"].dtype, torch.float32)
        with self.assertRaises(ValueError):
            averaging.average_states([])

    def test_a_training_only_head_is_averaged_over_the_states_that_have_it(self):
        old = {"w": torch.tensor([1.0])}
        headed = [{"w": torch.tensor([3.0]), "symbol_head.weight": torch.tensor([4.0])},
                  {"w": torch.tensor([5.0]), "symbol_head.weight": torch.tensor([8.0])}]
        out = averaging.average_states([old] + headed)
        self.assertTrue(torch.equal(out["w"], torch.tensor([3.0])))
        self.assertTrue(torch.equal(out["symbol_head.weight"], torch.tensor([6.0])))
        with self.assertRaises(ValueError):
            averaging.average_states([{"v": torch.tensor([1.0])}] + headed)


class PipelineTest(unittest.TestCase):
    """A few steps of training on a handful of expressions, resume, export, and the exported
    network through init and m_inference."""

    def test_train_resume_export_and_serve(self):
        with tempfile.TemporaryDirectory() as tmp:
            # Stages of 16 channels, not 8: Debian's oneDNN 2.6 corrupts the heap in the
            # backward pass of a stride-2 stage of 8 channels over the request's channels-last
            # input on AVX-512 machines (no fault seen with the shipped widths).
            tiny = ["--runs-dir", tmp, "--data", ARGS.data, "--binding", ARGS.binding, "--procs", "1",
                    "--threads", "1", "--loader-workers", "0", "--limit", "12", "--val-limit", "4",
                    "--max-columns", "3000", "--max-batch", "4", "--val-steps", "8", "--widths", "16,16,16,16",
                    "--d-model", "32", "--heads", "2", "--layers", "1", "--ff", "64", "--warmup", "2",
                    "--lr", "3e-3", "--data-workers", "4", "--accumulate", "2", "--stop-after", "1",
                    "--structure-loss", "0.3"]
            train.main(["--run", "t"] + tiny)
            run = os.path.join(tmp, "t")
            with open(os.path.join(run, "log.csv")) as f:
                rows = f.read().splitlines()
            self.assertEqual(len(rows), 2)
            logged = dict(zip(rows[0].split(","), rows[1].split(",")))
            self.assertLessEqual(int(logged["val_unseen_count"]), int(logged["val_count"]))
            self.assertGreater(float(logged["train_structure_loss"]), 0.0)  # the training-only head trained
            first = torch.load(os.path.join(run, "last.pt"))
            self.assertEqual(first["epoch"], 1)
            train.main(["--run", "t"] + tiny)  # resumes: a second epoch on top of the first
            second = torch.load(os.path.join(run, "last.pt"))
            self.assertEqual(second["epoch"], 2)
            self.assertGreater(second["global_step"], first["global_step"])
            with open(os.path.join(run, "log.csv")) as f:
                rows = f.read().splitlines()
            self.assertEqual(len(rows), 3)
            losses = [float(r.split(",")[5]) for r in rows[1:]]
            self.assertTrue(all(np.isfinite(losses)))
            # Resuming is exact: two epochs in one go end with the same weights and optimiser.
            straight = [a if a != "1" or tiny[i - 1] != "--stop-after" else "2" for i, a in enumerate(tiny)]
            train.main(["--run", "u", "--keep-epochs", "1"] + straight)
            once = torch.load(os.path.join(tmp, "u", "last.pt"))
            self.assertEqual(once["epoch"], 2)
            self.assertEqual(os.listdir(os.path.join(tmp, "u", "epochs")), ["epoch-0002.pt"])
            for name, w in second["model"].items():
                self.assertTrue(torch.equal(w, once["model"][name]), name)
            self.assertTrue(torch.equal(second["optimizer"]["state"][0]["exp_avg"],
                                        once["optimizer"]["state"][0]["exp_avg"]))

            # Each epoch leaves its weights; the average of the two is a checkpoint like best.pt.
            self.assertEqual(sorted(os.listdir(os.path.join(run, "epochs"))), ["epoch-0001.pt", "epoch-0002.pt"])
            averaging.main(["--run", "t", "--runs-dir", tmp, "--last", "2"])
            averaged = torch.load(os.path.join(run, "averaged.pt"))
            self.assertEqual(averaged["averaged_epochs"], [1, 2])
            e1 = torch.load(os.path.join(run, "epochs", "epoch-0001.pt"))["model"]
            name = next(k for k, v in e1.items() if v.is_floating_point())
            self.assertTrue(torch.allclose(averaged["model"][name], (e1[name] + second["model"][name]) / 2))
            # A checkpoint from outside the epochs folder joins the mean; another shape is refused.
            e1_file = os.path.join(run, "epochs", "epoch-0001.pt")
            also_out = os.path.join(tmp, "also.pt")
            averaging.main(["--run", "t", "--runs-dir", tmp, "--last", "1", "--also", e1_file, "--out", also_out])
            self.assertTrue(torch.equal(torch.load(also_out)["model"][name], averaged["model"][name]))
            averaging.main(["--run", "t", "--runs-dir", tmp, "--last", "0", "--also", e1_file,
                            "--also", os.path.join(run, "epochs", "epoch-0002.pt"), "--out", also_out])
            self.assertTrue(torch.equal(torch.load(also_out)["model"][name], averaged["model"][name]))
            other = torch.load(e1_file)
            other["model"][name] = torch.zeros(3)
            torch.save(other, os.path.join(tmp, "other.pt"))
            with self.assertRaises(SystemExit):
                averaging.main(["--run", "t", "--runs-dir", tmp, "--last", "1",
                                "--also", os.path.join(tmp, "other.pt"), "--out", also_out])

            vocab = Vocabulary.read(os.path.join(run, "vocab.dict"))
            self.assertNotIn(0, vocab.index.values())
            self.assertNotIn(1, vocab.index.values())
            out = os.path.join(tmp, "net", "inktex.pt")
            dict_out = export.export(os.path.join(run, "averaged.pt"), os.path.join(run, "vocab.dict"), out,
                                     beam=3, max_steps=12, check_ink=os.path.join(SAMPLES, "512_em_281.inkml"),
                                     binding_path=ARGS.binding)
            self.check_served(out, dict_out, vocab)
            # A stamped copy serves the same answers through the library.
            stamped = os.path.join(tmp, "net", "stamped.pt")
            stamp.stamp(out, name="tiny", test2014=(1, 2, 3), out=stamped)
            self.assertEqual(self.answers(stamped, dict_out), self.answers(out, dict_out))

            # What a session leaves for the next one on another machine: ship.py's network and
            # weights-only checkpoint, from which a new run folder goes on at the next epoch.
            models, checkpoints = os.path.join(tmp, "models"), os.path.join(tmp, "checkpoints")
            ship.main(["--run", "t", "--runs-dir", tmp, "--models", models, "--checkpoints", checkpoints,
                       "--binding", ARGS.binding, "--data", ARGS.data, "--checkpoint", os.path.join(run, "averaged.pt")])
            for name in ("inktex.pt", "inktex.dict", "training_log.csv", "training_curves.png"):
                self.assertTrue(os.path.getsize(os.path.join(models, name)) > 0, name)
            # Named after its run, dated today, figures left to stamp.py.
            self.assertEqual(stamp.read_identity(os.path.join(models, "inktex.pt")),
                             {"name": "t", "trained": datetime.date.today().isoformat()})
            carried = torch.load(os.path.join(checkpoints, "t.pt"))
            self.assertNotIn("optimizer", carried)
            half = lambda w: w.half() if w.is_floating_point() else w  # noqa: E731
            for name, w in second["model"].items():
                self.assertTrue(torch.equal(half(w), carried["model"][name]), name)
            # A run that spans sessions carries its latest weights and log without shipping.
            c3 = os.path.join(tmp, "c3")
            ship.main(["--run", "t", "--runs-dir", tmp, "--models", os.path.join(tmp, "unshipped"),
                       "--checkpoints", c3, "--carry-only"])
            self.assertFalse(os.path.exists(os.path.join(tmp, "unshipped")))
            only = torch.load(os.path.join(c3, "t.pt"))
            self.assertEqual(only.keys(), carried.keys())
            for name, w in second["model"].items():
                self.assertTrue(torch.equal(half(w), only["model"][name]), name)
            with open(os.path.join(c3, "t.log.csv")) as f, open(os.path.join(run, "log.csv")) as g:
                self.assertEqual(f.read(), g.read())
            # Or the shipped mean goes on, from the latest epoch's place in the schedule.
            ship.main(["--run", "t", "--runs-dir", tmp, "--models", models, "--checkpoints", os.path.join(tmp, "c2"),
                       "--data", ARGS.data, "--checkpoint", os.path.join(run, "averaged.pt"), "--carry-shipped"])
            mean_carried = torch.load(os.path.join(tmp, "c2", "t.pt"))
            self.assertEqual((mean_carried["epoch"], mean_carried["global_step"]), (2, second["global_step"]))
            for key, w in averaged["model"].items():
                self.assertTrue(torch.equal(half(w), mean_carried["model"][key]), key)
            self.assertFalse(torch.equal(mean_carried["model"]["out.weight"], half(second["model"]["out.weight"])))
            # The half-precision weights go back to single precision where they are averaged.
            self.assertEqual(averaging.average_states([mean_carried["model"]])["out.weight"].dtype, torch.float32)
            train.main(["--run", "v", "--init-weights", os.path.join(checkpoints, "t.pt"),
                        "--init-log", os.path.join(models, "training_log.csv")] + tiny)
            going_on = torch.load(os.path.join(tmp, "v", "last.pt"))
            self.assertEqual(going_on["epoch"], 3)
            self.assertEqual(going_on["warm_start"], second["global_step"])
            with open(os.path.join(tmp, "v", "log.csv")) as f:
                carried_rows = f.read().splitlines()
            self.assertEqual(carried_rows[:3], rows)
            self.assertEqual(carried_rows[3].split(",")[0], "3")

            # The symbol head joins weights trained without it, learns, and stays out of the
            # served network (substitution on, so that its batches run through training too);
            # right-to-left decoding trains beside it and the served network rescores with it;
            # coverage and a context layer join the same way and serve through the library.
            train.main(["--run", "s", "--symbol-loss", "0.5", "--substitute-prob", "0.5", "--r2l-loss", "0.5",
                        "--input-noise", "0.1", "--pair-prob", "0.5", "--coverage", "--context-layers", "1",
                        "--init-weights", os.path.join(checkpoints, "t.pt")] + tiny)
            with open(os.path.join(tmp, "s", "log.csv")) as f:
                header, row = f.read().splitlines()[:2]
            logged = dict(zip(header.split(","), row.split(",")))
            # Started from the prior, the fresh head's loss (summed over ~100 tokens a column) is a
            # few units, not the ~70 of an even start that would swamp the decoder's.
            sym_loss = float(logged["train_symbol_loss"])
            self.assertTrue(0.0 < sym_loss < 20.0, sym_loss)
            self.assertTrue(0.0 < float(logged["train_r2l_loss"]) < 10.0, logged["train_r2l_loss"])
            headed = torch.load(os.path.join(tmp, "s", "last.pt"))
            self.assertIn("symbol_head.weight", headed["model"])
            served = export.export(os.path.join(tmp, "s", "last.pt"), os.path.join(run, "vocab.dict"),
                                   os.path.join(tmp, "net-s", "inktex.pt"), beam=3, max_steps=12)
            net = torch.jit.load(os.path.join(tmp, "net-s", "inktex.pt"))
            weights = export.network_settings(os.path.join(tmp, "net-s", "inktex.pt"))[0]  # packed ones too
            self.assertFalse([n for n in weights if "symbol_head" in n])
            self.assertTrue([n for n in weights if n.startswith("refine.")])
            self.assertTrue([n for n in weights if n.startswith("context.")])
            self.assertTrue(net.rerank)
            self.check_served(os.path.join(tmp, "net-s", "inktex.pt"), served, vocab)
            export.main(["--checkpoint", os.path.join(tmp, "s", "last.pt"), "--dict", os.path.join(run, "vocab.dict"),
                         "--out", os.path.join(tmp, "net-n", "inktex.pt"), "--beam", "3", "--max-steps", "12",
                         "--data", ARGS.data, "--no-rerank", "--no-grammar", "--name", "plain", "--trained", "2024-02-29",
                         "--test2014", "10", "20.5", "30"])
            self.assertEqual(stamp.read_identity(os.path.join(tmp, "net-n", "inktex.pt")),
                             {"name": "plain", "trained": "2024-02-29",
                              "test2014": {"exact": 10.0, "within_one": 20.5, "within_two": 30.0}})
            plain = torch.jit.load(os.path.join(tmp, "net-n", "inktex.pt"))
            self.assertFalse(plain.rerank)
            self.assertEqual(plain.grammar_tokens, [])
            self.assertEqual(net.grammar_tokens, vocab.encode(export.GRAMMAR_TOKENS))
            # The samples' truths hold round and square brackets: one kind, balanced together.
            self.assertEqual(net.bracket_opens[:2], vocab.encode(["(", "["]))
            self.assertEqual(net.bracket_closes[:2], vocab.encode([")", "]"]))
            self.assertEqual(net.bracket_kinds[0], net.bracket_kinds[1])
            self.assertEqual(plain.bracket_opens, [])

    def answers(self, net_path, dict_path):
        lib = library()
        self.assertEqual(lib.init(dict_path.encode(), net_path.encode()), 1)
        ik = data.binding(ARGS.binding)
        return [recognize(lib, ik.to_records(ik.read_ink(os.path.join(SAMPLES, name))[0]))
                for name in sorted(os.listdir(SAMPLES))]

    def check_served(self, net_path, dict_path, vocab):
        lib = library()
        self.assertEqual(lib.init(dict_path.encode(), net_path.encode()), 1)
        ik = data.binding(ARGS.binding)
        for name in ("512_em_281.inkml", "RIT_2014_233.inkml"):
            strokes, _ = ik.read_ink(os.path.join(SAMPLES, name))
            text = recognize(lib, ik.to_records(strokes))
            self.assertNotIn(text, ("Too Little", "Too Fast", "data error"))
            # Every token of the answer is one of the dictionary's (the repair rules only
            # rewrite environments and braces, which the vocabulary holds as tokens too).
            for tok in text.split():
                self.assertIn(tok, vocab.index, text)


class Doubling(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor([2.0, 3.0]))

    def forward(self, x):
        return x * self.scale


class StampTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.net = os.path.join(self.tmp.name, "net.pt")
        torch.jit.save(torch.jit.script(Doubling()), self.net)
        with open(self.net, "rb") as f:
            self.original = f.read()

    def tearDown(self):
        self.tmp.cleanup()

    def loaded(self, path):
        extra = {stamp.IDENTITY: ""}
        out = torch.jit.load(path, _extra_files=extra)(torch.ones(2))
        return out.tolist(), json.loads(extra[stamp.IDENTITY]) if extra[stamp.IDENTITY] else None

    def test_first_stamp_appends_and_keeps_every_record_byte(self):
        with zipfile.ZipFile(self.net) as z:
            directory = z.start_dir
        stamp.stamp(self.net, name="n1", trained="2025-01-31", test2014=(50, 60.5, 70))
        with open(self.net, "rb") as f:
            self.assertEqual(f.read()[:directory], self.original[:directory])
        self.assertEqual(self.loaded(self.net), ([2.0, 3.0], {
            "name": "n1", "trained": "2025-01-31",
            "test2014": {"exact": 50.0, "within_one": 60.5, "within_two": 70.0}}))

    def test_restamp_replaces_given_fields_and_keeps_the_rest(self):
        first = os.path.join(self.tmp.name, "first.pt")
        stamp.stamp(self.net, name="n1", trained="2025-01-31", out=first)
        with open(self.net, "rb") as f:
            self.assertEqual(f.read(), self.original)  # --out leaves the source alone
        stamp.stamp(first, test2014=(1, 2, 3))
        stamp.stamp(first, name="n2")
        self.assertEqual(self.loaded(first), ([2.0, 3.0], {
            "name": "n2", "trained": "2025-01-31",
            "test2014": {"exact": 1.0, "within_one": 2.0, "within_two": 3.0}}))
        # A network exported with an identity (the record first) restamps the same way.
        exported = os.path.join(self.tmp.name, "exported.pt")
        torch.jit.save(torch.jit.script(Doubling()), exported,
                       _extra_files={stamp.IDENTITY: stamp.identity_record("old")})
        stamp.stamp(exported, name="new")
        self.assertEqual(self.loaded(exported), ([2.0, 3.0], {"name": "new"}))

    def test_refusals_leave_the_file_as_it_was(self):
        for kwargs in ({}, {"name": "n", "test2014": (50, 40, 60)}, {"name": "n", "trained": "31.01.2025"}):
            with self.assertRaises(ValueError, msg=kwargs):
                stamp.stamp(self.net, **kwargs)
            with open(self.net, "rb") as f:
                self.assertEqual(f.read(), self.original)
        self.assertEqual(os.listdir(self.tmp.name), ["net.pt"])
        text = os.path.join(self.tmp.name, "text.pt")
        with open(text, "w") as f:
            f.write("not an archive")
        with self.assertRaises(zipfile.BadZipFile):
            stamp.stamp(text, name="n")


@unittest.skipUnless(os.path.exists(os.path.join(REPO, "models", "inktex.pt")), "no shipped network")
class ShippedNetworkTest(unittest.TestCase):
    # Validation-writer expressions (never trained on) that the shipped network recognises;
    # whoever ships a new network checks them again (tests/training/data/README.md).
    EXPECTED = {
        "formulaire020-equation068.inkml": "y = 0",
        "TrainData2_23_sub_1.inkml": "x _ { 1 } + x _ { 2 } = x _ { 3 }",
        "TrainData2_7_sub_9.inkml": "\\sqrt { b ^ { 2 } - 4 a c }",
    }

    def test_shipped_network_recognises_samples(self):
        lib = library()
        models = os.path.join(REPO, "models")
        self.assertEqual(lib.init(os.path.join(models, "inktex.dict").encode(),
                                  os.path.join(models, "inktex.pt").encode()), 1)
        ik = data.binding(ARGS.binding)
        for name, want in self.EXPECTED.items():
            strokes, truth = ik.read_ink(os.path.join(REPO, "tests", "training", "data", name))
            self.assertEqual(ik.normalize_latex(truth), want)
            got = recognize(lib, ik.to_records(strokes))
            self.assertEqual(ik.normalize_latex(got), want, name)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--binding", required=True)
    p.add_argument("--library", required=True)
    p.add_argument("--data", required=True)
    ARGS, rest = p.parse_known_args()
    torch.set_num_threads(2)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
