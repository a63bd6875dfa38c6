#!/usr/bin/python3
"""LibTorch operations a decoding step and the encoder's rate, for one or more network files,
measured with the profiler on the scripted network as the library runs it (graph optimisation
off, one thread).

    /usr/bin/python3 bench/decoder_ops.py models/inktex.pt OLD.pt --ink tests/data/crohme/504_em_46.inkml

Operations are the ones the TorchScript interpreter dispatches (profiler events under no other
operation; what an operation calls inside it is not counted again); kernels counts what reaches
a kernel, a composite operation (linear, matmul) as the operations it is made of. A step is the stretch from one step's
log-softmax to the next one's, so its count includes the search's bookkeeping between them.
The encoder is everything before the first step's token embedding; its GFLOP are those of its
convolutions and matrix products, its rate those over its profiled share of a forward call.
The map is laid out as the library lays it out (channels last) and oneDNN's cache of compiled
convolutions is capped at 16 as the library's init caps it.
"""

import argparse
import os
import statistics
import sys
import time

# As the library's init sets it (unless the host has): oneDNN keeps 16 compiled convolutions.
os.environ.setdefault("ONEDNN_PRIMITIVE_CACHE_CAPACITY", "16")

import torch  # noqa: E402
from torch.utils._python_dispatch import TorchDispatchMode  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "training"))


def feature_input(ink, binding):
    if not ink:
        x = torch.zeros(1, 7, 126, 400)
        x[0, 0, 40:80, 20:380:12] = 1.0
        return x
    import data
    ik = data.binding(binding)
    strokes, _ = ik.read_ink(ink)
    return torch.from_numpy(ik.records_tensor(ik.to_records(strokes)))


def as_the_library_passes_it(x):
    """The library hands the network a permuted view of its [1, H, W, 7] byte image."""
    return x.permute(0, 2, 3, 1).contiguous().permute(0, 3, 1, 2)


# Operations LibTorch runs only inside another one. The profiler nests events by their
# microsecond times, so a sub-microsecond one can land beside its caller instead of under it.
INTERNAL = ("aten::as_strided", "aten::native_layer_norm", "aten::convolution", "aten::clamp_min",
            "aten::resolve_conj", "aten::resize_", "aten::empty_strided", "aten::empty")


def op_level(e):
    """Dispatched by the TorchScript interpreter: no enclosing event is an operation."""
    if "::" not in e.name or e.name.startswith("aten::_") or e.name in INTERNAL:
        return False
    parent = e.cpu_parent
    while parent is not None:
        if "::" in parent.name:
            return False
        parent = parent.cpu_parent
    return True


class Kernels(TorchDispatchMode):
    """Every operation that reaches a kernel, composite ones (linear, matmul) as what they
    dispatch: a count with no timing in it."""

    def __init__(self):
        super().__init__()
        self.names = []
        self.flops = []  # of each convolution and matrix product, in order

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        name = func.overloadpacket.__name__
        self.names.append(name)
        out = func(*args, **(kwargs or {}))
        if name == "convolution":
            w, groups = args[1], args[8]
            self.flops.append((len(self.names), 2 * out.numel() * w.shape[1] * w.shape[2] * w.shape[3]))
        elif name == "linear_clamp_run":  # a packed linear layer
            self.flops.append((len(self.names), 2 * out.numel() * args[0].shape[-1]))
        elif name == "conv2d_clamp_run":  # a packed convolution: its weight is in the context
            w = args[1].__getstate__()[0][0]
            self.flops.append((len(self.names), 2 * out.numel() * w.shape[1] * w.shape[2] * w.shape[3]))
        elif name in ("mm", "addmm", "bmm", "baddbmm"):
            a = args[1] if name in ("addmm", "baddbmm") else args[0]
            self.flops.append((len(self.names), 2 * out.numel() * a.shape[-1]))
        return out


def per_step(names, marker):
    at = [i for i, n in enumerate(names) if n == marker]
    return statistics.mean(b - a for a, b in zip(at, at[1:])) if len(at) > 1 else float("nan")


def profile(net, x):
    """Counts and the encoder's share of a profiled forward call."""
    with torch.no_grad():
        net(x)
        net(x)
        with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU]) as prof:
            net(x)
        with Kernels() as kernels:
            net(x)
    events = sorted((e for e in prof.events() if op_level(e)), key=lambda e: e.time_range.start)
    names = [e.name for e in events]
    first_embed = names.index("aten::embedding")
    embedded = kernels.names.index("embedding")
    return dict(steps=names.count("aten::log_softmax"), ops_step=per_step(names, "aten::log_softmax"),
                kernels_step=per_step(kernels.names, "_log_softmax"), ops_encoder=first_embed,
                gflop=sum(f for at, f in kernels.flops if at <= embedded) / 1e9,
                encoder_share=(events[first_embed].time_range.start - events[0].time_range.start)
                / (events[-1].time_range.end - events[0].time_range.start))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("networks", nargs="+")
    p.add_argument("--ink", default=os.path.join(REPO, "tests", "data", "crohme", "504_em_46.inkml"),
                   help="an ink file (empty: a synthetic map 400 columns wide)")
    p.add_argument("--binding", default=None, help="folder of the inktex_py module (default: the build's)")
    p.add_argument("--rounds", type=int, default=9, help="forward calls timed without the profiler, the "
                   "networks taking turns")
    a = p.parse_args()
    torch.set_num_threads(1)
    torch._C._set_graph_executor_optimize(False)  # as the library runs forward
    x = as_the_library_passes_it(feature_input(a.ink, a.binding))
    nets = [torch.jit.load(path).eval() for path in a.networks]
    figures = [profile(net, x) for net in nets]
    # Wall times without the profiler, interleaved so that the machine's noise hits all alike;
    # the encoder's time is its profiled share of the median.
    walls = [[] for _ in nets]
    with torch.no_grad():
        for r in range(a.rounds):
            for i in range(len(nets)):
                k = (i + r) % len(nets)
                start = time.perf_counter()
                nets[k](x)
                walls[k].append(time.perf_counter() - start)
    print(f"map {tuple(x.shape[2:])}; 1 thread; load average {os.getloadavg()[0]:.1f}")
    print(f"{'network':30} {'steps':>5} {'ops/step':>8} {'kernels':>7} {'ms/step':>8} {'enc ops':>7} {'enc GFLOP':>9} "
          f"{'enc ms':>7} {'GFLOP/s':>7} {'forward ms':>10}")
    for path, m, w in zip(a.networks, figures, walls):
        wall = statistics.median(w)
        encoder_s = wall * m["encoder_share"]
        print(f"{os.path.basename(path)[:30]:30} {m['steps']:5d} {m['ops_step']:8.1f} {m['kernels_step']:7.1f} "
              f"{1000 * (wall - encoder_s) / max(1, m['steps']):8.2f} {m['ops_encoder']:7d} {m['gflop']:9.3f} "
              f"{1000 * encoder_s:7.1f} {m['gflop'] / encoder_s:7.1f} {1000 * wall:10.1f}")


if __name__ == "__main__":
    main()
