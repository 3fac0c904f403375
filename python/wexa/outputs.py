"""Writing a run's output folder: every file is written as it is produced
into a temporary folder beside the target, and moved in only when all of
them are complete, so that a failed or killed run leaves the target as it
was (the tables themselves: wexa.table_files).

The temporary folder is called ``<target>.wexa-partial-<random>`` and holds
a lock for as long as its run lives; a later run into the same target
removes such folders whose lock is free (left by runs that were killed
outright). Where the target's parent refuses new folders, or lies on
another file system than the target, the temporary folder is made inside
the target instead, as ``.wexa-partial-<random>``.
"""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import BinaryIO, Iterator, Optional

from .errors import WexaError

try:
    import fcntl
except ImportError:  # not POSIX: leftovers are recognised by name alone
    fcntl = None

__all__ = ["RUN_RECORD", "RECORD_FORMAT", "TABLE_FORMATS", "Staging", "previous_outputs", "staged",
           "remove_leftovers", "table_format", "write_file", "open_output", "publish", "discard"]

RUN_RECORD = "run.json"
RECORD_FORMAT = "wexa run record 1"
TABLE_FORMATS = ("csv", "parquet")
PARTIAL = ".wexa-partial-"
_LOCK = ".lock"
_REPLACED = ".replaced"  # inside the temporary folder: the files a run replaces, until it is done
# A folder without a lock is a run's only while it makes its lock.
_LOCKLESS_AGE_S = 60.0


@dataclass
class Staging:
    """Where a run writes its files before they are moved into `target`."""

    target: Path  # the output folder, as given
    folder: Path  # the temporary folder
    made: list  # folders made on the way to it, innermost first
    lock: Optional[int]  # descriptor that holds the folder's lock
    names: list = field(default_factory=list)  # the files written, in order


def previous_outputs(out: Path) -> list[str]:
    """The files that an earlier run wrote into `out`, from its run.json.
    Only plain file names in the folder itself are trusted, so a damaged or
    foreign record can never make the command delete anything else."""
    if out.exists() and not out.is_dir():
        raise WexaError(f"cannot write into {out}: it is a file")
    path = out / RUN_RECORD
    if not path.exists():
        return []
    refused = WexaError(f"{path} is not a wexa run record, so this run cannot tell which files to "
                        f"replace: remove it or choose another output folder")
    try:
        record = json.loads(path.read_text(encoding="utf-8"))
    except (OSError, UnicodeDecodeError, ValueError):
        raise refused from None
    if not isinstance(record, dict) or record.get("format") != RECORD_FORMAT:
        raise refused
    files = record.get("files")
    if not isinstance(files, list) or not all(
            isinstance(name, str) and name not in ("", ".", "..", RUN_RECORD) and Path(name).name == name
            and "\\" not in name for name in files):
        raise refused
    return files


@contextlib.contextmanager
def staged(out: Path) -> Iterator[Staging]:
    """A temporary folder for the files of a run into `out`. Leftovers of
    killed runs into `out` are removed first. If the block raises, the
    folder and every folder made for it go (a failure to write becomes a
    WexaError); `publish` ends a successful run."""
    out = Path(out)
    target = out.resolve()
    made: list[Path] = []
    try:
        folder = target.parent
        while not folder.exists():
            made.append(folder)
            folder = folder.parent
        target.parent.mkdir(parents=True, exist_ok=True)
        remove_leftovers(target)
        staging = Staging(out, _make_partial(target), made, None)
        staging.lock = _lock(staging.folder)
    except OSError as error:
        _remove_folders(made)
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    try:
        yield staging
    except OSError as error:
        discard(staging)
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    except BaseException:
        discard(staging)
        raise


def _make_partial(target: Path) -> Path:
    inside = target.is_dir() and target.stat().st_dev != target.parent.stat().st_dev
    if not inside:
        try:
            return Path(tempfile.mkdtemp(prefix=f"{target.name}{PARTIAL}", dir=target.parent))
        except PermissionError:
            if not target.is_dir():
                raise
    return Path(tempfile.mkdtemp(prefix=PARTIAL, dir=target))


