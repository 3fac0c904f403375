"""The one exception type that the analysis layer raises for bad input."""
from __future__ import annotations

__all__ = ["WexaError", "WexaWarning"]


class WexaError(ValueError):
    """Bad input to the analysis: a missing column, a non-numeric code column,
    an empty table, a group value that does not occur, too few units, ...

    The message is a single line meant for the person who prepared the data;
    the command line prints it as it is.
    """


class WexaWarning(UserWarning):
    """Something in the data that the analysis worked around (for example a
    code without any connection); the message is a single line."""
