"""The recognition network: a residual CNN over the seven-channel feature map and a Transformer
decoder that attends over it, with beam search inside the scripted ``forward``.

Index conventions (shared with the dictionary file written by ``vocab.py``):
  0  ends the sequence; it is not a token and has no dictionary line.
  1  starts the sequence; never emitted, no dictionary line.
  2… the LaTeX tokens.
"""

import math
from typing import Final, List, Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F

END = 0
START = 1


# State-dict prefixes of the heads that only teach in training: a served network goes
# without them, and weights without them start them fresh.
TRAINING_HEADS = ("symbol_head.", "structure_head.")

# The structure head's classes: enclosing scripts, fraction parts and root arguments (0 to 5,
# deeper counted as 5), and what the innermost of them is (data.STRUCTURE_RELATIONS).
STRUCTURE_DEPTHS = 6
STRUCTURE_RELATIONS = 7


class BasicBlock(nn.Module):
    def __init__(self, cin: int, cout: int, stride: int, drop: float = 0.0):
        super().__init__()
        # Stochastic depth: in training the residual branch of a sample is dropped with this
        # probability (the rest scaled up to match), so the blocks cannot co-adapt.
        self.drop = drop
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.shortcut = nn.Sequential()
        if stride != 1 or cin != cout:
            self.shortcut = nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))
        self.stride = stride

    def forward(self, x: torch.Tensor, valid: Optional[torch.Tensor] = None) -> torch.Tensor:
        """`valid`: columns of the output that lie over ink, when the batch is padded."""
        y = keep_columns(F.relu(self.bn1(self.conv1(x))), valid)
        y = self.bn2(self.conv2(y))
        if self.training and self.drop > 0.0:
            keep = (torch.rand(y.size(0), 1, 1, 1, device=y.device) >= self.drop).to(y.dtype)
            y = y * keep / (1.0 - self.drop)
        return keep_columns(F.relu(y + self.shortcut(x)), valid)


def column_mask(valid: torch.Tensor, w: int) -> torch.Tensor:
    """[B, w]: True on the columns that lie over ink, the first `valid[b]` of each member."""
    return torch.arange(w, device=valid.device).unsqueeze(0) < valid.unsqueeze(1)


def keep_columns(x: torch.Tensor, valid: Optional[torch.Tensor]) -> torch.Tensor:
    """Zeroes the columns of [B, C, H, W] from `valid[b]` on: the next convolution then reads
    them as the zeros beyond an unpadded map's edge, where a batch norm's shift would otherwise
    have made them a constant."""
    if valid is None:
        return x
    return x * column_mask(valid, x.size(3)).to(x.dtype)[:, None, None, :]


class Encoder(nn.Module):
    """[B, 7, 126, W] -> [B, H'·W', d] with H' = 8, W' = ceil(W / 16) (four stride-2 stages)."""

    def __init__(self, d_model: int, widths: List[int], blocks: int, extra: int = 0, drop_path: float = 0.0):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(7, widths[0], 3, 2, 1, bias=False), nn.BatchNorm2d(widths[0]), nn.ReLU())
        layers: List[nn.Module] = []
        cin = widths[0]
        count = (len(widths) - 1) * blocks + extra
        # The drop probability grows linearly with depth to `drop_path` at the last block.
        drop = lambda k: drop_path * (k + 1) / max(1, count)
        for cout in widths[1:]:
            for i in range(blocks):
                layers.append(BasicBlock(cin, cout, 2 if i == 0 else 1, drop(len(layers))))
                cin = cout
        # Extra blocks deepen the last stage. Their second batch norm starts at zero, so each
        # starts as the identity (its input is already a ReLU's) and a trained network gains
        # them without changing its answers; they come last so older weights keep their names.
        self.first_extra = len(layers)
        for _ in range(extra):
            block = BasicBlock(cin, cin, 1, drop(len(layers)))
            nn.init.zeros_(block.bn2.weight)
            layers.append(block)
        self.body = nn.Sequential(*layers)
        self.proj = nn.Conv2d(cin, d_model, 1)
        self.d_model = d_model

    @torch.jit.unused
    def seed_extra_blocks(self, scale: float) -> None:
        """Start every extra block as a copy of the trained block before them, its residual
        branch scaled by `scale`. A zero-scaled random branch gets no gradient to its
        convolutions and its scale only noise, so from trained weights it stays inert; a copy's
        features are ones the layers after it already read."""
        source = self.body[self.first_extra - 1]
        for block in list(self.body)[self.first_extra:]:
            block.load_state_dict(source.state_dict())
            with torch.no_grad():
                block.bn2.weight.mul_(scale)
                block.bn2.bias.mul_(scale)

    def forward(self, x: torch.Tensor, widths: Optional[torch.Tensor] = None) -> torch.Tensor:
        """With `widths` (the unpadded input widths) a padded batch member's features equal
        those of the member alone, batch norm's statistics aside in training."""
        valid = None if widths is None else reduced_width(widths, 1)
        x = keep_columns(self.stem(x), valid)
        for block in self.body:
            if valid is not None and block.stride == 2:
                valid = reduced_width(valid, 1)
            x = block(x, valid)
        return self.proj(x)


def reduced_width(w: torch.Tensor, stages: int) -> torch.Tensor:
    """Columns left after `stages` stride-2 convolutions with padding 1: ceil(w / 2) each."""
    for _ in range(stages):
        w = torch.div(w + 1, 2, rounding_mode="floor")
    return w


def reduced_size(n: int, stages: int) -> int:
    for _ in range(stages):
        n = (n + 1) // 2
    return n


def sinusoid(n: int, d: int) -> torch.Tensor:
    pos = torch.arange(n, dtype=torch.float32).unsqueeze(1)
    div = torch.exp(torch.arange(0, d, 2, dtype=torch.float32) * (-math.log(10000.0) / d))
    pe = torch.zeros(n, d)
    pe[:, 0::2] = torch.sin(pos * div)
    pe[:, 1::2] = torch.cos(pos * div)
    return pe


