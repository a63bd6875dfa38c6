"""The vocabulary and its dictionary file, in the library's format: one line per token,
``token<TAB>index``. Index 0 ends a sequence and index 1 starts one; neither has a line."""

from collections import Counter
from typing import Dict, Iterable, List, Sequence

FIRST_TOKEN = 2


class Vocabulary:
    def __init__(self, tokens: Sequence[str]):
        self.tokens = list(tokens)
        self.index: Dict[str, int] = {t: i + FIRST_TOKEN for i, t in enumerate(self.tokens)}

    def __len__(self) -> int:
        """Size of the network's output layer: the tokens plus the two reserved indices."""
        return len(self.tokens) + FIRST_TOKEN

    @classmethod
    def build(cls, sequences: Iterable[Sequence[str]]) -> "Vocabulary":
        counts = Counter(t for s in sequences for t in s)
        # Most frequent first, then by spelling, so the file is stable for the same data.
        return cls(sorted(counts, key=lambda t: (-counts[t], t)))

    def encode(self, tokens: Sequence[str]) -> List[int]:
        """Indices of the tokens; raises KeyError on a token outside the vocabulary."""
        return [self.index[t] for t in tokens]

    def decode(self, indices: Iterable[int]) -> List[str]:
        out = []
        for i in indices:
            if i == 0:
                break
            if i >= FIRST_TOKEN and i - FIRST_TOKEN < len(self.tokens):
                out.append(self.tokens[i - FIRST_TOKEN])
        return out

    def write(self, path: str) -> None:
        with open(path, "w", encoding="utf-8", newline="\n") as f:
            for t in self.tokens:
                f.write(f"{t}\t{self.index[t]}\n")

    @classmethod
    def read(cls, path: str) -> "Vocabulary":
        entries = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                fields = [x for x in line.rstrip("\r\n").split("\t") if x]
                if len(fields) >= 2:
                    entries.append((int(fields[1]), fields[0]))
        entries.sort()
        if [i for i, _ in entries] != list(range(FIRST_TOKEN, FIRST_TOKEN + len(entries))):
            raise ValueError(f"{path}: indices are not {FIRST_TOKEN}, {FIRST_TOKEN + 1}, ...")
        return cls([t for _, t in entries])
