"""Reading a table of coded lines from a file: CSV (delimiter detected or
given, any text encoding), Excel workbooks (.xlsx, through openpyxl) and
Parquet (through pyarrow), chosen by the file's extension.

Whatever the format, the result is the same DataFrame for the same data, so
that a model does not depend on how the lines were exported."""
from __future__ import annotations

import codecs
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import pandas as pd

from ._checks import one_line
from .errors import WexaError

__all__ = ["CSV_DELIMITERS", "EXCEL_SUFFIXES", "PARQUET_SUFFIXES", "CsvOptions", "check_options", "csv_options",
           "file_format", "read_table"]

EXCEL_SUFFIXES = (".xlsx", ".xlsm")
PARQUET_SUFFIXES = (".parquet", ".pq")
# Candidates of delimiter detection, in the order that breaks ties.
CSV_DELIMITERS = (",", ";", "\t")
# Quoted fields may hold delimiters that do not separate anything.
_QUOTED = re.compile(r'"(?:[^"]|"")*"')


def file_format(path: Path | str) -> str:
    """"xlsx", "parquet" or "csv" (every other extension), from the suffix."""
    suffix = Path(path).suffix.lower()
    if suffix in EXCEL_SUFFIXES:
        return "xlsx"
    if suffix in PARQUET_SUFFIXES:
        return "parquet"
    return "csv"


@dataclass(frozen=True)
class CsvOptions:
    """How a CSV file is split and decoded."""

    sep: str
    encoding: str
    detected: bool  # the delimiter was detected, not given

    def describe(self) -> dict:
        return {"format": "csv", "sep": self.sep, "sep_detected": self.detected, "encoding": self.encoding}


def read_table(path: Path | str, *, sheet: Optional[str] = None, sep: Optional[str] = None,
               encoding: Optional[str] = None) -> pd.DataFrame:
    """The whole file as a DataFrame, one row per line.

    The extension chooses the reader: ``.xlsx``/``.xlsm`` an Excel workbook
    (`sheet` names the sheet; a workbook with several sheets needs it),
    ``.parquet``/``.pq`` Parquet, anything else CSV with a header row. The
    CSV delimiter is `sep` or, without it, the one of comma, semicolon and
    tab that occurs most often in the header line (comma when none does);
    `encoding` is the CSV file's text encoding (default UTF-8).

    Raises WexaError with a one-line message for a missing file, a folder,
    an empty file, an undecodable file (naming the encoding option), a
    workbook without the sheet, and options that do not apply to the
    format."""
    path = Path(path)
    kind = check_options(path, sheet, sep, encoding)
    _require_file(path, kind)
    if kind == "xlsx":
        return _read_excel(path, sheet)
    if kind == "parquet":
        return _read_parquet(path)
    options = csv_options(path, sep, encoding)
    try:
        return pd.read_csv(path, sep=options.sep, encoding=options.encoding)
    except pd.errors.EmptyDataError:
        raise WexaError(f"cannot read {path}: the file is empty") from None
    except UnicodeDecodeError as error:
        raise undecodable(path, options.encoding, error) from None
    except (pd.errors.ParserError, OSError) as error:
        raise WexaError(f"cannot read {path} as CSV: {one_line(error)}") from None


def csv_options(path: Path, sep: Optional[str], encoding: Optional[str]) -> CsvOptions:
    """The delimiter and encoding of a CSV file: as given, or the delimiter
    detected in its header line."""
    encoding = check_encoding(encoding)
    if sep is not None:
        return CsvOptions(check_sep(sep), encoding, detected=False)
    try:
        with open(path, encoding=encoding, newline="") as stream:
            header, first = stream.readline(), stream.readline()
    except UnicodeDecodeError as error:
        raise undecodable(path, encoding, error) from None
    except OSError as error:
        raise WexaError(f"cannot read {path}: {error.strerror or error}") from None
    return CsvOptions(detect_delimiter(header, first), encoding, detected=True)


def detect_delimiter(header: str, line: str = "") -> str:
    """The candidate delimiter that occurs most often in a header line,
    outside quoted names. A tie goes to the candidate that splits the first
    data line into as many fields, then to the earlier candidate; a header
    without any (a single column) is read with commas."""
    header, line = _QUOTED.sub("", header), _QUOTED.sub("", line)
    counts = [header.count(candidate) for candidate in CSV_DELIMITERS]
    agrees = [line.count(candidate) == count for candidate, count in zip(CSV_DELIMITERS, counts)]
    best = max(range(len(CSV_DELIMITERS)), key=lambda i: (counts[i], agrees[i], -i))
    return CSV_DELIMITERS[best] if counts[best] else ","


