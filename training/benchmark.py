#!/usr/bin/env python3
"""Time per expression through the library (m_inference, via ctypes) and inside the network's
forward alone, as p50 / p95 / mean over ink files.

    /usr/bin/python3 training/benchmark.py --library build/default/libinktex.so \
        --inputs "$INKTEX_CROHME_DIR/test2014" --count 200

The library sets no thread count, so both figures use LibTorch's default unless --threads is
given. Reading the ink and making the records is not timed.
"""

import argparse
import ctypes
import glob
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import data  # noqa: E402


class InkPoint(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float), ("reserved", ctypes.c_char * 8)]


def figures(ms):
    a = np.array(ms)
    return f"p50 {np.percentile(a, 50):.1f} ms  p95 {np.percentile(a, 95):.1f} ms  mean {a.mean():.1f} ms"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--library", default=os.path.join(REPO, "build", "default", "libinktex.so"))
    p.add_argument("--model", default=os.path.join(REPO, "models", "inktex.pt"))
    p.add_argument("--dict", default=os.path.join(REPO, "models", "inktex.dict"))
    p.add_argument("--inputs", default=os.path.join(data.DEFAULT_DATA, "test2014"))
    p.add_argument("--count", type=int, default=200)
    p.add_argument("--threads", type=int, default=0)
    p.add_argument("--binding", default=None)
    a = p.parse_args()
    if a.threads:
        torch.set_num_threads(a.threads)
    ik = data.binding(a.binding)
    lib = ctypes.CDLL(a.library)
    lib.init.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    lib.m_inference.argtypes = [ctypes.POINTER(InkPoint), ctypes.c_int32]
    lib.m_inference.restype = ctypes.c_char_p
    if lib.init(a.dict.encode(), a.model.encode()) != 1:
        raise SystemExit("init failed")
    net = torch.jit.load(a.model)
    files = sorted(glob.glob(os.path.join(a.inputs, "**", "*.inkml"), recursive=True))[:a.count]
    served, forward, lengths = [], [], []
    for f in files:
        strokes, _ = ik.read_ink(f)
        recs = ik.to_records(strokes)
        pts = (InkPoint * len(recs))()
        for i, (x, y) in enumerate(recs):
            pts[i].x, pts[i].y = float(x), float(y)
        t0 = time.perf_counter()
        text = lib.m_inference(pts, len(recs))
        served.append(1000 * (time.perf_counter() - t0))
        lengths.append(len(text.split()))
        try:
            x = torch.from_numpy(ik.records_tensor(recs))
        except ik.Diagnostic:
            continue
        t0 = time.perf_counter()
        net(x)
        forward.append(1000 * (time.perf_counter() - t0))
    print(f"{len(files)} expressions from {a.inputs}, {torch.get_num_threads()} threads, "
          f"mean {np.mean(lengths):.1f} tokens an answer")
    print("m_inference:", figures(served))
    print("forward alone:", figures(forward))


if __name__ == "__main__":
    main()
