# Type stubs of the inktex module (installed as the stub package inktex-stubs).
from os import PathLike
from typing import Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

Stroke = Union[Sequence[Tuple[float, float]], npt.ArrayLike]
Path = Union[str, "PathLike[str]"]

class Alternative(NamedTuple):
    latex: str
    probability: float

class Symbol(NamedTuple):
    index: int
    latex: str
    probability: float
    strokes: Tuple[int, ...]
    candidates: Tuple[Alternative, ...]

class Answer(NamedTuple):
    status: str
    latex: str
    probability: Optional[float]
    alternatives: Tuple[Alternative, ...]
    symbols: Tuple[Symbol, ...] = ()
    def to_dict(self) -> dict: ...

def recognize(strokes: Iterable[Stroke], nbest: int = 1, format: str = "tokens") -> Answer: ...
def load(model: Optional[Path] = None, dictionary: Optional[Path] = None,
         threads: Optional[int] = None) -> Tuple[str, str]: ...
def default_network() -> Tuple[str, str]: ...
def records(strokes: Iterable[Stroke]) -> "np.ndarray": ...
def read_ink(path: Path) -> Tuple[List["np.ndarray"], Optional[str]]: ...