def check_sep(sep: object) -> str:
    """A delimiter given by the user: one character, where "tab" and the two
    characters backslash-t (as typed in a shell) mean a tab."""
    if isinstance(sep, str) and sep.lower() in ("tab", "\\t"):
        return "\t"
    if not isinstance(sep, str) or len(sep) != 1 or sep in '"\r\n':
        raise WexaError(f"the CSV delimiter (--sep) must be one character other than a quote or a line break "
                        f"(or 'tab'), got {sep!r}")
    return sep


def check_encoding(encoding: object) -> str:
    if encoding is None:
        return "utf-8"
    if not isinstance(encoding, str):
        raise WexaError(f"the encoding must be the name of a text encoding, got {encoding!r}")
    try:
        return codecs.lookup(encoding).name
    except LookupError:
        raise WexaError(f"unknown text encoding {encoding!r} (for example utf-8, latin-1, cp1252, utf-16)") from None


def undecodable(path: Path, encoding: str, error: Optional[UnicodeDecodeError] = None) -> WexaError:
    where = f" (byte {error.object[error.start]:#04x})" if error is not None else ""
    return WexaError(f"cannot read {path}: it is not {encoding} text{where}; give the file's encoding with "
                     f"--encoding (encoding= in Python), for example --encoding cp1252 or latin-1")


def check_options(path: Path | str, sheet: Optional[str], sep: Optional[str], encoding: Optional[str]) -> str:
    """The file's format; a reading option that does not apply to it is a
    WexaError."""
    kind = file_format(path)
    if sheet is not None and kind != "xlsx":
        raise WexaError(f"a sheet (--sheet) applies to Excel workbooks (.xlsx) only, not to "
                        f"{_article(_FORMAT_NAMES[kind])} file")
    if kind != "csv":
        for name, value in (("a delimiter (--sep)", sep), ("an encoding (--encoding)", encoding)):
            if value is not None:
                raise WexaError(f"{name} applies to CSV files only, not to {_article(_FORMAT_NAMES[kind])} file")
    return kind


_FORMAT_NAMES = {"csv": "CSV", "xlsx": "Excel", "parquet": "Parquet"}


def _require_file(path: Path, kind: str) -> None:
    if path.is_dir():
        raise WexaError(f"cannot read {path}: it is a folder, not a {_FORMAT_NAMES[kind]} file")
    if not path.is_file():
        raise WexaError(f"cannot read {path}: no such file")


def _read_excel(path: Path, sheet: Optional[str]) -> pd.DataFrame:
    try:
        import openpyxl  # noqa: F401  (pandas reads .xlsx through it)
    except ImportError:
        raise WexaError("reading Excel workbooks needs openpyxl: pip install openpyxl") from None
    import zipfile

    try:
        with pd.ExcelFile(path, engine="openpyxl") as workbook:
            names = list(workbook.sheet_names)
            if sheet is None:
                if len(names) != 1:
                    raise WexaError(f"the workbook {path} has {len(names)} sheets ({_listed(names)}): choose "
                                    f"one with --sheet NAME (sheet= in Python)")
                sheet = names[0]
            elif sheet not in names:
                raise WexaError(f"the workbook {path} has no sheet {sheet!r} (sheets: {_listed(names)})")
            table = pd.read_excel(workbook, sheet_name=sheet)
    except WexaError:
        raise
    except (zipfile.BadZipFile, KeyError, ValueError, OSError) as error:
        raise WexaError(f"cannot read {path} as an Excel workbook: {one_line(error)}") from None
    if table.empty and table.columns.empty:
        raise WexaError(f"cannot read {path}: sheet {sheet!r} is empty")
    # A header cell may hold a number or a date; a CSV header is always text.
    table.columns = [str(name) for name in table.columns]
    return table


def _read_parquet(path: Path) -> pd.DataFrame:
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        return pq.read_table(path).to_pandas()
    except (pa.ArrowInvalid, OSError) as error:
        raise WexaError(f"cannot read {path} as Parquet: {one_line(error)}") from None


def _article(name: str) -> str:
    return ("an " if name[0] in "AEIOU" else "a ") + name


def _listed(names: list[str]) -> str:
    return ", ".join(repr(name) for name in names)


