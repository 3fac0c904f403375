"""Picture files that are the same bytes for the same figure, so that they
can be checked into a repository and compared."""
from __future__ import annotations

import os
from pathlib import Path
from typing import IO, Optional, Union

import matplotlib as mpl
from matplotlib.figure import Figure

from .errors import WexaError

__all__ = ["PICTURE_FORMATS", "save_figure"]

PICTURE_FORMATS = ("png", "svg", "pdf")

# Matplotlib stamps SVG and PDF files with the time of saving, and names the
# SVG's clip paths by hashing them with a random salt; a fixed salt and no
# date leave only what the figure holds. PNG carries no date.
_FIXED_METADATA = {"svg": {"Date": None}, "pdf": {"CreationDate": None}, "png": {}}
_SALT = "wexa"


def save_figure(figure: Figure, target: Union[str, os.PathLike, IO[bytes]], *,
                picture_format: Optional[str] = None, dpi: float = 150, **options) -> None:
    """Save `figure` as PNG, SVG or PDF, byte for byte the same every time the
    same figure is saved (in this and any other process, with the same
    versions of matplotlib and its fonts).

    Parameters
    ----------
    figure : matplotlib Figure
        What `plot_network` and the other plotting functions return.
    target : str, path or binary file object
        Where to write.
    picture_format : "png", "svg" or "pdf", optional
        By default the extension of a path target, else PNG.
    dpi : float
        Resolution of PNG files (and of raster parts of the others).
    **options
        Passed on to `Figure.savefig` (for example ``pil_kwargs``); a
        ``metadata`` entry adds to the fixed metadata.
    """
    if not isinstance(figure, Figure):
        raise WexaError(f"save_figure needs a matplotlib Figure, got {type(figure).__name__}")
    kind = _format_of(target, picture_format)
    metadata = {**_FIXED_METADATA[kind], **options.pop("metadata", {})}
    try:
        with mpl.rc_context({"svg.hashsalt": _SALT}):
            figure.savefig(target, format=kind, dpi=dpi, metadata=metadata, **options)
    except OSError as error:
        raise WexaError(f"cannot write {target}: {error.strerror or error}") from None


def _format_of(target, picture_format: Optional[str]) -> str:
    if picture_format is None:
        suffix = Path(target).suffix if isinstance(target, (str, os.PathLike)) else ""
        picture_format = suffix[1:] or "png"
    kind = str(picture_format).lower()
    if kind not in PICTURE_FORMATS:
        raise WexaError(f"unknown picture format {picture_format!r}: use {', '.join(PICTURE_FORMATS)}")
    return kind
