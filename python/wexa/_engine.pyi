from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

def accumulate_grouped(codes: ArrayLike, boundaries: ArrayLike, units: ArrayLike, n_units: int,
                       window_back: int, window_forward: int = 0, binary: bool = True,
                       ordered: bool = False,
                       out: Optional[NDArray[np.float64]] = None) -> NDArray[np.float64]: ...
