"""The network as it is served: the trained Recognizer's weights rearranged so that a decoding
step dispatches few LibTorch operations and each runs near its arithmetic rate, with the same
search and answers.

- Batch norms are folded into the convolutions before them.
- Linear layers and convolutions are packed once for XNNPACK (PackedLinear, PackedConv): a
  step multiplies five rows by each weight matrix, where the BLAS repacks the whole matrix every
  call, and oneDNN compiles a convolution anew for every map width. Maps stay channels last.
- Self-attention projects queries, keys and values in one product; every query projection
  carries the 1/sqrt(head size) of its energies, the token embedding its sqrt(d_model).
- Cross-attention keys and values of all layers come from one product over the memory, and
  become two packed products a layer once per expression (head_products); the context layer's
  attention is computed so too.
- Coverage of all layers is refined in one grouped convolution a step, before the layers run:
  it depends only on the attention of the earlier steps.
- The search keeps its histories as lists; self-attention's keys and values stay where they
  were written, the beam's reordering following them by an index.

Training never uses this module: `fuse` builds it from a trained Recognizer, and a network file
in this form loads back into it (`Served(...).load_state_dict`, packed weights read back by
`packed_state`) for a re-export.
"""

import math
from typing import Final, List, Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F

from model import Recognizer, reduced_size


class Packed(nn.Module):
    """A layer whose weight and bias live packed in `ctx`: its state dict still holds them as
    plain tensors, so that a network file exports again and weights load into it."""

    def _save_to_state_dict(self, destination, prefix, keep_vars):
        w, b = packed_weights(self)
        destination[prefix + "weight"] = w
        destination[prefix + "bias"] = b

    def _load_from_state_dict(self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                              error_msgs):
        for name in ("weight", "bias"):
            if prefix + name not in state_dict:
                missing_keys.append(prefix + name)
        if prefix + "weight" in state_dict and prefix + "bias" in state_dict:
            self.pack(state_dict[prefix + "weight"], state_dict[prefix + "bias"])


class PackedLinear(Packed):
    """A linear layer whose weights are packed once for XNNPACK's matrix products. A decoding
    step multiplies a few rows by each weight matrix, where the BLAS repacks the whole matrix
    every call and takes about twice as long. Its state dict holds weight and bias as a Linear's."""

    def __init__(self, d_in: int, d_out: int, relu: bool = False):
        super().__init__()
        self.in_features = d_in
        self.out_features = d_out
        # With relu the product's output is clamped at 0 in the same pass.
        self.relu = relu
        self.ctx = torch.ops.prepacked.linear_clamp_prepack(torch.zeros(d_out, d_in), torch.zeros(d_out),
                                                            0.0 if relu else None, None)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return torch.ops.prepacked.linear_clamp_run(x, self.ctx)

    @torch.jit.unused
    def pack(self, weight: torch.Tensor, bias: torch.Tensor) -> None:
        self.ctx = torch.ops.prepacked.linear_clamp_prepack(weight.detach().float().contiguous(),
                                                            bias.detach().float().contiguous(),
                                                            0.0 if self.relu else None, None)


