"""Which two codes each connection column joins, by name rather than by
label: labels such as "Q & A & B" cannot be split back when code names
themselves contain " & " or " -> "."""
from __future__ import annotations

from typing import TYPE_CHECKING

import pandas as pd

from ._table import describe_columns
from .errors import WexaError

if TYPE_CHECKING:  # the accumulation module imports this one
    from .accumulation import Accumulation

__all__ = ["connection_key", "find_connection"]


def connection_key(acc: "Accumulation") -> pd.DataFrame:
    """One row per connection column, in column order: its label
    ("connection") and the names of the two codes it joins ("from", "to";
    ground and response for ordered accumulations)."""
    codes = list(acc.codes)
    return pd.DataFrame({
        "connection": list(acc.connection_weights.columns),
        "from": [codes[i] for i in acc.connection_from],
        "to": [codes[i] for i in acc.connection_to],
    })


def find_connection(acc: "Accumulation", from_code: str, to_code: str) -> str:
    """The column label of the connection between two codes. Undirected
    connections are found in either order; ordered ones only from ground to
    response."""
    codes = list(acc.codes)
    for code in (from_code, to_code):
        if code not in codes:
            raise WexaError(f"code {code!r} is not one of the accumulated codes ({describe_columns(codes)})")
    a, b = codes.index(from_code), codes.index(to_code)
    if not acc.ordered:
        if a == b:
            raise WexaError(f"undirected accumulations have no connection of code {from_code!r} with itself")
        a, b = min(a, b), max(a, b)
    hits = [k for k, (f, t) in enumerate(zip(acc.connection_from, acc.connection_to)) if f == a and t == b]
    if not hits:  # the keys cover every pair, so only a tampered accumulation gets here
        raise WexaError(f"no connection from {from_code!r} to {to_code!r} in the accumulation")
    return str(acc.connection_weights.columns[hits[0]])
