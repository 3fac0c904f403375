"""Progress bars of the long stages (reading, accumulating, permutations):
tqdm on standard error, shown when it is a terminal or when asked."""
from __future__ import annotations

import sys
from typing import Optional

from tqdm import tqdm

__all__ = ["progress_bar", "want_progress"]


def want_progress(progress: Optional[bool]) -> bool:
    """True when asked; None: when standard error is a terminal."""
    if progress is not None:
        return bool(progress)
    isatty = getattr(sys.stderr, "isatty", None)
    return bool(isatty and isatty())


def progress_bar(progress: Optional[bool], *, total: Optional[float] = None, desc: str = "",
                 unit: str = "it", unit_scale: bool = False) -> tqdm:
    """A bar on standard error; a disabled one (every call a no-op) when
    progress is not wanted."""
    return tqdm(total=total, desc=desc, unit=unit, unit_scale=unit_scale, file=sys.stderr,
                disable=not want_progress(progress), dynamic_ncols=True)
