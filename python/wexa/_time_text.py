"""Order columns written as text. Sorted alphabetically, "10:01:00" comes
before "9:05:03" and "5/3/2024" after "12/1/2023", and the windows would be
formed over lines in a wrong order without a word. So text that holds clock
times or dates is read as times; other text is kept in alphabetical order
only where that is also the order of the numbers written in it (ISO 8601
timestamps, zero-padded numbers). Every decision is taken conversation by
conversation, since only the order within a conversation matters: a file
read in chunks, which sees a few conversations at a time, is then read the
same way as the whole table."""
from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional

import numpy as np
import pandas as pd
from pandas.tseries.api import guess_datetime_format

from .errors import WexaError

# Clock times: hours of one or two digits (strptime takes both), with or
# without seconds and fractions, on a 24-hour or a 12-hour clock.
_CLOCK_PATTERN = r"\d{1,2}:\d\d(:\d\d(\.\d+)?)?(\s*[AaPp]\.?[Mm]\.?)?"
_CLOCK_FORMATS = ("%H:%M:%S.%f", "%H:%M:%S", "%H:%M", "%I:%M:%S %p", "%I:%M %p")
_READABLE = (("%Y", "YYYY"), ("%y", "YY"), ("%d", "D"), ("%m", "M"), ("%H", "h"), ("%I", "h"), ("%M", "mm"),
             ("%S", "ss"), ("%f", "ffffff"), ("%p", "AM/PM"),
             ("%b", "Mon"), ("%B", "Month"))
_ISO_EXAMPLE = "ISO 8601 (2024-03-05 14:02:07)"


@dataclass(frozen=True)
class TextOrder:
    """The sort key of a text order column (one integer per row, compared
    only within a conversation) and, when it was read as times, how."""

    key: np.ndarray
    reading: Optional[str]


def text_order(values: pd.Series, conversation: np.ndarray, codes: np.ndarray, uniques: object) -> TextOrder:
    """The sort key of the text column `values`, given each row's
    conversation id (0, 1, ...) and the column factorized in sorted order
    (`codes`, `uniques`).

    Clock times (H:MM[:SS[.f]], optionally AM/PM) are read as times of day.
    Dates that are not written year first are read day first and month
    first; a conversation takes the reading that parses all of its values,
    and one that both readings parse but put in different orders is an
    error. Other text keeps its alphabetical order, unless that differs
    within some conversation from the order of the numbers in it ("turn 9"
    after "turn 10"), which is an error naming two such values."""
    text = pd.Series(np.asarray(uniques, dtype=object), dtype=str)
    times = _clock_times(text)
    if times is not None:
        return TextOrder(times[codes], "clock times (h:mm[:ss]), sorted as times of day")
    dated = _dates(values.name, text, codes, conversation)
    if dated is not None:
        return dated
    _require_natural_order(values, text, codes, conversation)
    return TextOrder(np.asarray(codes, dtype=np.int64), None)


def _clock_times(text: pd.Series) -> Optional[np.ndarray]:
    """Nanoseconds since midnight of every value, or None unless all of them
    are clock times."""
    if text.empty or not re.fullmatch(_CLOCK_PATTERN, text.iloc[0]) or not text.str.fullmatch(_CLOCK_PATTERN).all():
        return None
    cleaned = text.str.replace(r"\s*([AaPp])\.?([Mm])\.?$", r" \1\2", regex=True).str.upper()
    found = pd.Series(pd.NaT, index=text.index, dtype="datetime64[ns]")
    for layout in _CLOCK_FORMATS:
        missing = found.isna()
        if not missing.any():
            break
        found[missing] = pd.to_datetime(cleaned[missing], format=layout, errors="coerce")
    if found.isna().any():
        return None
    return (found - pd.Timestamp("1900-01-01")).to_numpy().astype(np.int64)


