"""Progress bars of the long stages (reading, accumulating, permutations):
tqdm on standard error, shown when it is a terminal or when asked."""
from __future__ import annotations

import sys
from typing import Optional, Union

from tqdm import tqdm

__all__ = ["progress_bar", "want_progress"]


def want_progress(progress: Optional[bool]) -> bool:
    """True when asked; None: when standard error is a terminal."""
    if progress is not None:
        return bool(progress)
    isatty = getattr(sys.stderr, "isatty", None)
    return bool(isatty and isatty())


class _Silent:
    """The bar when progress is not wanted: every call a no-op. Not a
    disabled tqdm, which starts tqdm's monitor thread all the same; with
    that thread running, a run's pictures cannot be drawn in a forked
    process beside its tests."""

    disable = True

    def update(self, n: float = 1) -> None:
        pass

    def close(self) -> None:
        pass

    def __enter__(self) -> "_Silent":
        return self

    def __exit__(self, *exc) -> bool:
        return False


def progress_bar(progress: Optional[bool], *, total: Optional[float] = None, desc: str = "",
                 unit: str = "it", unit_scale: bool = False) -> Union[tqdm, _Silent]:
    """A bar on standard error; a silent one (every call a no-op) when
    progress is not wanted."""
    if not want_progress(progress):
        return _Silent()
    return tqdm(total=total, desc=desc, unit=unit, unit_scale=unit_scale, file=sys.stderr, dynamic_ncols=True)
