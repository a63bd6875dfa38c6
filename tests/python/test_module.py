#!/usr/bin/env python3
"""The inktex module against the library itself: its answers beside those of libinktex.so's
init and m_inference (through ctypes) on the same records, the forms strokes come in, the
errors, and the alternatives of small scripted networks.

    test_module.py --module DIR --library libinktex.so
"""

import argparse
import ctypes
import glob
import json
import os
import pickle
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np
import torch

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = sorted(glob.glob(os.path.join(REPO, "tests", "data", "crohme", "*.inkml")))
SHIPPED = (os.path.join(REPO, "models", "inktex.pt"), os.path.join(REPO, "models", "inktex.dict"))
ARGS = None
inktex = None

STATUS = {"Too Little": "too_little", "Too Fast": "too_fast", "data error": "data_error"}
RECORD = np.dtype([("x", "<f4"), ("y", "<f4"), ("reserved", "V8")])


def fitted(strokes):
    """inktex_fit_units of the header on the doubles, written out again: the records a host
    makes of ink in any unit, each stroke followed by the stroke-end marker."""
    ink = [np.asarray(s, np.float64).reshape(-1, 2) for s in strokes]
    points = np.concatenate(ink)
    low, high = points.min(axis=0), points.max(axis=0)
    whole = float(max(high - low))
    extents = sorted(float(max(s.max(axis=0) - s.min(axis=0))) for s in ink if len(s))
    n = len(extents)
    median = extents[n // 2] if n % 2 else 0.5 * (extents[n // 2 - 1] + extents[n // 2])
    scale = 64.0 / median if median > 0 else 64.0 / whole if whole > 0 else 1.0
    if whole > 0:
        scale = min(scale, 60000.0 / whole)
    rows = []
    for s in ink:
        rows += [((s - low) * scale).astype(np.float32), np.array([[65535, 0]], np.float32)]
    return np.concatenate(rows)


class Library:
    """libinktex.so as any host loads it."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.init.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        self.lib.init.restype = ctypes.c_int32
        self.lib.m_inference.argtypes = [ctypes.c_void_p, ctypes.c_int32]
        self.lib.m_inference.restype = ctypes.c_char_p

    def load(self, model, dictionary):
        assert self.lib.init(dictionary.encode(), model.encode()) == 1

    def answer(self, records):
        buffer = np.zeros(len(records), RECORD)
        buffer["x"], buffer["y"] = records[:, 0], records[:, 1]
        return self.lib.m_inference(buffer.ctypes.data_as(ctypes.c_void_p), len(buffer)).decode()


_loaded = None


def use(name, network=None):
    """Loads a network into the module unless it is the one loaded."""
    global _loaded
    if _loaded != name:
        _loaded = None
        inktex.load(*(network or SHIPPED))
        _loaded = name


def read(name):
    return inktex.read_ink(os.path.join(REPO, "tests", "data", "crohme", name))[0]


class Scripted(torch.nn.Module):
    """A network that answers `answer` whatever it sees, with the hypotheses `rows` (best
    first, each ending in 0) and their probabilities, or without alternatives."""

    def __init__(self, answer, rows=None, probabilities=None):
        super().__init__()
        self.answer = torch.tensor(answer, dtype=torch.long)
        self.with_alternatives = rows is not None
        self.rows = torch.tensor(rows or [[0]], dtype=torch.long)
        self.probabilities = torch.tensor(probabilities or [1.0], dtype=torch.float64)

    def forward(self, x: torch.Tensor):
        steps = torch.full([self.answer.numel()], 0.9)
        if self.with_alternatives:
            return [self.answer], [steps, self.rows, self.probabilities]
        return [self.answer], [steps]


NETWORKS = {}


def setUpModule():
    global TMP
    TMP = tempfile.TemporaryDirectory()
    dictionary = os.path.join(TMP.name, "abc.dict")
    with open(dictionary, "w") as f:
        f.write("a\t1\nb\t2\nc\t3\n")
    scripted = {
        # "a" twice: the library merges it into one alternative.
        "ranked": Scripted([1, 0], [[1, 0, 0], [2, 3, 0], [1, 0, 0], [3, 0, 0]], [0.5, 0.2, 0.1, 0.05]),
        "other_answer": Scripted([2, 0], [[1, 0], [2, 0]], [0.6, 0.3]),
        "no_alternatives": Scripted([3, 0]),
        # index 4 is in the shipped dictionary ("1"), not in this one
        "unknown_index": Scripted([1, 0], [[1, 4, 0]], [0.5]),
    }
    for name, net in scripted.items():
        path = os.path.join(TMP.name, name + ".pt")
        torch.jit.save(torch.jit.script(net), path)
        NETWORKS[name] = (path, dictionary)


def tearDownModule():
    TMP.cleanup()


class LibraryAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.library = Library(ARGS.library)
        cls.library.load(*SHIPPED)

    def test_answers_are_the_librarys_on_the_records_of_the_same_ink(self):
        use("shipped")
        self.assertTrue(SAMPLES)
        for path in SAMPLES:
            strokes, truth = inktex.read_ink(path)
            self.assertTrue(truth.startswith("$"), path)
            records = inktex.records(strokes)
            # The samples come in integer, decimal-centimetre and digitiser units.
            np.testing.assert_array_equal(records, fitted(strokes), path)
            want = self.library.answer(records)
            got = inktex.recognize(strokes)
            self.assertEqual((got.status, got.latex), ("ok", want), path)
            self.assertNotIn(want, STATUS)

    def test_symbols_name_the_answers_tokens_and_the_strokes_given(self):
        use("shipped")
        for path in SAMPLES:
            strokes, _ = inktex.read_ink(path)
            # An empty stroke first still counts: the indices are those of the strokes given.
            got = inktex.recognize([[]] + list(strokes))
            tokens = got.latex.split(" ")
            self.assertTrue(got.symbols, path)
            for symbol in got.symbols:
                self.assertEqual(tokens[symbol.index], symbol.latex, path)
                self.assertTrue(set(symbol.strokes) <= set(range(1, len(strokes) + 1)), path)
                self.assertNotIn(symbol.latex, ("{", "}", "^", "_", "\\frac", "\\sqrt"))
                for c in symbol.candidates:
                    self.assertNotIn(c.latex, (symbol.latex, "{", "}", "^", "_", "\\frac", "\\sqrt"))
            owned = [k for s in got.symbols for k in s.strokes]
            self.assertEqual(len(owned), len(set(owned)), path)  # a stroke is one symbol's at most
            self.assertEqual(got.to_dict()["symbols"][0]["candidates"],
                             [c._asdict() for c in got.symbols[0].candidates])

    def test_diagnostics_are_the_librarys(self):
        use("shipped")
        cases = {
            "too_little": [[(0, 0), (40, 60)], [(40, 0), (0, 60)]],
            "too_fast": [[(0, y) for y in range(40)]],  # all points at one x
            "data_error": [[(-1e308, 0), (1e308, 5)] * 20],  # a spread beyond a double
        }
        for status, strokes in cases.items():
            with self.subTest(status):
                records = inktex.records(strokes)
                self.assertEqual(STATUS[self.library.answer(records)], status)
                got = inktex.recognize(strokes, nbest=5)
                self.assertEqual((got.status, got.latex, got.probability, got.alternatives),
                                 (status, "", None, ()))
        self.assertEqual(inktex.recognize([]).status, "too_little")

    def test_first_use_loads_the_shipped_network_quietly_on_one_thread(self):
        sample = os.path.join(REPO, "tests", "data", "crohme", "512_em_281.inkml")
        want = self.library.answer(inktex.records(read("512_em_281.inkml")))
        env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
        env["PYTHONPATH"] = ARGS.module
        code = ("import sys, inktex\n"
                "answer = inktex.recognize(inktex.read_ink(sys.argv[1])[0])\n"
                "import torch\n"
                "print(answer.latex)\n"
                "print(torch.get_num_threads())\n")
        run = subprocess.run([sys.executable, "-c", code, sample], env=env, cwd=TMP.name,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Nothing but the program's own output: init's "load model ok" is kept off it.
        self.assertEqual(run.stdout, want + "\n1\n")


class StrokeFormsTest(unittest.TestCase):
    def test_every_form_and_unit_gives_the_same_records_and_answer(self):
        use("shipped")
        # Integer ink, so that every form below holds it exactly.
        strokes = read("MfrDB0131.inkml")
        self.assertTrue(all(np.array_equal(s, np.round(s)) for s in strokes))
        want_records = inktex.records(strokes)
        want = inktex.recognize(strokes).latex
        forms = {
            "lists of tuples": [[(x, y) for x, y in s.tolist()] for s in strokes],
            "lists of lists of ints": [[[int(x), int(y)] for x, y in s] for s in strokes],
            "int64 arrays": [s.astype(np.int64) for s in strokes],
            "int16 arrays": [s.astype(np.int16) for s in strokes],
            "uint32 arrays": [s.astype(np.uint32) for s in strokes],
            "float32 arrays": [s.astype(np.float32) for s in strokes],
            "Fortran-ordered arrays": [np.asfortranarray(s) for s in strokes],
            "strided views": [np.repeat(s, 2, axis=1)[:, ::2] for s in strokes],
            "a tuple of strokes": tuple(strokes),
            "a generator": (s for s in strokes),
            # Scaling by powers of two is exact: the unit does not matter.
            "units 256 times as large": [s * 256 for s in strokes],
            "units 1/1024 as large": [s / 1024 for s in strokes],
        }
        for name, form in forms.items():
            with self.subTest(name):
                if not isinstance(form, type(x for x in ())):
                    np.testing.assert_array_equal(inktex.records(form), want_records)
                    form = list(form)
                self.assertEqual(inktex.recognize(form).latex, want)

    def test_empty_strokes_keep_their_marker(self):
        records = inktex.records([[(0, 0), (10, 20)], [], np.zeros((0, 2))])
        np.testing.assert_array_equal(records, [[0, 0], [32, 64], [65535, 0], [65535, 0], [65535, 0]])


class ErrorsTest(unittest.TestCase):
    def test_input_that_is_not_strokes_of_finite_numbers_is_refused(self):
        nan, inf = float("nan"), float("inf")
        cases = [
            ("x0", TypeError, "strokes must be a list of strokes"),
            (5, TypeError, "strokes must be a list of strokes"),
            (None, TypeError, "strokes must be a list of strokes"),
            ({"a": [(0, 0)]}, TypeError, "strokes must be a list of strokes"),
            ([(0, 0), (1, 1)], ValueError, "stroke 0 has shape (2,), not N x 2 (x, y) points; "
                                           "a single stroke goes in a list: [stroke]"),
            ([[(0, 0)], [(0, 0, 0)]], ValueError, "stroke 1 has shape (1, 3)"),
            ([[(0, 0), (1,)]], ValueError, "stroke 0 is not a sequence of (x, y) points"),
            ([[(0, 0)], 7], ValueError, "stroke 1 has shape ()"),
            ([[(0, 0), (1, nan)]], ValueError, "stroke 0, point 1: (1.0, nan) is not a finite position"),
            ([[(0, 0)], np.array([[2, 3], [-inf, 0]])], ValueError, "stroke 1, point 1"),
            ([[("a", "b")]], TypeError, "stroke 0: coordinates must be numbers"),
            ([[(0, None)]], TypeError, "stroke 0: coordinates must be numbers"),
            ([np.ones((3, 2), bool)], TypeError, "stroke 0: coordinates must be numbers, not bool"),
            ([np.ones((3, 2), complex)], TypeError, "coordinates must be numbers, not complex128"),
        ]
        for strokes, error, message in cases:
            for call in (inktex.recognize, inktex.records):
                with self.subTest(strokes=repr(strokes)[:40], call=call.__name__):
                    with self.assertRaises(error) as caught:
                        call(strokes)
                    self.assertIn(message, str(caught.exception))

    def test_numbers_numpy_holds_as_objects_are_read_as_floats(self):
        big = [[(2 ** 70, 0), (2 ** 70 + 2 ** 20, 2 ** 21)]]
        np.testing.assert_array_equal(inktex.records(big), [[0, 0], [32, 64], [65535, 0]])

    def test_nbest_must_be_a_positive_int(self):
        strokes = [[(0, 0), (1, 1)]]
        for nbest, error in [(0, ValueError), (-3, ValueError), (1.5, TypeError), ("2", TypeError)]:
            with self.subTest(nbest=nbest), self.assertRaises(error):
                inktex.recognize(strokes, nbest=nbest)

    def test_load_names_what_is_wrong_and_a_failed_load_leaves_no_network(self):
        global _loaded
        model, dictionary = SHIPPED
        missing = os.path.join(TMP.name, "missing.pt")
        cases = [
            ((missing, dictionary), {}, FileNotFoundError, "model not found: " + missing),
            ((model, missing), {}, FileNotFoundError, "dictionary not found: " + missing),
            ((TMP.name, dictionary), {}, ValueError, "model is not a file: " + TMP.name),
            ((model,), {}, ValueError, "give both model and dictionary"),
            ((), {"dictionary": dictionary}, ValueError, "give both model and dictionary"),
            ((3, dictionary), {}, TypeError, "model must be a path"),
            ((), {"threads": 0}, ValueError, "threads must be between 1 and 1024"),
            ((), {"threads": "2"}, TypeError, "threads must be an int"),
        ]
        use("shipped")
        sample = read("MfrDB0131.inkml")
        want = inktex.recognize(sample).latex
        for args, kwargs, error, message in cases:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(error) as caught:
                    inktex.load(*args, **kwargs)
                self.assertIn(message, str(caught.exception))
        # Refused before anything was loaded: the network stays.
        self.assertEqual(inktex.recognize(sample).latex, want)

        _loaded = None
        with self.assertRaises(RuntimeError) as caught:
            inktex.load(dictionary, dictionary)  # a dictionary is no TorchScript file
        self.assertIn("cannot load the network " + dictionary, str(caught.exception))
        with self.assertRaisesRegex(RuntimeError, "no network is loaded: the last inktex.load failed"):
            inktex.recognize(sample)
        self.assertEqual(inktex.load(), SHIPPED)
        self.assertEqual(inktex.recognize(sample).latex, want)
        _loaded = "shipped"

    def test_read_ink_refuses_what_it_cannot_read(self):
        with self.assertRaises(FileNotFoundError):
            inktex.read_ink(os.path.join(TMP.name, "missing.inkml"))
        broken = os.path.join(TMP.name, "broken.inkml")
        with open(broken, "w") as f:
            f.write("<ink><trace>1 2, x</trace></ink>")
        with self.assertRaisesRegex(ValueError, "broken.inkml"):
            inktex.read_ink(broken)


class AlternativesTest(unittest.TestCase):
    def test_nbest_takes_the_first_alternatives_merged_by_text(self):
        strokes = read("504_em_46.inkml")
        merged = [("a", 0.6), ("b c", 0.2), ("c", 0.05)]
        cases = [
            ("ranked", 1, "a", 0.6, merged[:1]),
            ("ranked", 2, "a", 0.6, merged[:2]),
            ("ranked", 3, "a", 0.6, merged),
            ("ranked", 50, "a", 0.6, merged),
            # The best hypothesis is not the answer: the answer still comes first, with its own.
            ("other_answer", 5, "b", 0.3, [("b", 0.3), ("a", 0.6)]),
            ("no_alternatives", 5, "c", None, []),
        ]
        for network, nbest, latex, probability, alternatives in cases:
            with self.subTest(network=network, nbest=nbest):
                use(network, NETWORKS[network])
                got = inktex.recognize(strokes, nbest=nbest)
                self.assertEqual((got.status, got.latex), ("ok", latex))
                self.assertEqual([a.latex for a in got.alternatives], [a for a, _ in alternatives])
                for a, (_, p) in zip(got.alternatives, alternatives):
                    self.assertAlmostEqual(a.probability, p, places=12)
                if probability is None:
                    self.assertIsNone(got.probability)
                else:
                    self.assertAlmostEqual(got.probability, probability, places=12)

    def test_repr_shows_the_answer_and_its_alternatives(self):
        use("ranked", NETWORKS["ranked"])
        got = inktex.recognize(read("504_em_46.inkml"), nbest=2)
        self.assertEqual(repr(got), "Answer(status='ok', latex='a', probability=0.6, "
                                    "alternatives=(Alternative(latex='a', probability=0.6), "
                                    "Alternative(latex='b c', probability=0.2)), symbols=())")
        self.assertEqual(repr(inktex.recognize([])),
                         "Answer(status='too_little', latex='', probability=None, alternatives=(), symbols=())")

    def test_answers_are_plain_values(self):
        use("ranked", NETWORKS["ranked"])
        strokes = read("504_em_46.inkml")
        got = inktex.recognize(strokes, nbest=2)
        again = pickle.loads(pickle.dumps(got))
        self.assertEqual(again, got)
        self.assertEqual(hash(again), hash(got))
        self.assertEqual(json.loads(json.dumps(got.to_dict())),
                         {"status": "ok", "latex": "a", "probability": 0.6,
                          "alternatives": [{"latex": "a", "probability": 0.6},
                                           {"latex": "b c", "probability": 0.2}],
                          "symbols": []})
        self.assertEqual(inktex.recognize(strokes, nbest=2, format="compact").alternatives[1].latex, "bc")
        with self.assertRaisesRegex(ValueError, "format"):
            inktex.recognize(strokes, format="mathml")

    def test_a_network_reads_its_own_dictionary_alone(self):
        # init merges dictionaries; loaded after the shipped one, index 4 must stay unknown
        # (an empty token) rather than the shipped dictionary's "1".
        use("shipped")
        use("unknown_index", NETWORKS["unknown_index"])
        got = inktex.recognize(read("504_em_46.inkml"))
        self.assertEqual([a.latex for a in got.alternatives], ["a "])


class ThreadsTest(unittest.TestCase):
    def test_threads_take_turns_and_get_their_own_answers(self):
        use("shipped")
        inks = [inktex.read_ink(p)[0] for p in SAMPLES]
        want = [inktex.recognize(s).latex for s in inks]
        got = {}

        def work(k):
            got[k] = [inktex.recognize(s).latex for s in inks]

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(got, {k: want for k in range(4)})

    def test_recognition_lets_other_python_threads_run(self):
        use("shipped")
        strokes = read("formulaire008-equation067.inkml")
        inside = threading.Event()
        done = threading.Event()

        def work():
            inside.set()
            inktex.recognize(strokes, nbest=5)
            done.set()

        t = threading.Thread(target=work)
        t.start()
        inside.wait()
        # With the GIL held through the call this thread would wake once or twice at most.
        ticks = 0
        start = time.monotonic()
        while not done.is_set():
            time.sleep(0.001)
            ticks += 1
        elapsed = time.monotonic() - start
        t.join()
        self.assertGreater(ticks, 8, f"{ticks} wake-ups in {elapsed * 1000:.0f} ms")

    def test_threads_sets_libtorchs_count(self):
        use("shipped")
        before = torch.get_num_threads()
        try:
            self.assertEqual(inktex.load(*SHIPPED, threads=3), SHIPPED)
            self.assertEqual(torch.get_num_threads(), 3)
            inktex.load(*SHIPPED)  # without threads= the count stays
            self.assertEqual(torch.get_num_threads(), 3)
        finally:
            torch.set_num_threads(before)


class DefaultNetworkTest(unittest.TestCase):
    def test_the_build_folder_module_uses_the_source_trees_network(self):
        self.assertEqual(os.path.dirname(inktex.__file__), os.path.abspath(ARGS.module))
        self.assertEqual(inktex.default_network(), SHIPPED)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--module", required=True, help="folder of the built inktex module")
    p.add_argument("--library", required=True, help="libinktex.so")
    ARGS, rest = p.parse_known_args()
    sys.path.insert(0, ARGS.module)
    import inktex  # noqa: E402
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