def _dates(name: object, text: pd.Series, codes: np.ndarray, conversation: np.ndarray) -> Optional[TextOrder]:
    """The dates' key, or None when the values are not dates in one layout
    (year first is ISO order already: its text sorts as its time)."""
    if text.empty:
        return None
    layout = _date_layout(str(text.iloc[0]))
    if layout is None:
        return None
    # A month written as a name leaves nothing to swap.
    swapped = layout.replace("%d", "\0").replace("%m", "%d").replace("\0", "%m") if "%m" in layout else layout
    readings = []
    for form in (layout, swapped):
        parsed = pd.to_datetime(text, format=form, errors="coerce")
        ok = parsed.notna().to_numpy()
        nanoseconds = parsed.to_numpy().astype("datetime64[ns]").astype(np.int64)
        readings.append((form, np.where(ok, nanoseconds, 0)[codes], ok[codes]))
    n = int(conversation.max()) + 1 if conversation.size else 0
    valid = [np.bincount(conversation, weights=~ok, minlength=n) == 0 for _, _, ok in readings]
    if not (valid[0] | valid[1]).all():
        return None
    both = valid[0] & valid[1]
    if both.any():
        orders = [np.lexsort((key, conversation)) for _, key, _ in readings]
        differ = np.flatnonzero((orders[0] != orders[1]) & both[conversation[orders[0]]])
        if differ.size:
            at = differ[0]
            first, second = (text.iloc[codes[orders[k][at]]] for k in (0, 1))
            raise WexaError(
                f"order column {name!r} holds dates whose order is ambiguous: read as {_readable(layout)}, "
                f"{first!r} comes before {second!r}, read as {_readable(swapped)} after it; write them as "
                f"{_ISO_EXAMPLE} or give numbers")
    first_only = valid[0] & ~valid[1]
    second_only = valid[1] & ~valid[0]
    key = np.where(valid[0][conversation], readings[0][1], readings[1][1])
    used = [form for form, alone in ((layout, first_only), (swapped, second_only)) if alone.any()]
    if swapped == layout:
        how = _readable(layout)
    elif not used:
        how = f"{_readable(layout)} or {_readable(swapped)}, which give the same order"
    elif len(used) == 1:
        how = _readable(used[0])
    else:
        how = f"{_readable(layout)} in some conversations, {_readable(swapped)} in others"
    return TextOrder(key.astype(np.int64), f"dates ({how}), sorted as times")


def _date_layout(first: str) -> Optional[str]:
    """The strptime layout of a date (with or without a time of day) that is
    not written year first, as pandas guesses it from the first value."""
    layout = guess_datetime_format(first)
    if layout is None:
        # pandas guesses no two-digit years.
        for separator in "/.-":
            form = f"%m{separator}%d{separator}%y"
            if pd.notna(pd.to_datetime(first, format=form, errors="coerce")):
                return form
        return None
    if layout.startswith("%Y") or "%d" not in layout or not any(month in layout for month in ("%m", "%b", "%B")):
        return None
    return layout


def _require_natural_order(values: pd.Series, text: pd.Series, codes: np.ndarray,
                           conversation: np.ndarray) -> None:
    """Alphabetical order must agree, within every conversation, with the
    order that pads every number in the text to one width."""
    if _digits_aligned(text):
        return
    runs = text.str.findall(r"\d+")
    width = int(runs.map(lambda found: max((len(run) for run in found), default=0)).max())
    if width <= 1:
        return
    padded = text.str.replace(r"\d+", lambda match: match.group(0).rjust(width, "0"), regex=True)
    natural = pd.factorize(padded, sort=True)[0]
    if np.array_equal(natural, np.arange(len(text))):
        return
    alphabetical = np.lexsort((codes, conversation))
    numbered = np.lexsort((natural[codes], conversation))
    differ = np.flatnonzero(alphabetical != numbered)
    if differ.size:
        at = differ[0]
        first, second = text.iloc[codes[alphabetical[at]]], text.iloc[codes[numbered[at]]]
        raise WexaError(f"order column {values.name!r} is text whose alphabetical order differs from the order "
                        f"of the numbers in it ({first!r} sorts before {second!r}); write it as {_ISO_EXAMPLE} "
                        f"or as numbers")


def _digits_aligned(text: pd.Series, block: int = 65536) -> bool:
    """Whether all values are equally long with their digits in the same
    places (ISO timestamps, padded numbers): then alphabetical order is the
    order of their numbers. Checked on code points, block by block, since
    the general check runs a regular expression in Python on every value."""
    lengths = text.str.len().to_numpy()
    if lengths.size == 0 or (lengths != lengths[0]).any() or lengths[0] == 0:
        return lengths.size == 0
    first = None
    for start in range(0, len(text), block):
        part = text.iloc[start:start + block].tolist()
        points = np.array(part, dtype=f"<U{int(lengths[0])}").view(np.uint32).reshape(len(part), -1)
        digits = (points >= ord("0")) & (points <= ord("9"))
        first = digits[0] if first is None else first
        if not (digits == first).all():
            return False
    return True


def _readable(layout: str) -> str:
    for token, shown in _READABLE:
        layout = layout.replace(token, shown)
    return layout