class PackedConv(Packed):
    """A convolution packed once for XNNPACK, on channels-last maps (the library's own input
    layout). oneDNN compiles a convolution anew for every input shape, and every map width is
    a new shape: that compiling, and converting each map to and from its layout, cost more than
    the products. Its state dict holds weight and bias as a Conv2d's."""

    def __init__(self, cin: int, cout: int, kernel: int, stride: int = 1, groups: int = 1, relu: bool = False):
        super().__init__()
        self.kernel = kernel
        self.stride = stride
        self.groups = groups
        self.relu = relu
        self.pack(torch.zeros(cout, cin // groups, kernel, kernel), torch.zeros(cout))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return torch.ops.prepacked.conv2d_clamp_run(x, self.ctx)

    @torch.jit.unused
    def pack(self, weight: torch.Tensor, bias: torch.Tensor) -> None:
        p = self.kernel // 2
        self.ctx = torch.ops.prepacked.conv2d_clamp_prepack(
            weight.detach().float().contiguous(), bias.detach().float().contiguous(), [self.stride, self.stride],
            [p, p], [1, 1], self.groups, 0.0 if self.relu else None, None)


def packed_weights(module) -> Tuple[torch.Tensor, torch.Tensor]:
    """Weight and bias of a PackedLinear, eager or loaded from a network file."""
    w, b = module.ctx.__getstate__()[0][:2]
    return w, b


def packed_state(net) -> dict:
    """The weights of a loaded network's packed layers, under their state-dict names."""
    out = {}
    for name, module in net.named_modules():
        if hasattr(module, "ctx"):
            out[name + ".weight"], out[name + ".bias"] = packed_weights(module)
    return out


Conv2dContext = torch.classes.xnnpack.Conv2dOpContext


def transposed_product(weight: torch.Tensor, bias: torch.Tensor, x: torch.Tensor) -> torch.Tensor:
    """(x Wᵀ + b)ᵀ [N, S] for x [S, K], W [N, K]: x packed as the product's matrix, so that
    the result comes out transposed without a copy that transposes it."""
    rows = torch.ops.prepacked.linear_clamp_prepack(x, None, None, None)
    return torch.ops.prepacked.linear_clamp_run(weight, rows).add_(bias.unsqueeze(1))


def head_products(k: torch.Tensor, vt: torch.Tensor) -> Tuple[Conv2dContext, Conv2dContext]:
    """Attention over keys k [S, heads, dh] and values vt [heads·dh, S] (transposed) as two
    packed products, each one grouped 1x1 convolution (a group a head) over the queries as
    pixels: energies [n, heads·S] from queries [n, heads·dh], and the mix [n, heads·dh] from
    attention weights [n, heads·S]. A batched matrix product over the heads runs one small
    product per head."""
    s, heads, dh = k.shape
    e = k.transpose(0, 1).reshape(heads * s, dh, 1, 1)  # group h: the keys of head h
    m = vt.view(heads * dh, s, 1, 1)  # group h: the values of head h
    return (torch.ops.prepacked.conv2d_clamp_prepack(e, torch.zeros(heads * s), [1, 1], [0, 0], [1, 1], heads,
                                                     None, None),
            torch.ops.prepacked.conv2d_clamp_prepack(m, torch.zeros(heads * dh), [1, 1], [0, 0], [1, 1], heads,
                                                     None, None))


def served_state(state) -> bool:
    """Whether a state dict is of this form rather than the training one."""
    return "cross_k.weight" in state


def folded(conv: nn.Conv2d, bn: nn.BatchNorm2d) -> Tuple[torch.Tensor, torch.Tensor]:
    """Weight and bias of conv followed by bn (evaluation statistics), computed in double."""
    scale = bn.weight.double() / torch.sqrt(bn.running_var.double() + bn.eps)
    w = conv.weight.double() * scale.view(-1, 1, 1, 1)
    b = conv.bias.double() if conv.bias is not None else torch.zeros_like(scale)
    return w.float(), ((b - bn.running_mean.double()) * scale + bn.bias.double()).float()


class ServedBlock(nn.Module):
    def __init__(self, cin: int, cout: int, stride: int):
        super().__init__()
        self.conv1 = PackedConv(cin, cout, 3, stride, relu=True)
        self.conv2 = PackedConv(cout, cout, 3)
        self.projects = stride != 1 or cin != cout
        # Sequential keeps the training names (shortcut.0); empty is the identity.
        self.shortcut = nn.Sequential(PackedConv(cin, cout, 1, stride)) if self.projects else nn.Sequential()
        self.stride = stride

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        # In place and in one pass: the sum stays in the packed convolution's padded storage,
        # which the next one then reads without copying.
        return torch.ops.aten._add_relu_(self.conv2(self.conv1(x)), self.shortcut(x))


class ServedEncoder(nn.Module):
    def __init__(self, d_model: int, widths: List[int], blocks: int, extra: int):
        super().__init__()
        self.stem = nn.Sequential(PackedConv(7, widths[0], 3, 2, relu=True))
        layers: List[nn.Module] = []
        cin = widths[0]
        for cout in widths[1:]:
            for i in range(blocks):
                layers.append(ServedBlock(cin, cout, 2 if i == 0 else 1))
                cin = cout
        self.first_extra = len(layers)
        for _ in range(extra):
            layers.append(ServedBlock(cin, cin, 1))
        self.body = nn.Sequential(*layers)
        self.proj = PackedConv(cin, d_model, 1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        """[1, 7, H, W] -> [1, d, H', W'], channels last."""
        return self.proj(self.body(self.stem(x.contiguous(memory_format=torch.channels_last))))

    @torch.jit.unused
    def fold_from(self, enc) -> None:
        self.stem[0].pack(*folded(enc.stem[0], enc.stem[1]))
        for mine, theirs in zip(self.body, enc.body):
            mine.conv1.pack(*folded(theirs.conv1, theirs.bn1))
            mine.conv2.pack(*folded(theirs.conv2, theirs.bn2))
            if mine.projects:
                mine.shortcut[0].pack(*folded(theirs.shortcut[0], theirs.shortcut[1]))
        self.proj.pack(enc.proj.weight, enc.proj.bias)


def fused_linear(parts: List[nn.Linear], scales: List[float]) -> Tuple[torch.Tensor, torch.Tensor]:
    w = torch.cat([p.weight.detach().double() * s for p, s in zip(parts, scales)])
    b = torch.cat([p.bias.detach().double() * s for p, s in zip(parts, scales)])
    return w.float(), b.float()


def assign(lin, wb: Tuple[torch.Tensor, torch.Tensor]) -> None:
    if isinstance(lin, PackedLinear):
        lin.pack(*wb)
        return
    with torch.no_grad():
        lin.weight.copy_(wb[0])
        lin.bias.copy_(wb[1])


class ServedContext(nn.Module):
    """ContextLayer over one unpadded memory [S, d]."""
    ROWS: Final[int] = 128

    def __init__(self, d: int, heads: int, ff: int):
        super().__init__()
        self.heads = heads
        self.dh = d // heads
        self.ln1 = nn.LayerNorm(d)
        self.qk = PackedLinear(d, 2 * d)
        self.v = nn.Linear(d, d)  # its weights only: values come transposed (transposed_product)
        self.o = PackedLinear(d, d)
        self.ln2 = nn.LayerNorm(d)
        self.ff1 = PackedLinear(d, ff, relu=True)
        self.ff2 = PackedLinear(ff, d)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        s, d = x.shape
        h = self.ln1(x)
        qk = self.qk(h).view(s, 2, self.heads, self.dh)
        keys, values = head_products(qk[:, 1], transposed_product(self.v.weight, self.v.bias, h))
        q = qk[:, 0].reshape(s, d, 1, 1)
        # A block of queries at a time, so that its energies [rows, heads, S] stay in cache
        # through the softmax, computed in place, and the mix.
        parts: List[torch.Tensor] = []
        for i in range(0, s, self.ROWS):
            e = torch.ops.prepacked.conv2d_clamp_run(q[i:i + self.ROWS], keys)
            n = e.size(0)
            a = e.view(n, self.heads, s)
            torch._softmax(a, -1, False, out=a)
            parts.append(torch.ops.prepacked.conv2d_clamp_run(e, values).view(n, d))
        x = x + self.o(torch.cat(parts))
        return x + self.ff2(self.ff1(self.ln2(x)))

    @torch.jit.unused
    def fuse_from(self, layer) -> None:
        att = layer.attn
        assign(self.qk, fused_linear([att.q, att.k], [1.0 / math.sqrt(att.dh), 1.0]))
        self.v.load_state_dict(att.v.state_dict())
        for mine, theirs in ((self.o, att.o), (self.ff1, layer.ff1), (self.ff2, layer.ff2)):
            mine.pack(theirs.weight, theirs.bias)
        for name in ("ln1", "ln2"):
            getattr(self, name).load_state_dict(getattr(layer, name).state_dict())


class ServedAttention(nn.Module):
    def __init__(self, d: int, fused: bool):
        super().__init__()
        # Self-attention: q (scaled), k, v in one; cross-attention: q (scaled) alone, its keys
        # and values being the memory's.
        self.qkv = PackedLinear(d, 3 * d if fused else d)
        self.o = PackedLinear(d, d)


class ServedLayer(nn.Module):
    def __init__(self, d: int, heads: int, ff: int):
        super().__init__()
        self.heads = heads
        self.dh = d // heads
        self.d = d
        self.self_attn = ServedAttention(d, True)
        self.cross_attn = ServedAttention(d, False)
        self.ln1 = nn.LayerNorm(d)
        self.ln2 = nn.LayerNorm(d)
        self.ln3 = nn.LayerNorm(d)
        self.ff1 = PackedLinear(d, ff, relu=True)
        self.ff2 = PackedLinear(ff, d)

    @torch.jit.unused
    def fuse_from(self, layer) -> None:
        s = 1.0 / math.sqrt(layer.self_attn.dh)
        sa, ca = layer.self_attn, layer.cross_attn
        assign(self.self_attn.qkv, fused_linear([sa.q, sa.k, sa.v], [s, 1.0, 1.0]))
        assign(self.cross_attn.qkv, fused_linear([ca.q], [s]))
        for mine, theirs in ((self.self_attn.o, sa.o), (self.cross_attn.o, ca.o), (self.ff1, layer.ff1),
                             (self.ff2, layer.ff2)):
            mine.pack(theirs.weight, theirs.bias)
        for name in ("ln1", "ln2", "ln3"):
            getattr(self, name).load_state_dict(getattr(layer, name).state_dict())

    def step(self, y: torch.Tensor, cache: torch.Tensor, slots: torch.Tensor, history: torch.Tensor,
             keys: Conv2dContext, values: Conv2dContext, refined: bool,
             r: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor]:
        """One token per hypothesis, y [n, d]. cache [rows, 2, heads, dh] holds the keys and
        values of every step's hypotheses, written once at their rows, `slots` [n] this step's;
        `history` [t·n] the rows of each hypothesis's earlier steps and this one, step-major. keys and
        values are the memory's as packed products (Served.memory_products), r [n, heads, S] the
        coverage's energy reduction. Returns the output, the unrefined cross-attention
        [n, heads, S] and the attention it mixed the values with (refined, when it is)."""
        n = y.size(0)
        t = history.size(0) // n
        qkv = self.self_attn.qkv(self.ln1(y)).view(n, 3, self.heads, self.dh)
        cache.index_copy_(0, slots, qkv.narrow(1, 1, 2))
        k, v = cache.index_select(0, history).view(t, n, 2, self.heads, self.dh).unbind(2)
        e = (qkv.select(1, 0) * k).sum(-1, keepdim=True)  # [t, n, heads, 1]
        s = (torch.softmax(e, 0) * v).sum(0).view(n, self.d)
        y = y + self.self_attn.o(s)
        q = self.cross_attn.qkv(self.ln2(y)).view(n, self.d, 1, 1)
        e = torch.ops.prepacked.conv2d_clamp_run(q, keys)  # [n, heads·S, 1, 1]
        w = e.view(n, self.heads, -1)
        a = torch.softmax(w, -1)  # [n, heads, S]
        m = e
        if refined:
            # In place: the product reads the refined weights from its own padded storage.
            torch._softmax(w.sub_(r), -1, False, out=w)
        else:
            m = a.view(n, -1, 1, 1)
        z = torch.ops.prepacked.conv2d_clamp_run(m, values).view(n, self.d)
        y = y + self.cross_attn.o(z)
        return y + self.ff2(self.ff1(self.ln3(y))), a, w if refined else a


class GroupedRefinement(nn.Module):
    """The Refinement of every layer at once: its 5x5 convolutions as one grouped convolution
    (the ReLU in it), its 1x1 ones as one product by their block-diagonal matrix, which runs
    as one dense matrix product where a grouped 1x1 convolution of 16 channels a group ran at
    a tenth of its rate. Coverage is held as channels-last maps [n, S, layers·heads]."""

    def __init__(self, layers: int, heads: int, channels: int = 16, kernel: int = 5):
        super().__init__()
        self.layers = layers
        self.heads = heads
        self.channels = channels
        self.conv = PackedConv(layers * heads, layers * channels, kernel, 1, layers, relu=True)
        self.out = PackedLinear(layers * channels, layers * heads)

    @torch.jit.unused
    def fuse_from(self, refinements) -> None:
        self.conv.pack(torch.cat([r.conv.weight for r in refinements]), torch.cat([r.conv.bias for r in refinements]))
        self.out.pack(torch.block_diag(*[r.out.weight.detach()[:, :, 0, 0] for r in refinements]),
                      torch.cat([r.out.bias for r in refinements]))

    def forward(self, coverage: torch.Tensor, f_h: int) -> List[torch.Tensor]:
        """coverage [n, S, layers·heads] -> each layer's energy reduction [n, heads, S]."""
        n, s, lh = coverage.shape
        x = coverage.view(n, f_h, s // f_h, lh).permute(0, 3, 1, 2)  # channels last
        y = self.conv(x).permute(0, 2, 3, 1).reshape(n * s, self.layers * self.channels)  # a view
        r = self.out(y).view(n, s, self.layers, self.heads).permute(0, 2, 3, 1)
        return r.unbind(1)

    def one(self, i: int, coverage: torch.Tensor, f_h: int) -> torch.Tensor:
        """Layer i's reduction for coverage [N, heads, S] (teacher forcing): the groups are
        independent, so the others' get zeros and are dropped."""
        n, h, s = coverage.shape
        x = torch.zeros(n, s, self.layers * h)
        x[:, :, i * h:(i + 1) * h] = coverage.transpose(1, 2)
        return self.forward(x, f_h)[i].reshape(n, h, s)


class Served(Recognizer):
    """Recognizer for serving (see the module's description); same settings and contract."""

    def __init__(self, vocab_size: int, d_model: int = 256, heads: int = 8, layers: int = 3, ff: int = 1024,
                 dropout: float = 0.1, widths: Optional[List[int]] = None, blocks: int = 2, extra_blocks: int = 0,
                 beam: int = 5, max_steps: int = 200, symbol_head: bool = False, r2l: bool = False,
                 coverage: bool = False, context: int = 0, mask_padding: bool = False, drop_path: float = 0.0,
                 structure_head: bool = False):
        super().__init__(vocab_size, d_model, heads, layers, ff, dropout, widths, blocks, extra_blocks, beam,
                         max_steps, False, r2l, coverage, context, mask_padding, 0.0)
        widths = widths if widths is not None else [32, 64, 128, 256]
        self.encoder = ServedEncoder(d_model, widths, blocks, extra_blocks)
        self.context = nn.ModuleList([ServedContext(d_model, heads, ff) for _ in range(context)])
        self.layers = nn.ModuleList([ServedLayer(d_model, heads, ff) for _ in range(layers)])
        self.cross_k = PackedLinear(d_model, d_model * layers)
        self.cross_v = nn.Linear(d_model, d_model * layers)  # its weights only (transposed_product)
        self.refine = GroupedRefinement(layers, heads) if coverage else None
        self.out = PackedLinear(d_model, vocab_size)
        self.dh = d_model // heads
        # Tokens a step of the answer offers for its symbol (symbol_readings): with the
        # answer's own and the structure tokens a host passes over, four or so others remain.
        self.symbol_choices = 8

    @torch.jit.unused
    def fuse_from(self, model: Recognizer) -> None:
        """This network from a trained one's weights."""
        self.encoder.fold_from(model.encoder)
        for mine, theirs in zip(self.context, model.context):
            mine.fuse_from(theirs)
        for mine, theirs in zip(self.layers, model.layers):
            mine.fuse_from(theirs)
        n = len(model.layers)
        assign(self.cross_k, fused_linear([layer.cross_attn.k for layer in model.layers], [1.0] * n))
        assign(self.cross_v, fused_linear([layer.cross_attn.v for layer in model.layers], [1.0] * n))
        if self.refine is not None:
            self.refine.fuse_from([layer.refine for layer in model.layers])
        with torch.no_grad():
            self.embed.weight.copy_(model.embed.weight.double().mul(math.sqrt(self.d_model)).float())
        for name in ("mem_ln", "out_ln"):
            getattr(self, name).load_state_dict(getattr(model, name).state_dict())
        self.out.pack(model.out.weight, model.out.bias)

    @torch.jit.unused
    def logits(self, x: torch.Tensor, widths: torch.Tensor, tokens: torch.Tensor) -> torch.Tensor:
        raise RuntimeError("a served network does not train")

    @torch.jit.unused
    def greedy(self, x: torch.Tensor, widths: torch.Tensor, max_steps: int) -> torch.Tensor:
        raise RuntimeError("a served network decodes by its search")

    def encode(self, x: torch.Tensor, widths: Optional[torch.Tensor] = None) -> torch.Tensor:
        """Memory [1, S, d] of one unpadded map x [1, 7, H, W]."""
        f = self.encoder(x)
        _, d, h, w = f.shape
        half = d // 2
        cols = torch.remainder(torch.arange(w), self.col_pe.size(0))
        pe = torch.cat([self.row_pe[:h].unsqueeze(1).expand(h, w, half),
                        self.col_pe[cols].unsqueeze(0).expand(h, w, half)], dim=2)
        m = f.permute(0, 2, 3, 1).reshape(h * w, d) + pe.view(h * w, d)  # a view of channels-last f
        for layer in self.context:
            m = layer(m)
        return self.mem_ln(m).unsqueeze(0)

    def memory_parts(self, mem: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """Every layer's cross-attention keys [S, layers, heads, dh] and values, transposed
        [layers·d, S], over memory [1, S, d], made once an expression."""
        s = mem.size(1)
        k = self.cross_k(mem[0]).view(s, len(self.layers), self.heads, self.dh)
        return k, transposed_product(self.cross_v.weight, self.cross_v.bias, mem[0])

    def memory(self, k: torch.Tensor, vt: torch.Tensor) -> Tuple[List[torch.Tensor], List[torch.Tensor]]:
        """Each layer's keys [heads, dh, S] and values [heads, S, dh] from memory_parts."""
        s = k.size(0)
        keys = k.permute(1, 2, 3, 0).unbind(0)
        values = vt.view(len(self.layers), self.heads, self.dh, s).transpose(2, 3).unbind(0)
        return keys, values

    def memory_products(self, k: torch.Tensor,
                        vt: torch.Tensor) -> Tuple[List[Conv2dContext], List[Conv2dContext]]:
        """Each layer's cross-attention from memory_parts as packed products (head_products)."""
        keys: List[Conv2dContext] = []
        values: List[Conv2dContext] = []
        d = self.d_model
        for i in range(len(self.layers)):
            e, m = head_products(k[:, i], vt[i * d:(i + 1) * d])
            keys.append(e)
            values.append(m)
        return keys, values

    def decode_logits(self, mem: torch.Tensor, f_h: int, widths: torch.Tensor,
                      tokens: torch.Tensor, copies: int = 1) -> torch.Tensor:
        """Teacher-forced logits of `tokens` [k, T], every row over the one memory [1, S, d]
        (right-to-left rescoring)."""
        keys, values = self.memory(*self.memory_parts(mem))
        k, t = tokens.size(0), tokens.size(1)
        h, dh, d = self.heads, self.dh, self.d_model
        causal = torch.triu(torch.full((t, t), float("-inf")), 1)
        y = self.embed(tokens) + self.tok_pe[:t].unsqueeze(0)
        for i, layer in enumerate(self.layers):
            qkv = layer.self_attn.qkv(layer.ln1(y)).view(k, t, 3, h, dh).permute(2, 0, 3, 1, 4)  # [3, k, h, t, dh]
            a = torch.softmax(torch.matmul(qkv[0], qkv[1].transpose(-1, -2)) + causal, -1)
            y = y + layer.self_attn.o(torch.matmul(a, qkv[2]).transpose(1, 2).reshape(k, t, d))
            q = layer.cross_attn.qkv(layer.ln2(y)).view(k, t, h, dh).transpose(1, 2)  # [k, h, t, dh]
            e = torch.matmul(q, keys[i])  # [k, h, t, S]
            a = torch.softmax(e, -1)
            if self.refine is not None:
                s = e.size(3)
                cov = torch.cumsum(a, 2) - a
                r = self.refine.one(i, cov.transpose(1, 2).reshape(k * t, h, s), f_h)
                a = torch.softmax(e - r.view(k, t, h, s).transpose(1, 2), -1)
            y = y + layer.cross_attn.o(torch.matmul(a, values[i]).transpose(1, 2).reshape(k, t, d))
            y = y + layer.ff2(layer.ff1(layer.ln3(y)))
        return self.out(self.out_ln(y))

    def served_step(self, tok: torch.Tensor, pos: int, caches: List[torch.Tensor], slots: torch.Tensor,
                    history: torch.Tensor, coverage: torch.Tensor, keys: List[Conv2dContext],
                    values: List[Conv2dContext], f_h: int,
                    none: torch.Tensor) -> Tuple[torch.Tensor, List[torch.Tensor], torch.Tensor]:
        """Tokens [n] at position pos -> log-probabilities [n, V], each layer's unrefined
        cross-attention (ServedLayer.step) and the last layer's attention as it mixed the values
        [n, heads, S]; `none` stands for the reduction without coverage."""
        y = self.embed(tok) + self.tok_pe[pos]
        reductions: List[torch.Tensor] = []
        if self.refine is not None:
            reductions = self.refine(coverage, f_h)
        attention: List[torch.Tensor] = []
        looked = none
        for i, layer in enumerate(self.layers):
            r = reductions[i] if self.coverage else none
            y, a, looked = layer.step(y, caches[i], slots, history, keys[i], values[i], self.coverage, r)
            attention.append(a)
        return torch.log_softmax(self.out(self.out_ln(y)), -1), attention, looked

    def forward(self, x: torch.Tensor) -> Tuple[List[torch.Tensor], List[torch.Tensor]]:
        """Recognizer.forward, and after the alternatives what the search read at each step of
        the answer: ([indices], [per-step probabilities, alternatives, their probabilities,
        candidate tokens [T, symbol_choices] best first, their probabilities, the attention
        [T, f_h, S / f_h] over the memory's grid]), T the answer's steps (END included); the
        last three have no rows when no hypothesis ended."""
        with torch.no_grad():
            mem = self.encode(x[:1])
            f_h = reduced_size(x.size(2), self.stages)
            seq, prob, alternatives, scores, logp, looked = self.search_encoded(mem, f_h, x.size(3), self.beam,
                                                                                self.max_steps)
            alternatives, p = self.ranked(alternatives, scores)
            chances, tokens = logp.exp().topk(min(self.symbol_choices, self.vocab_size), -1)
            attention = looked.mean(1).view(looked.size(0), f_h, looked.size(2) // f_h)
        return [seq], [prob, alternatives, p, tokens, chances, attention]

    @torch.jit.export
    def search(self, x: torch.Tensor, beam: int,
               max_steps: int) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        """Recognizer.search, computed so."""
        seq, prob, alternatives, scores, _, _ = self.search_encoded(self.encode(x[:1]), reduced_size(x.size(2), self.stages),
                                                                    x.size(3), beam, max_steps)
        return seq, prob, alternatives, scores

    def search_encoded(self, mem: torch.Tensor, f_h: int, width: int, beam: int, max_steps: int) \
            -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        """search over the memory of a map of `width` columns whose grid is f_h rows high, and
        along the answer's steps (END included) the log-probabilities of every token [T, V] and
        the last layer's attention [T, heads, S] as the search computed them; both without rows
        when no hypothesis ended. Each step's are kept as they are and the answer's picked at
        the end by its rows, so that following them costs the steps nothing."""
        keys, values = self.memory_products(*self.memory_parts(mem))
        v = self.vocab_size
        n_layers = len(self.layers)
        # Self-attention keys and values: hypothesis j of step t at row t·beam + j, never moved;
        # `history` follows each hypothesis's rows as the beam reorders, a small index.
        caches: List[torch.Tensor] = [torch.zeros(max_steps * beam, 2, self.heads, self.dh) for _ in range(n_layers)]
        rows = torch.arange(max_steps * beam).view(max_steps, beam)
        history = torch.zeros((0, 1), dtype=torch.long)
        coverage = torch.zeros(1, mem.size(1), n_layers * self.heads) if self.coverage else torch.zeros(0)
        tok = torch.full((1,), self.start_index, dtype=torch.long)
        scores = torch.zeros(1, 1)
        hist: List[List[int]] = [torch.jit.annotate(List[int], [])]
        hist_lp: List[List[float]] = [torch.jit.annotate(List[float], [])]
        hist_rows: List[List[int]] = [torch.jit.annotate(List[int], [])]  # each step's row of the hypothesis
        step_logp: List[torch.Tensor] = []
        step_looked: List[torch.Tensor] = []
        ended: List[List[int]] = []
        ended_lp: List[List[float]] = []
        ended_rows: List[List[int]] = []
        ended_s: List[float] = []
        needs: List[int] = [self.FREE]
        stacks: List[List[int]] = [torch.jit.annotate(List[int], [])]
        states: List[int] = [0]
        none = torch.zeros(0)
        for step in range(max_steps):
            slots = rows[step, :tok.size(0)]
            history = torch.cat([history, slots.unsqueeze(0)])
            logp, attention, looked = self.served_step(tok, step, caches, slots, history.view(-1), coverage, keys,
                                                       values, f_h, none)
            step_logp.append(logp)
            step_looked.append(looked)
            if self.coverage:
                coverage = coverage + torch.cat(attention, 1).transpose(1, 2)
            # The grammar's rows (0 or -inf) first, as the unfused search adds them.
            cand = ((logp + self.allowed.index_select(0, torch.tensor(states))) + scores).view(-1)
            top_s, top_i = cand.topk(min(2 * beam, cand.numel()))
            top_il: List[int] = top_i.tolist()
            top_sl: List[float] = top_s.tolist()
            top_lp: List[float] = torch.take(logp, top_i).tolist()
            keep_b: List[int] = []
            keep_t: List[int] = []
            keep_s: List[List[float]] = []
            keep_lp: List[float] = []
            for j in range(len(top_il)):
                b = top_il[j] // v
                t = top_il[j] % v
                s = top_sl[j]
                if s == float("-inf"):
                    break  # forbidden, like all after it
                if t == self.end_index:
                    # An ending counts only among the `beam` best continuations.
                    if j >= beam:
                        continue
                    ended.append(hist[b])
                    ended_lp.append(hist_lp[b] + [top_lp[j]])
                    ended_rows.append(hist_rows[b] + [b])
                    ended_s.append(s)
                elif len(keep_b) < beam:
                    if len(self.repeat_limits) > 0 and self.loops(hist[b], t):
                        continue
                    keep_b.append(b)
                    keep_t.append(t)
                    keep_s.append([s])
                    keep_lp.append(top_lp[j])
            if len(keep_b) == 0 or len(ended) >= beam:
                break
            if len(self.grammar_tokens) > 0:
                needs, stacks = self.grammar_advance(needs, stacks, keep_b, keep_t)
                states = [self.grammar_state(needs[j], stacks[j]) for j in range(len(needs))]
            else:
                states = [0 for _ in range(len(keep_b))]
            hist = [hist[keep_b[j]] + [keep_t[j]] for j in range(len(keep_b))]
            hist_lp = [hist_lp[keep_b[j]] + [keep_lp[j]] for j in range(len(keep_b))]
            hist_rows = [hist_rows[keep_b[j]] + [keep_b[j]] for j in range(len(keep_b))]
            idx = torch.tensor(keep_b, dtype=torch.long)
            tok = torch.tensor(keep_t, dtype=torch.long)
            scores = torch.tensor(keep_s)
            history = history.index_select(1, idx)
            if self.coverage:
                coverage = coverage.index_select(0, idx)
        if len(ended) == 0:
            # No hypothesis ended within max_steps: the best open one, closed with END (and
            # under the grammar its open groups, within max_steps).
            body: List[int] = hist[0]
            prob = torch.tensor(hist_lp[0], dtype=torch.float).exp()
            if len(self.grammar_tokens) > 0:
                kept, closed = self.close_within(hist[0], max_steps)
                body = closed
                prob = torch.cat([prob[:kept], torch.ones(len(closed) - kept)])
            seq = torch.tensor(body + [0], dtype=torch.long)
            return seq, torch.cat([prob, torch.ones(1)]), seq.unsqueeze(0), \
                scores.view(-1)[:1] / float(seq.numel()), torch.zeros(0, v), torch.zeros(0, self.heads, mem.size(1))
        norms = [ended_s[i] / float(len(ended[i]) + 1) for i in range(len(ended))]
        if self.rerank and len(ended) > 1:
            seqs = [torch.tensor(h, dtype=torch.long) for h in ended]
            back: List[float] = self.reversed_scores(mem, f_h, width, seqs).tolist()
            norms = [(ended_s[i] + back[i]) / float(2 * (len(ended[i]) + 1)) for i in range(len(ended))]
        rank = torch.tensor(ended_s) if self.rank_whole and not self.rerank else torch.tensor(norms)
        order: List[int] = rank.sort(descending=True, stable=True)[1].tolist()
        pick = order[0]
        longest = 0
        for h in ended:
            longest = max(longest, len(h))
        rows: List[List[int]] = []
        for r in range(len(order)):
            h = ended[order[r]]
            rows.append(h + [0 for _ in range(longest + 1 - len(h))])
        alternatives = torch.tensor(rows, dtype=torch.long)
        per_step = torch.tensor(norms)[torch.tensor(order, dtype=torch.long)]
        path = ended_rows[pick]
        logp_along = torch.stack([step_logp[t][path[t]] for t in range(len(path))])
        looked_along = torch.stack([step_looked[t][path[t]] for t in range(len(path))])
        return torch.tensor(ended[pick] + [0], dtype=torch.long), \
            torch.tensor(ended_lp[pick], dtype=torch.float).exp(), alternatives, per_step, logp_along, looked_along


def fuse(model: Recognizer, config: dict) -> Served:
    """The served form of a trained network of this config (evaluation statistics, same
    search settings as given to Served later)."""
    served = Served(**dict(config, symbol_head=False, structure_head=False), beam=model.beam,
                    max_steps=model.max_steps)
    served.fuse_from(model)
    return served