class Attention(nn.Module):
    def __init__(self, d: int, heads: int, dropout: float):
        super().__init__()
        self.heads = heads
        self.dh = d // heads
        self.q = nn.Linear(d, d)
        self.k = nn.Linear(d, d)
        self.v = nn.Linear(d, d)
        self.o = nn.Linear(d, d)
        self.dropout = dropout

    def split(self, x: torch.Tensor) -> torch.Tensor:
        b, t, _ = x.shape
        return x.view(b, t, self.heads, self.dh).transpose(1, 2)

    def keys_values(self, x: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        return self.split(self.k(x)), self.split(self.v(x))

    def energies(self, x: torch.Tensor, k: torch.Tensor, bias: Optional[torch.Tensor]) -> torch.Tensor:
        """Scaled dot products [b, heads, t, S] of the queries of x [b, t, d] with keys k."""
        e = torch.matmul(self.split(self.q(x)), k.transpose(-1, -2)) * (1.0 / math.sqrt(self.dh))
        if bias is not None:
            e = e + bias
        return e

    def mix(self, a: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
        """Attention weights [b, heads, t, S] over values v -> [b, t, d]."""
        y = torch.matmul(F.dropout(a, self.dropout, self.training), v)
        b, h, t, dh = y.shape
        return self.o(y.transpose(1, 2).reshape(b, t, h * dh))

    def attend(self, x: torch.Tensor, k: torch.Tensor, v: torch.Tensor, bias: Optional[torch.Tensor]) -> torch.Tensor:
        return self.mix(torch.softmax(self.energies(x, k, bias), dim=-1), v)

    def attend_one(self, x: torch.Tensor, k: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
        """`attend` for one query per row, x [n, 1, d] over its own keys and values [n, h, t,
        dh], as products and sums: a batched matrix product here runs as one small product per
        row and head, and at n·h of them a decoding step was spent dispatching them."""
        n = x.size(0)
        q = self.q(x).view(n, self.heads, 1, self.dh)
        e = (q * k).sum(-1) * (1.0 / math.sqrt(self.dh))  # [n, h, t]
        a = F.dropout(torch.softmax(e, dim=-1), self.dropout, self.training)
        y = (a.unsqueeze(-1) * v).sum(2)  # [n, h, dh]
        return self.o(y.view(n, 1, self.heads * self.dh))

    def attend_shared(self, x: torch.Tensor, k: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
        """Attention of x [n, 1, d] (n hypotheses of one expression) over keys and values
        [1, h, S, dh] that all of them share: the n queries go in as positions of one batch
        entry, so the memory is never copied n times. Same result as `attend` with the memory
        expanded."""
        n = x.size(0)
        y = self.attend(x.view(1, n, x.size(2)), k, v, None)
        return y.view(n, 1, y.size(2))


class Refinement(nn.Module):
    """Coverage for cross-attention: from the attention each memory cell has received at the
    earlier steps (per head, laid out on the encoder grid), a convolution predicts how much to
    take off that cell's energy now. Without it a Transformer decoder has no memory of what it
    has read, and on long expressions re-reads a symbol or skips one. The last convolution
    starts at zero, so a trained decoder gains the module without changing its answers."""

    def __init__(self, heads: int, channels: int = 16, kernel: int = 5):
        super().__init__()
        self.conv = nn.Conv2d(heads, channels, kernel, 1, kernel // 2)
        self.out = nn.Conv2d(channels, heads, 1)
        nn.init.zeros_(self.out.weight)
        nn.init.zeros_(self.out.bias)

    def forward(self, coverage: torch.Tensor, f_h: int) -> torch.Tensor:
        """coverage [n, heads, h·w] -> energy reduction [n, heads, h·w]."""
        n, h, s = coverage.shape
        c = coverage.view(n, h, f_h, s // f_h)
        return self.out(F.relu(self.conv(c))).view(n, h, s)


class ContextLayer(nn.Module):
    """Pre-norm self-attention and feed-forward over the encoder grid. The convolutions see
    a few symbols around each cell; this lets every cell see the whole expression (whether a
    symbol is a script, where a fraction bar ends). Both residual branches end in projections
    that start at zero, so a trained network gains the layer without changing its answers."""

    def __init__(self, d: int, heads: int, ff: int, dropout: float):
        super().__init__()
        self.attn = Attention(d, heads, dropout)
        self.ln1 = nn.LayerNorm(d)
        self.ln2 = nn.LayerNorm(d)
        self.ff1 = nn.Linear(d, ff)
        self.ff2 = nn.Linear(ff, d)
        self.dropout = dropout
        for out in (self.attn.o, self.ff2):
            nn.init.zeros_(out.weight)
            nn.init.zeros_(out.bias)

    def forward(self, x: torch.Tensor, bias: Optional[torch.Tensor]) -> torch.Tensor:
        """x [B, S, d]; bias [B, 1, 1, S] keeps padded cells out of every cell's view."""
        h = self.ln1(x)
        k, v = self.attn.keys_values(h)
        x = x + F.dropout(self.attn.attend(h, k, v, bias), self.dropout, self.training)
        h = F.dropout(F.relu(self.ff1(self.ln2(x))), self.dropout, self.training)
        return x + F.dropout(self.ff2(h), self.dropout, self.training)


class DecoderLayer(nn.Module):
    def __init__(self, d: int, heads: int, ff: int, dropout: float, coverage: bool = False):
        super().__init__()
        self.self_attn = Attention(d, heads, dropout)
        self.cross_attn = Attention(d, heads, dropout)
        self.refine = Refinement(heads) if coverage else None
        self.ln1 = nn.LayerNorm(d)
        self.ln2 = nn.LayerNorm(d)
        self.ln3 = nn.LayerNorm(d)
        self.ff1 = nn.Linear(d, ff)
        self.ff2 = nn.Linear(ff, d)
        self.dropout = dropout

    @torch.jit.unused
    def neutralise(self) -> None:
        """Zero the projections that end the three residual branches: the layer then passes
        its input on unchanged (pre-norm), and each projection still gets a gradient, since
        what it projects is not zero."""
        for out in (self.self_attn.o, self.cross_attn.o, self.ff2):
            nn.init.zeros_(out.weight)
            nn.init.zeros_(out.bias)

    def forward(self, x: torch.Tensor, sk: torch.Tensor, sv: torch.Tensor, self_bias: Optional[torch.Tensor],
                mk: torch.Tensor, mv: torch.Tensor, mem_bias: Optional[torch.Tensor],
                shared_memory: bool = False, f_h: int = 1,
                coverage: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]:
        """Returns the layer's output and, with coverage, the coverage after this step
        (stepwise decoding, `coverage` given) or an empty tensor (teacher forcing)."""
        if self_bias is None and x.size(1) == 1:
            s = self.self_attn.attend_one(self.ln1(x), sk, sv)
        else:
            s = self.self_attn.attend(self.ln1(x), sk, sv, self_bias)
        x = x + F.dropout(s, self.dropout, self.training)
        after = torch.zeros(0)
        # `refine` is a module or None; scripting compiles only the branch that applies.
        if self.refine is not None:
            c, after = self.refined_cross(self.ln2(x), mk, mv, mem_bias, shared_memory, f_h, coverage)
        elif shared_memory:
            c = self.cross_attn.attend_shared(self.ln2(x), mk, mv)
        else:
            c = self.cross_attn.attend(self.ln2(x), mk, mv, mem_bias)
        x = x + F.dropout(c, self.dropout, self.training)
        h = F.dropout(F.relu(self.ff1(self.ln3(x))), self.dropout, self.training)
        return x + F.dropout(self.ff2(h), self.dropout, self.training), after

    def refined_cross(self, x: torch.Tensor, mk: torch.Tensor, mv: torch.Tensor, mem_bias: Optional[torch.Tensor],
                      shared_memory: bool, f_h: int,
                      coverage: Optional[torch.Tensor]) -> Tuple[torch.Tensor, torch.Tensor]:
        """Cross-attention with coverage. Coverage sums the unrefined attention of the earlier
        steps, so teacher forcing computes it for all steps at once (an exclusive cumulative
        sum) and stepwise decoding carries it along: both give the same energies."""
        att = self.cross_attn
        refine = self.refine
        assert refine is not None
        n, t, d = x.shape
        # Shared memory: the n hypotheses go in as positions of one batch entry, [1, heads, n, S].
        e = att.energies(x.view(1, n, d) if shared_memory else x, mk, mem_bias)
        a = torch.softmax(e, dim=-1)
        heads, s = e.size(1), e.size(3)
        if coverage is None:
            # [n, heads, t, s]: the attention before each step, refined per step.
            cov = torch.cumsum(a, 2) - a
            r = refine(cov.transpose(1, 2).reshape(n * t, heads, s), f_h).view(n, t, heads, s).transpose(1, 2)
            after = torch.zeros(0)  # teacher forcing carries nothing on
        else:
            r = refine(coverage, f_h)  # [n, heads, s], one step
            if shared_memory:
                r = r.transpose(0, 1).unsqueeze(0)  # as e: [1, heads, n, s]
                after = coverage + a[0].transpose(0, 1)
            else:
                r = r.unsqueeze(2)
                after = coverage + a[:, :, 0]
        return att.mix(torch.softmax(e - r, dim=-1), mv).view(n, t, d), after


class Recognizer(nn.Module):
    # Grammar states for decoding: what the previous tokens oblige the next one to be.
    FREE: Final[int] = 0
    NEED_OPEN: Final[int] = 1
    NEED_ROOT: Final[int] = 2
    NEED_NUMERATOR: Final[int] = 3
    # Stack entries: 0 an open brace, 1 a numerator's, ROOT_INDEX a root's "[", and from
    # BRACKET up the kinds of bracket.
    ROOT_INDEX: Final[int] = 2
    BRACKET: Final[int] = 3
    # Token indices of "{", "}", "_", "^", "\frac", "\sqrt", "[", "]" when decoding keeps to
    # the LaTeX the network was trained on; empty decodes unconstrained.
    grammar_tokens: List[int]
    # Bracket pairs the grammar balances: opening and closing token, and the stack entry.
    bracket_opens: List[int]
    bracket_closes: List[int]
    bracket_kinds: List[int]
    # Entry p - 1: the most times a unit of p tokens may repeat at a hypothesis's end (from the
    # training truths); a continuation past it is a loop and is not followed. Empty: no limit.
    repeat_limits: List[int]
    # Probability of alternative i: exp(a * S_i) / (sum_j exp(a * S_j) + exp(b)), with S_i its
    # log-probability (the per-step one the search ranks by, times the steps) and exp(b) the
    # weight of every answer the beam did not finish; a and b are fitted on validation writers
    # (use_confidence).
    confidence_scale: float
    confidence_none: float
    # Empty, or (c0, c1, c2): the answer's probability becomes sigmoid(c0 + c1 * its log-odds
    # above + c2 * its margin in log-probability over the next hypothesis, clipped to
    # MARGIN_CAP), the others sharing what is left in their proportions, none above the
    # answer. A close second reading says more about the answer being wrong than its own
    # log-probability does.
    confidence_answer: List[float]
    # True: the finished hypotheses are ranked by their whole log-probability, the score their
    # probabilities follow, so the answer is the most probable of them. False (networks
    # exported before): by log-probability a step.
    rank_whole: bool
    MARGIN_CAP: Final[float] = 10.0  # log-probability: a second reading further behind says no more

    def __init__(self, vocab_size: int, d_model: int = 256, heads: int = 8, layers: int = 3, ff: int = 1024,
                 dropout: float = 0.1, widths: Optional[List[int]] = None, blocks: int = 2, extra_blocks: int = 0,
                 beam: int = 5, max_steps: int = 200, symbol_head: bool = False, r2l: bool = False,
                 coverage: bool = False, context: int = 0, mask_padding: bool = False, drop_path: float = 0.0,
                 structure_head: bool = False):
        super().__init__()
        if widths is None:
            widths = [32, 64, 128, 256]
        self.vocab_size = vocab_size
        self.d_model = d_model
        self.stages = len(widths)
        self.encoder = Encoder(d_model, widths, blocks, extra_blocks, drop_path)
        # Serving never pads; masking makes padded training and validation see what it sees.
        self.mask_padding = mask_padding
        self.register_buffer("row_pe", sinusoid(64, d_model // 2), persistent=False)
        self.register_buffer("col_pe", sinusoid(512, d_model // 2), persistent=False)
        self.register_buffer("tok_pe", sinusoid(max_steps + 2, d_model), persistent=False)
        self.mem_ln = nn.LayerNorm(d_model)
        self.context = nn.ModuleList([ContextLayer(d_model, heads, ff, dropout) for _ in range(context)])
        self.embed = nn.Embedding(vocab_size, d_model)
        self.layers = nn.ModuleList([DecoderLayer(d_model, heads, ff, dropout, coverage) for _ in range(layers)])
        self.coverage = coverage
        self.heads = heads
        self.out_ln = nn.LayerNorm(d_model)
        self.out = nn.Linear(d_model, vocab_size)
        # Training only: which symbols lie over each encoder column (from the segmentation), a
        # direct signal for the encoder that the decoder's loss reaches only through attention.
        self.has_symbol_head = symbol_head
        if symbol_head:
            self.symbol_head = nn.Linear(d_model, vocab_size)
            # A column holds one or two of the ~100 tokens: starting from that prior keeps the
            # fresh head's first losses (summed over tokens) from swamping the decoder's.
            nn.init.constant_(self.symbol_head.bias, -math.log(99.0))
        # Training only: where each target token sits in the expression's tree (how deep, inside
        # what), read from the decoder's state at that token: published decoders of this kind
        # learn structure faster so. Its logits are the depths, then the relations.
        self.has_structure_head = structure_head
        if structure_head:
            self.structure_head = nn.Linear(d_model, STRUCTURE_DEPTHS + STRUCTURE_RELATIONS)
        # Trained to decode right to left as well (END starts, START ends the reversed
        # sequence): serving then rescores its finished hypotheses in both directions.
        self.rerank = r2l
        self.beam = beam
        self.start_index = START
        self.end_index = END
        self.max_steps = max_steps
        self.dropout = dropout
        self.grammar_tokens = []
        self.bracket_opens = []
        self.bracket_closes = []
        self.bracket_kinds = []
        self.repeat_limits = []
        self.confidence_scale = 1.0
        self.confidence_none = -1.0e4
        self.confidence_answer = []
        self.rank_whole = False
        # Row grammar_state(need, stack): 0 where the state allows a token, -inf where it does
        # not; START is never allowed. Added to a step's log-probabilities in one operation.
        allowed = torch.zeros(1, vocab_size)
        allowed[0, START] = float("-inf")
        self.register_buffer("allowed", allowed, persistent=False)

    def use_confidence(self, scale: float, none: float, answer: Optional[List[float]] = None) -> None:
        """The calibration of the alternatives' probabilities (see confidence_scale and
        confidence_answer)."""
        self.confidence_scale = float(scale)
        self.confidence_none = float(none)
        if answer is not None and len(answer) != 3:
            raise ValueError(f"the answer's calibration takes 3 values, not {len(answer)}")
        self.confidence_answer = [float(v) for v in answer] if answer else []

    def use_repeat_limits(self, limits: List[int]) -> None:
        """Stop a hypothesis whose end repeats a unit of p tokens more than limits[p - 1] times
        (`repeat_limits_of` derives them from the training truths): a beam that has fallen into
        "3 3 3 3 ..." would otherwise run to max_steps."""
        self.repeat_limits = [int(n) for n in limits]

    def loops(self, seq: List[int], t: int) -> bool:
        """Whether seq followed by t ends in more repeats of a unit than repeat_limits allow."""
        n = len(seq)
        m = n + 1
        # A repeat needs t one unit back, within the longest unit: most steps stop here.
        if t not in seq[max(0, n - len(self.repeat_limits)):]:
            return False
        for p in range(1, len(self.repeat_limits) + 1):
            # The unit ends in t, so a repeat needs t one unit back.
            if n < p or seq[n - p] != t:
                continue
            k = 1
            while (k + 1) * p <= m:
                same = True
                for q in range(p - 1):  # the unit's last token, t, already matched
                    if seq[m - (k + 1) * p + q] != seq[m - p + q]:
                        same = False
                        break
                if not same or seq[m - k * p - 1] != t:
                    break
                k += 1
            if k > self.repeat_limits[p - 1]:
                return True
        return False

    def use_grammar(self, tokens: List[int], brackets: Optional[List[Tuple[int, int, int]]] = None) -> None:
        """Decode only sequences whose braces balance and where every script, fraction part and
        root argument is a braced group, as in all training truths: an unbalanced answer is wrong
        whatever else it gets right, and the repairs after decoding cannot tell where a missing
        brace belongs. `brackets` holds (open, close, kind) triples: each closing token must
        close an open one of its kind, nested within the braces, and the answer must close them
        all. Pairs of one kind stand for each other (a half-open interval "[ 0 , 1 )")."""
        if len(tokens) != 8:
            raise ValueError("grammar needs the indices of { } _ ^ \\frac \\sqrt [ ]")
        self.grammar_tokens = list(tokens)
        self.bracket_opens = []
        self.bracket_closes = []
        self.bracket_kinds = []
        for o, c, k in brackets or []:
            self.bracket_opens.append(o)
            self.bracket_closes.append(c)
            self.bracket_kinds.append(self.BRACKET + k)
        # One row for each state grammar_state tells apart, from grammar_mask itself.
        tops = [self.BRACKET + k for k in range(max(self.bracket_kinds, default=self.BRACKET) - self.BRACKET + 1)]
        states = ([(self.FREE, []), (self.NEED_OPEN, []), (self.NEED_ROOT, [])] +
                  [(self.FREE, [top]) for top in [0, 1, self.ROOT_INDEX] + tops])
        rows = torch.zeros(len(states), self.vocab_size)
        rows[:, self.start_index] = float("-inf")
        for i, (need, stack) in enumerate(states):
            assert self.grammar_state(need, stack) == i
            rows[i:i + 1] = self.grammar_mask(rows[i:i + 1], [need], [stack])
        self.allowed = rows

    def grammar_state(self, need: int, stack: List[int]) -> int:
        """The row of `allowed` for a hypothesis in this state: the mask depends on the need
        and on the top of the stack only."""
        if len(self.grammar_tokens) == 0 or (need == self.FREE and len(stack) == 0):
            return 0
        if need == self.NEED_ROOT:
            return 2
        if need != self.FREE:
            return 1
        return 3 + stack[-1]

    def allowed_rows(self, needs: List[int], stacks: List[List[int]]) -> torch.Tensor:
        """[k, V]: the `allowed` row of each hypothesis."""
        return self.allowed[torch.tensor([self.grammar_state(needs[b], stacks[b]) for b in range(len(needs))])]

    # ---- grammar --------------------------------------------------------------------------
    def grammar_mask(self, logp: torch.Tensor, needs: List[int], stacks: List[List[int]]) -> torch.Tensor:
        """logp [k, V] with the tokens that row's state forbids set to -inf."""
        if len(self.grammar_tokens) == 0:
            return logp
        g = self.grammar_tokens
        for b in range(len(needs)):
            need = needs[b]
            if need != self.FREE:
                keep = logp[b, g[0]].clone()
                keep_root = logp[b, g[6]].clone()
                logp[b] = float("-inf")
                logp[b, g[0]] = keep
                if need == self.NEED_ROOT:
                    logp[b, g[6]] = keep_root
            else:
                stack = stacks[b]
                top = stack[-1] if len(stack) > 0 else -1
                if top != 0 and top != 1:
                    logp[b, g[1]] = float("-inf")
                if len(stack) > 0:
                    logp[b, self.end_index] = float("-inf")
                for j in range(len(self.bracket_closes)):
                    c = self.bracket_closes[j]
                    if top != self.bracket_kinds[j] and not (c == g[7] and top == self.ROOT_INDEX):
                        logp[b, c] = float("-inf")
        return logp

    def grammar_next(self, need: int, stack: List[int], t: int) -> Tuple[int, List[int]]:
        """The state after token t; stack holds one entry per open brace (1 for a numerator,
        whose closing brace must be followed by the denominator's opening one), root index or
        bracket."""
        g = self.grammar_tokens
        stack = list(stack)
        top = stack[-1] if len(stack) > 0 else -1
        if t == g[0]:
            stack.append(1 if need == self.NEED_NUMERATOR else 0)
            return self.FREE, stack
        if t == g[1]:
            if len(stack) > 0 and stack.pop() == 1:
                return self.NEED_OPEN, stack
            return self.FREE, stack
        if t == g[2] or t == g[3]:
            return self.NEED_OPEN, stack
        if t == g[4]:
            return self.NEED_NUMERATOR, stack
        if t == g[5]:
            return self.NEED_ROOT, stack
        if t == g[6] and need == self.NEED_ROOT:
            stack.append(self.ROOT_INDEX)
            return self.FREE, stack
        if t == g[7] and top == self.ROOT_INDEX:
            stack.pop()
            return self.NEED_OPEN, stack
        for j in range(len(self.bracket_opens)):
            if t == self.bracket_opens[j]:
                stack.append(self.bracket_kinds[j])
                return self.FREE, stack
        for j in range(len(self.bracket_closes)):
            if t == self.bracket_closes[j] and len(stack) > 0:
                stack.pop()
                return self.FREE, stack
        return self.FREE, stack

    def grammar_advance(self, needs: List[int], stacks: List[List[int]], keep_b: List[int],
                        keep_t: List[int]) -> Tuple[List[int], List[List[int]]]:
        """The grammar states of the hypotheses kept at a step: hypothesis keep_b[j] of the
        step before, continued with token keep_t[j]."""
        next_needs: List[int] = []
        next_stacks: List[List[int]] = []
        for j in range(len(keep_b)):
            n, st = self.grammar_next(needs[keep_b[j]], stacks[keep_b[j]], keep_t[j])
            next_needs.append(n)
            next_stacks.append(st)
        return next_needs, next_stacks

    def closing(self, need: int, stack: List[int]) -> List[int]:
        """The fewest tokens that complete a hypothesis in this state: an opening brace for
        every group still needed, and each open group, root index and bracket closed."""
        g = self.grammar_tokens
        out: List[int] = []
        for _ in range(3 * len(stack) + 6):
            if need == self.FREE and len(stack) == 0:
                break
            t = g[0]
            if need == self.FREE:
                top = stack[-1]
                if top == 0 or top == 1:
                    t = g[1]
                elif top == self.ROOT_INDEX:
                    t = g[7]
                else:
                    for j in range(len(self.bracket_kinds)):
                        if self.bracket_kinds[j] == top:
                            t = self.bracket_closes[j]
                            break
            out.append(t)
            need, stack = self.grammar_next(need, stack, t)
        return out

    def close_within(self, seq: List[int], max_len: int) -> Tuple[int, List[int]]:
        """The longest prefix of an open hypothesis that its closing tokens fit after within
        max_len tokens: its length, and the prefix so closed."""
        needs: List[int] = [self.FREE]
        stacks: List[List[int]] = [torch.jit.annotate(List[int], [])]
        for t in seq:
            n, st = self.grammar_next(needs[-1], stacks[-1], t)
            needs.append(n)
            stacks.append(st)
        for k in range(len(seq), -1, -1):
            tail = self.closing(needs[k], stacks[k])
            if k + len(tail) <= max_len:
                return k, seq[:k] + tail
        return 0, torch.jit.annotate(List[int], [])

    # ---- shared pieces -------------------------------------------------------------------
    def encode(self, x: torch.Tensor, widths: Optional[torch.Tensor] = None) -> torch.Tensor:
        """Memory [B, H'·W', d]; `widths` (the unpadded input widths) when a batch is padded."""
        f = self.encoder(x, widths if self.mask_padding else None)  # [B, d, H', W']
        b, d, h, w = f.shape
        half = d // 2
        # Column positions repeat past the table's end (wider than 8192 input columns).
        cols = torch.remainder(torch.arange(w, device=f.device), self.col_pe.size(0))
        pe = torch.cat([self.row_pe[:h].unsqueeze(1).expand(h, w, half),
                        self.col_pe[cols].unsqueeze(0).expand(h, w, half)], dim=2)
        m = f.flatten(2).transpose(1, 2) + pe.reshape(1, h * w, d)
        if len(self.context) > 0:
            bias = None if widths is None else self.memory_bias(widths, h, w)
            for layer in self.context:
                m = layer(m, bias)
        return self.mem_ln(m)

    def memory_bias(self, widths: torch.Tensor, h: int, w: int) -> torch.Tensor:
        """Additive attention bias [B, 1, 1, h·w]: -inf on columns that are only padding."""
        valid = reduced_width(widths, self.stages)
        col = column_mask(valid, w)
        keep = col.unsqueeze(1).expand(-1, h, w).reshape(widths.size(0), 1, 1, h * w)
        return torch.zeros(keep.shape, device=widths.device).masked_fill(~keep, float("-inf"))

    def embed_tokens(self, tokens: torch.Tensor, offset: int) -> torch.Tensor:
        t = tokens.size(1)
        return self.embed(tokens) * math.sqrt(self.d_model) + self.tok_pe[offset:offset + t].unsqueeze(0)

    # ---- training ------------------------------------------------------------------------
    @torch.jit.export
    def logits(self, x: torch.Tensor, widths: torch.Tensor, tokens: torch.Tensor) -> torch.Tensor:
        """Teacher-forced logits [B, T, V] for inputs `tokens` [B, T] (START first)."""
        mem = self.encode(x, widths)
        return self.decode_logits(mem, reduced_size(x.size(2), self.stages), widths, tokens)

    def decode_logits(self, mem: torch.Tensor, f_h: int, widths: torch.Tensor,
                      tokens: torch.Tensor, copies: int = 1) -> torch.Tensor:
        """Teacher-forced logits of `tokens` [copies·B, T] over memory [B, ...]: row
        c·B + b reads memory b, so several sequences share one projection of the memory."""
        return self.out(self.decode_states(mem, f_h, widths, tokens, copies))

    def decode_states(self, mem: torch.Tensor, f_h: int, widths: torch.Tensor,
                      tokens: torch.Tensor, copies: int = 1) -> torch.Tensor:
        """The decoder's normalised output states [copies·B, T, d] that decode_logits projects."""
        f_w = mem.size(1) // f_h
        mem_bias = self.memory_bias(widths, f_h, f_w)
        if copies > 1:
            mem_bias = mem_bias.repeat(copies, 1, 1, 1)
        t = tokens.size(1)
        causal = torch.triu(torch.full((t, t), float("-inf"), device=mem.device), 1).view(1, 1, t, t)
        y = F.dropout(self.embed_tokens(tokens, 0), self.dropout, self.training)
        for layer in self.layers:
            sk, sv = layer.self_attn.keys_values(layer.ln1(y))
            mk, mv = layer.cross_attn.keys_values(mem)
            if copies > 1:
                mk = mk.repeat(copies, 1, 1, 1)
                mv = mv.repeat(copies, 1, 1, 1)
            y, _ = layer(y, sk, sv, causal, mk, mv, mem_bias, False, f_h, None)
        return self.out_ln(y)

    def training_logits(self, x: torch.Tensor, widths: torch.Tensor, tokens: torch.Tensor,
                        tokens_r: Optional[torch.Tensor]) -> List[torch.Tensor]:
        """[left-to-right logits, then the symbol head's logits if it has one, then the
        structure head's if it has one, then the right-to-left logits of `tokens_r` if given],
        all over one encoding of x."""
        mem = self.encode(x, widths)
        f_h = reduced_size(x.size(2), self.stages)
        b = x.size(0)
        if tokens_r is None:
            states = self.decode_states(mem, f_h, widths, tokens)
        else:
            states = self.decode_states(mem, f_h, widths, torch.cat([tokens, tokens_r]), 2)
        both = self.out(states)
        out = [both[:b]]
        if self.has_symbol_head:
            n, d = mem.size(1), mem.size(2)
            out.append(self.symbol_head(mem.view(b, f_h, n // f_h, d).mean(1)))
        if self.has_structure_head:
            out.append(self.structure_head(states[:b]))
        if tokens_r is not None:
            out.append(both[b:])
        return out

    def reversed_scores(self, mem: torch.Tensor, f_h: int, width: int, seqs: List[torch.Tensor]) -> torch.Tensor:
        """Summed log-probability of each token sequence (no END) decoded right to left over
        one memory [1, ...]: END first, the tokens reversed, START last."""
        k = len(seqs)
        t = 1
        for s in seqs:
            t = max(t, s.numel() + 1)
        forward = torch.full((k, t), -100, dtype=torch.long)  # as collated: tokens, END, padding
        for i, s in enumerate(seqs):
            forward[i, :s.numel()] = s
            forward[i, s.numel()] = self.end_index
        inp, tgt = reversed_targets(forward, self.end_index, self.start_index)
        logp = torch.log_softmax(self.decode_logits(mem, f_h, torch.tensor([width]), inp, k), -1)
        picked = logp.gather(2, tgt.clamp(min=0).unsqueeze(2)).squeeze(2)
        return picked.masked_fill(tgt < 0, 0.0).sum(1)

    @torch.jit.export
    def greedy(self, x: torch.Tensor, widths: torch.Tensor, max_steps: int) -> torch.Tensor:
        """Batched greedy decoding for validation: [B, steps] indices, 0 after the end."""
        mem = self.encode(x, widths)
        f_h = reduced_size(x.size(2), self.stages)
        f_w = mem.size(1) // f_h
        mem_bias = self.memory_bias(widths, f_h, f_w)
        b = x.size(0)
        cross: List[Tuple[torch.Tensor, torch.Tensor]] = []
        for layer in self.layers:
            cross.append(layer.cross_attn.keys_values(mem))
        cache: List[Tuple[torch.Tensor, torch.Tensor]] = []
        covs = self.fresh_coverage(b, mem.size(1))
        tok = torch.full((b, 1), self.start_index, dtype=torch.long, device=x.device)
        done = torch.zeros(b, dtype=torch.bool, device=x.device)
        out: List[torch.Tensor] = []
        needs: List[int] = [self.FREE for _ in range(b)]
        stacks: List[List[int]] = [torch.jit.annotate(List[int], []) for _ in range(b)]
        for step in range(max_steps):
            logp, cache, covs = self.step(tok, step, cache, covs, cross, mem_bias, False, f_h)
            logp = logp + self.allowed_rows(needs, stacks)
            nxt = logp.argmax(-1)
            nxt = nxt.masked_fill(done, self.end_index)
            if len(self.grammar_tokens) > 0:
                nl: List[int] = nxt.tolist()
                for i in range(b):
                    needs[i], stacks[i] = self.grammar_next(needs[i], stacks[i], nl[i])
            out.append(nxt)
            done = done | (nxt == self.end_index)
            if bool(done.all()):
                break
            tok = nxt.unsqueeze(1)
        return torch.stack(out, 1)

    def fresh_coverage(self, k: int, cells: int) -> List[torch.Tensor]:
        """Coverage before the first step, one [k, heads, cells] per layer; none without it."""
        if not self.coverage:
            return []
        return [torch.zeros(k, self.heads, cells) for _ in range(len(self.layers))]

    def step(self, tok: torch.Tensor, pos: int, cache: List[Tuple[torch.Tensor, torch.Tensor]],
             covs: List[torch.Tensor], cross: List[Tuple[torch.Tensor, torch.Tensor]],
             mem_bias: Optional[torch.Tensor], shared_memory: bool,
             f_h: int) -> Tuple[torch.Tensor, List[Tuple[torch.Tensor, torch.Tensor]], List[torch.Tensor]]:
        """One decoding step for tokens [k, 1] at position `pos`: log-probabilities [k, V],
        the grown key/value cache and the coverage after the step. With `shared_memory` the k
        rows are hypotheses over one memory of batch size 1."""
        y = self.embed_tokens(tok, pos)
        new_cache: List[Tuple[torch.Tensor, torch.Tensor]] = []
        new_covs: List[torch.Tensor] = []
        for i, layer in enumerate(self.layers):
            k, v = layer.self_attn.keys_values(layer.ln1(y))
            if len(cache) > 0:
                k = torch.cat([cache[i][0], k], 2)
                v = torch.cat([cache[i][1], v], 2)
            new_cache.append((k, v))
            mk, mv = cross[i]
            cov: Optional[torch.Tensor] = None
            if len(covs) > 0:
                cov = covs[i]
            y, after = layer(y, k, v, None, mk, mv, mem_bias, shared_memory, f_h, cov)
            if len(covs) > 0:
                new_covs.append(after)
        return torch.log_softmax(self.out(self.out_ln(y[:, -1])), -1), new_cache, new_covs

    # ---- serving -------------------------------------------------------------------------
    def forward(self, x: torch.Tensor) -> Tuple[List[torch.Tensor], List[torch.Tensor]]:
        """The network contract: x [1, 7, 126, C] in [0, 1] -> ([indices ending in 0], [per-step
        probabilities, alternatives, their probabilities]). The alternatives [K, T] are the
        finished hypotheses, each ending in 0 and padded with 0: the answer, then the others
        by their probabilities [K], which are calibrated (confidence_scale). Ranked by whole
        log-probability (rank_whole), no other is more probable than the answer."""
        with torch.no_grad():
            seq, prob, alternatives, scores = self.search(x, self.beam, self.max_steps)
            alternatives, p = self.ranked(alternatives, scores)
        return [seq], [prob, alternatives, p]

    def ranked(self, alternatives: torch.Tensor, scores: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
        """The alternatives with their calibrated probabilities: the answer first, the others
        by falling probability."""
        p = self.probabilities(alternatives, scores)
        if p.numel() > 2:
            order = torch.cat([torch.zeros(1, dtype=torch.long), p[1:].sort(descending=True, stable=True)[1] + 1])
            alternatives, p = alternatives[order], p[order]
        return alternatives, p

    def probabilities(self, alternatives: torch.Tensor, scores: torch.Tensor) -> torch.Tensor:
        steps = (alternatives != 0).sum(1).to(scores.dtype) + 1.0
        whole = scores * steps
        logits = torch.cat([whole * self.confidence_scale, torch.full((1,), self.confidence_none)])
        p = torch.softmax(logits.double(), 0)[:-1]
        if len(self.confidence_answer) == 3 and p.numel() > 0:
            c = self.confidence_answer
            p0 = p[0].clamp(1e-300, 1.0 - 1e-12)
            margin = self.MARGIN_CAP
            if whole.numel() > 1:
                margin = min(max(float(whole[0] - whole[1:].max()), -self.MARGIN_CAP), self.MARGIN_CAP)
            q = torch.sigmoid(c[0] + c[1] * (p0.log() - (-p0).log1p()) + c[2] * margin)
            others = p[1:] * (1.0 - q) / (1.0 - p0)
            if self.rank_whole:
                others = torch.minimum(others, q)
            p = torch.cat([q.view(1), others])
        return p.to(scores.dtype)

    @torch.jit.export
    def beam_search(self, x: torch.Tensor, beam: int, max_steps: int) -> Tuple[torch.Tensor, torch.Tensor]:
        seq, prob, _, _ = self.search(x, beam, max_steps)
        return seq, prob

    @torch.jit.export
    def search(self, x: torch.Tensor, beam: int,
               max_steps: int) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        """The answer and its per-step probabilities, then every finished hypothesis best first
        ([K, T], each ending in 0, padded with 0) with their log-probabilities a step [K]; best
        by whole log-probability under rank_whole, else by log-probability a step."""
        mem = self.encode(x[:1])
        cross: List[Tuple[torch.Tensor, torch.Tensor]] = []
        for layer in self.layers:
            cross.append(layer.cross_attn.keys_values(mem))
        v = self.vocab_size
        cache: List[Tuple[torch.Tensor, torch.Tensor]] = []
        f_h = reduced_size(x.size(2), self.stages)
        covs = self.fresh_coverage(1, mem.size(1))
        tok = torch.full((1, 1), self.start_index, dtype=torch.long)
        scores = torch.zeros(1)
        hist = torch.zeros((1, 0), dtype=torch.long)
        hist_p = torch.zeros((1, 0))
        ended: List[torch.Tensor] = []
        ended_p: List[torch.Tensor] = []
        ended_s: List[float] = []
        needs: List[int] = [self.FREE]
        stacks: List[List[int]] = [torch.jit.annotate(List[int], [])]
        for step in range(max_steps):
            logp, cache, covs = self.step(tok, step, cache, covs, cross, None, True, f_h)
            logp = logp + self.allowed_rows(needs, stacks)
            cand = (scores.unsqueeze(1) + logp).view(-1)
            top_s, top_i = cand.topk(min(2 * beam, cand.numel()))
            hist_l: List[List[int]] = hist.tolist() if len(self.repeat_limits) > 0 else []
            keep_b: List[int] = []
            keep_t: List[int] = []
            keep_s: List[float] = []
            top_il: List[int] = top_i.tolist()
            top_sl: List[float] = top_s.tolist()
            for j in range(len(top_il)):
                b = top_il[j] // v
                t = top_il[j] % v
                s = top_sl[j]
                if s == float("-inf"):
                    break  # forbidden, like all after it: fewer open continuations than asked for
                if t == self.end_index:
                    # An ending counts only when it ranks among the `beam` best continuations;
                    # a lower-ranked one would end the search on a hypothesis the beam dropped.
                    if j >= beam:
                        continue
                    ended.append(hist[b])
                    ended_p.append(torch.cat([hist_p[b], logp[b, t].exp().view(1)]))
                    ended_s.append(s)
                elif len(keep_b) < beam:
                    if len(hist_l) > 0 and self.loops(hist_l[b], t):
                        continue
                    keep_b.append(b)
                    keep_t.append(t)
                    keep_s.append(s)
            if len(keep_b) == 0 or len(ended) >= beam:
                break
            if len(self.grammar_tokens) > 0:
                needs, stacks = self.grammar_advance(needs, stacks, keep_b, keep_t)
            idx = torch.tensor(keep_b, dtype=torch.long)
            new_t = torch.tensor(keep_t, dtype=torch.long)
            hist_p = torch.cat([hist_p[idx], logp[idx, new_t].exp().unsqueeze(1)], 1)
            hist = torch.cat([hist[idx], new_t.unsqueeze(1)], 1)
            scores = torch.tensor(keep_s)
            tok = new_t.unsqueeze(1)
            cache = [(c[0][idx], c[1][idx]) for c in cache]
            covs = [c[idx] for c in covs]
        if len(ended) == 0:
            # No hypothesis ended within max_steps: the best open one, closed with END. Under the
            # grammar its open groups are closed too, cut back so that it stays within
            # max_steps: an unbalanced answer does not typeset.
            body = hist[0]
            prob = hist_p[0]
            if len(self.grammar_tokens) > 0:
                open_seq: List[int] = hist[0].tolist()
                kept, closed = self.close_within(open_seq, max_steps)
                body = torch.tensor(closed, dtype=torch.long)
                prob = torch.cat([hist_p[0][:kept], torch.ones(len(closed) - kept)])
            seq = torch.cat([body, torch.zeros(1, dtype=torch.long)])
            return seq, torch.cat([prob, torch.ones(1)]), seq.unsqueeze(0), \
                scores[:1] / float(seq.numel())
        # Log-probability per step (the ending counts as one), in both directions when trained so.
        norms = [ended_s[i] / float(ended[i].numel() + 1) for i in range(len(ended))]
        if self.rerank and len(ended) > 1:
            back: List[float] = self.reversed_scores(mem, f_h, x.size(3),
                                                     ended).tolist()
            norms = [(ended_s[i] + back[i]) / float(2 * (ended[i].numel() + 1)) for i in range(len(ended))]
        rank = torch.tensor(ended_s) if self.rank_whole and not self.rerank else torch.tensor(norms)
        order: List[int] = rank.sort(descending=True, stable=True)[1].tolist()
        pick = order[0]
        longest = 0
        for h in ended:
            longest = max(longest, h.numel())
        alternatives = torch.zeros((len(order), longest + 1), dtype=torch.long)
        for r in range(len(order)):
            h = ended[order[r]]
            alternatives[r, :h.numel()] = h
        per_step = torch.tensor(norms)[torch.tensor(order, dtype=torch.long)]
        return torch.cat([ended[pick], torch.zeros(1, dtype=torch.long)]), ended_p[pick], alternatives, per_step


def reversed_targets(tgt: torch.Tensor, end: int = END,
                     start: int = START) -> Tuple[torch.Tensor, torch.Tensor]:
    """Right-to-left decoder inputs and targets from collated targets (tokens, END, -100
    padding): END then the tokens reversed, and the reversed tokens then START; same shapes
    and padding as the left-to-right pair."""
    inp = torch.zeros_like(tgt)
    out = torch.full_like(tgt, -100)
    lengths: List[int] = ((tgt != -100).sum(1) - 1).tolist()
    for i, n in enumerate(lengths):
        rev = tgt[i, :n].flip(0)
        inp[i, 0] = end
        inp[i, 1:n + 1] = rev
        out[i, :n] = rev
        out[i, n] = start
    return inp, out


def count_parameters(model: nn.Module) -> int:
    return sum(p.numel() for p in model.parameters())


def grow(model: "Recognizer", missing: List[str], extra_scale: float = 0.0) -> List[str]:
    """After loading trained weights with strict=False: start the modules the weights lacked
    so that the network answers as before (coverage and context layers already start so).
    Decoder layers beyond the trained ones start as the identity; extra encoder blocks start
    as the identity too, or with `extra_scale` as scaled copies of the block before them.
    Returns the missing keys that belong to no module that can start fresh."""
    blocks, first_extra = len(model.encoder.body), model.encoder.first_extra
    fresh = TRAINING_HEADS + ("context.",) + tuple(f"layers.{i}.refine." for i in range(len(model.layers))) \
        + tuple(f"encoder.body.{i}." for i in range(first_extra, blocks))
    grown = sorted({int(k.split(".")[1]) for k in missing if k.startswith("layers.") and ".refine." not in k})
    # Only layers after every trained one can start as the identity.
    if grown and grown != list(range(grown[0], len(model.layers))):
        return [k for k in missing if k.startswith("layers.")]
    fresh += tuple(f"layers.{i}." for i in grown)
    for i in grown:
        model.layers[i].neutralise()
    if extra_scale and first_extra < blocks and any(k.startswith(f"encoder.body.{first_extra}.") for k in missing):
        model.encoder.seed_extra_blocks(extra_scale)
    return [k for k in missing if not k.startswith(fresh)]
