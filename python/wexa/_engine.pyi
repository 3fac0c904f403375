from typing import Optional

import numpy as np
from numpy.typing import ArrayLike, NDArray

def accumulate_grouped(codes: ArrayLike, boundaries: ArrayLike, units: ArrayLike, n_units: int,
                       window_back: int, window_forward: int = 0, binary: bool = True,
                       ordered: bool = False,
                       out: Optional[NDArray[np.float64]] = None) -> NDArray[np.float64]: ...

def draw_relabelled_codes(codes: ArrayLike, count: int, state_high: int, state_low: int, increment_high: int,
                          increment_low: int, has_uint32: bool,
                          uinteger: int) -> tuple[NDArray[np.int32], tuple[int, int, bool, int]]: ...

def relabelled_means_welch(profiles: ArrayLike, cluster: ArrayLike, codes: ArrayLike,
                           code_a: int) -> NDArray[np.float64]: ...

def relabelled_group_sums(values: ArrayLike, codes: ArrayLike, levels: int) -> NDArray[np.float64]: ...