def _lock(folder: Path) -> Optional[int]:
    descriptor = os.open(folder / _LOCK, os.O_CREAT | os.O_RDWR | getattr(os, "O_CLOEXEC", 0), 0o600)
    if fcntl is not None:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return descriptor


def remove_leftovers(target: Path) -> list[Path]:
    """Removes the temporary folders of earlier runs into `target` that no
    living run holds; returns them."""
    candidates = list(target.parent.glob(f"{_glob_escape(target.name)}{PARTIAL}*"))
    if target.is_dir():
        candidates += target.glob(f"{PARTIAL}*")
    removed = []
    for folder in sorted(candidates):
        if folder.is_symlink() or not folder.is_dir() or not _abandoned(folder):
            continue
        shutil.rmtree(folder, ignore_errors=True)
        removed.append(folder)
    return removed


def _glob_escape(name: str) -> str:
    return "".join(f"[{c}]" if c in "*?[" else c for c in name)


def _abandoned(folder: Path) -> bool:
    lock = folder / _LOCK
    if not lock.is_file():
        # Not made by a run, unless one was killed between making the folder
        # and its lock.
        return not any(folder.iterdir()) and time.time() - folder.stat().st_mtime > _LOCKLESS_AGE_S
    if fcntl is None:
        return True
    try:
        descriptor = os.open(lock, os.O_RDWR | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:  # held: its run is alive
        return False
    finally:
        os.close(descriptor)
    return True


def _create(path: Path) -> BinaryIO:
    return open(path, "xb")


@contextlib.contextmanager
def open_output(staging: Staging, name: str) -> Iterator[BinaryIO]:
    """A new file of the run, open for writing in binary."""
    if name in staging.names or name in (RUN_RECORD, _LOCK, _REPLACED):
        raise ValueError(f"output file {name!r} twice")
    staging.names.append(name)
    with _create(staging.folder / name) as stream:
        yield stream


def write_file(staging: Staging, name: str, data: bytes) -> None:
    with open_output(staging, name) as stream:
        stream.write(data)


def table_format(value: str) -> str:
    """The table format in lower case; unknown formats are a WexaError."""
    name = str(value).lower().lstrip(".")
    if name not in TABLE_FORMATS:
        raise WexaError(f"unknown table format {value!r}: use {', '.join(TABLE_FORMATS)}")
    return name


def publish(staging: Staging, stale: list[str], record: dict) -> None:
    """Moves the run's files into the target, after the files of the
    previous run (`stale`, from its run.json) and any file of the same name
    as a new one have been moved aside, and run.json last; then removes the
    temporary folder with what was moved aside. If a move fails, the target
    is put back as it was."""
    out, target, folder = staging.target, staging.target.resolve(), staging.folder
    made_target = not target.exists()
    aside, moved_in = [], []
    try:
        with _create(folder / RUN_RECORD) as stream:
            stream.write((json.dumps(record, indent=2) + "\n").encode("utf-8"))
        target.mkdir(exist_ok=True)
        replaced = folder / _REPLACED
        replaced.mkdir()
        for name in dict.fromkeys([*stale, *staging.names]):
            path = target / name
            if path.is_symlink() or path.is_file():
                os.replace(path, replaced / name)
                aside.append(name)
        for name in [*staging.names, RUN_RECORD]:
            os.replace(folder / name, target / name)
            moved_in.append(name)
    except OSError as error:
        for name in moved_in:
            with contextlib.suppress(OSError):
                os.replace(target / name, folder / name)
        for name in aside:
            with contextlib.suppress(OSError):
                os.replace(folder / _REPLACED / name, target / name)
        if made_target:
            with contextlib.suppress(OSError):
                target.rmdir()
        discard(staging)
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    _remove_partial(staging)


def discard(staging: Staging) -> None:
    """Removes the temporary folder and the folders made for it."""
    _remove_partial(staging)
    _remove_folders(staging.made)


def _remove_partial(staging: Staging) -> None:
    shutil.rmtree(staging.folder, ignore_errors=True)
    if staging.lock is not None:
        os.close(staging.lock)
        staging.lock = None


def _remove_folders(made: list[Path]) -> None:
    for folder in made:  # innermost first; only folders left empty go
        try:
            folder.rmdir()
        except OSError:
            break
