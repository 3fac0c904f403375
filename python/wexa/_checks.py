"""Checks of scalar arguments, in one message style: "<name> must be ...,
got <value>". Every public function checks its numbers here, so that the
same mistake reads the same wherever it is made."""
from __future__ import annotations

from typing import Optional

import numpy as np

from .errors import WexaError


def is_whole(value: object) -> bool:
    """A whole number, and not a bool (True is no count)."""
    return not isinstance(value, bool) and isinstance(value, (int, np.integer))


def check_whole(name: str, value: object, low: int, high: Optional[int] = None, *, unit: str = "") -> int:
    """`value` as an int, if it is a whole number from `low` (to `high`);
    `unit` names what is counted ("of lines")."""
    if not is_whole(value) or value < low or (high is not None and value > high):
        noun = "a whole number" + (f" {unit}" if unit else "")
        bounds = f">= {low}" if high is None else f"between {low} and {high}"
        raise WexaError(f"{name} must be {noun} {bounds}, got {value!r}")
    return int(value)


def check_conf_level(value: object) -> float:
    """A confidence level: a number strictly between 0 and 1."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) or not 0.0 < value < 1.0:
        raise WexaError(f"conf_level must lie between 0 and 1, got {value!r}")
    return float(value)


def one_line(message: object) -> str:
    """A message (or an exception's text) on one line, as the package reports
    every problem."""
    return " ".join(str(message).split())
