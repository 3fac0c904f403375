from typing import Any, Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

def accumulate_grouped(codes: ArrayLike, boundaries: ArrayLike, units: ArrayLike, n_units: int,
                       window_back: int, window_forward: int = 0, binary: bool = True,
                       ordered: bool = False,
                       out: Optional[NDArray[np.float64]] = None) -> NDArray[np.float64]: ...

def keep_strongest_lines(codes: ArrayLike, boundaries: ArrayLike, units: ArrayLike, n_units: int,
                         ties: ArrayLike, window_back: int, binary: bool = True, ordered: bool = False,
                         keep: int = 1) -> dict[str, NDArray[Any]]: ...
