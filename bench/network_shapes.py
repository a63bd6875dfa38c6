#!/usr/bin/python3
"""What a network shape costs to serve before any hours go into training it: each shape built
with random weights and exported for serving (grammar off), its ending forbidden so that every
search runs exactly --steps steps, then timed on the same ink, the shapes interleaved
expression by expression at 1 thread. A trained network's answers end earlier, and their
lengths differ between networks, so this compares shapes at equal work, not shipped networks
(bench/speed.py does that).

    /usr/bin/python3 bench/network_shapes.py --shape now=3,1 --shape deeper=4,2 --steps 20

A shape is NAME=LAYERS,EXTRA_BLOCKS (decoder layers, extra encoder blocks); the rest is read
from the shipped network (models/inktex.pt). The first shape is the
reference for the ratios.
"""

import argparse
import os
import sys
import time

import numpy as np
import torch

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "training"))
import calibration  # noqa: E402
import data  # noqa: E402
import export  # noqa: E402
from model import Recognizer  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--shape", action="append", required=True, metavar="NAME=LAYERS,EXTRA_BLOCKS")
    p.add_argument("--steps", type=int, default=20, help="decoding steps every search runs")
    p.add_argument("--count", type=int, default=40, help="validation expressions timed")
    p.add_argument("--data", default=data.DEFAULT_DATA)
    p.add_argument("--binding", default=None, help="folder of the inktex_py module")
    p.add_argument("--cache", default=os.path.join(REPO, "training", "runs", "cache"))
    a = p.parse_args()
    torch.set_num_threads(1)
    ik = data.binding(a.binding)
    shipped = export.network_settings(os.path.join(REPO, "models", "inktex.pt"))[1]  # its architecture
    inputs = []
    for path in calibration.validation_files(a.data, a.binding, a.cache)[:a.count]:
        strokes, _ = ik.read_ink(path)
        try:
            inputs.append(torch.from_numpy(ik.records_tensor(ik.to_records(strokes))))
        except Exception:  # too little or too fast: the library would not run the network
            continue
    nets = {}
    for spec in a.shape:
        name, _, shape = spec.partition("=")
        layers, extra = (int(v) for v in shape.split(","))
        config = dict(shipped, layers=layers, extra_blocks=extra)
        torch.manual_seed(0)
        state = Recognizer(**config).state_dict()
        state["out.bias"][0] = -30.0  # the ending never wins: every search runs --steps steps
        nets[name] = torch.jit.script(export.build(state, config, 5, a.steps))
    times = {name: [] for name in nets}
    with torch.no_grad():
        for x in inputs[:3]:  # warm-up
            for net in nets.values():
                net(x)
        for i, x in enumerate(inputs):
            names = list(nets) if i % 2 == 0 else list(nets)[::-1]
            for name in names:
                start = time.perf_counter()
                nets[name](x)
                times[name].append(time.perf_counter() - start)
    ref = np.array(times[next(iter(nets))])
    print(f"{len(inputs)} validation expressions, {a.steps} steps each, beam 5, 1 thread")
    print("| shape | p50 ms | mean ms | median ratio to the first |\n|---|---|---|---|")
    for name, t in times.items():
        t = np.array(t)
        print(f"| {name} | {np.median(t) * 1000:.1f} | {t.mean() * 1000:.1f} | {np.median(t / ref):.2f} |")


if __name__ == "__main__":
    main()
