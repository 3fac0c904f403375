"""The whole analysis of a coded table, as the `wexa` command runs it::

    import wexa.pipeline as pipeline
    settings = pipeline.RunSettings(units=["condition", "team", "speaker"], conversation=["team"],
                                    codes=list(wexa.EXAMPLE.codes), window=4,
                                    groups=[("condition", "protocol", "control")])
    result = pipeline.run(settings, wexa.load_example())
    print(result.summary())
    result.write("results")

`run` reads the data (a DataFrame, or a file: CSV, Excel or Parquet, read
whole, in chunks or with Dask as the settings say), runs the CCD window
analysis where it is asked for, accumulates, fits, and runs the tests of the
comparison; `RunResult.write` writes every table, the pictures, the page and
run.json into a folder, one file at a time (wexa.outputs), and `summary` is
the text the command prints. The command (wexa.cli) only parses its
arguments into `RunSettings`, calls these and prints.
"""
from __future__ import annotations

import contextlib
import dataclasses
import hashlib
import io
import shlex
import sys
import time
import warnings
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Optional, Sequence, Union

from . import __version__
from ._checks import one_line
from .errors import WexaError, WexaWarning
from .outputs import RECORD_FORMAT, RUN_RECORD, table_format

__all__ = ["RunSettings", "RunResult", "run", "example_settings", "PICTURE_FORMATS", "REST_WORD"]

PICTURE_FORMATS = ("png", "svg", "pdf")
# Lines kept per unit and connection for the interactive page: enough to
# read what lies behind a connection, few enough to keep the page small.
HTML_KEEP_LINES = 5
# ("column", "a", "rest"): group a against every other unit with a value.
REST_WORD = "rest"
DEFAULT_SEED = 0
DEFAULT_PERMUTATIONS = 999
DEFAULT_NULL_PERMUTATIONS = 99
# Settings that the command does not offer, recorded in run.json all the same.
FIXED_SETTINGS = {"ccd_min_overlap": 10, "ccd_alpha": 0.05, "conf_level": 0.95, "plot_dpi": 150}
PROG = "wexa"


@dataclass
class RunSettings:
    """Every setting of one run of the analysis, named as the library's
    parameters (the command's options are the same names with dashes).

    The unit, conversation and code columns, and the window (lines, "auto":
    the window the CCD analysis suggests, or "conversation"), are required;
    everything else has the command's default. `groups` holds
    (column, a, b) pairs, b = "rest" for every other unit: one means axis
    each. `compare` names a column whose values are all compared on SVD
    axes; `target` a column of a generalized means rotation. `cluster` is
    None (the level of assignment found from the data), "none" (single
    units) or a unit column."""

    units: list[str]
    conversation: list[str]
    codes: list[str]
    window: Union[int, str] = "auto"
    ccd: bool = False  # run the CCD analysis also when the window is given
    groups: list = field(default_factory=list)
    compare: Optional[str] = None
    target: Optional[str] = None
    covariates: list[str] = field(default_factory=list)
    cluster: Optional[str] = None
    where: Optional[str] = None  # pandas query on the unit table: the units that enter the fit
    segments: Optional[str] = None  # column that splits every unit's lines into segments
    segment_order: Optional[list] = None  # the segments' values in path order
    ordered: bool = False
    binary: bool = True
    dims: int = 2
    unit_circle: Optional[str] = None
    max_window: int = 20  # largest lag of the CCD window analysis
    permutations: int = DEFAULT_PERMUTATIONS  # relabellings of the permutation tests
    seed: int = DEFAULT_SEED  # of every random step
    null_permutations: int = DEFAULT_NULL_PERMUTATIONS  # shuffles of the CCD null reference
    html: bool = False  # also write the interactive page, model.html
    text: Optional[str] = None  # text column shown with the lines behind a connection
    picture_format: str = "png"
    tables: str = "csv"
    order_by: Optional[list[str]] = None  # columns giving the time order within conversations
    sep: Optional[str] = None  # CSV delimiter; None: detected
    encoding: Optional[str] = None  # CSV text encoding; None: UTF-8
    sheet: Optional[str] = None  # sheet of an Excel workbook
    chunk_lines: Optional[int] = None  # read a file this many lines at a time
    workers: Optional[int] = None  # accumulate with Dask on a local cluster of this many processes
    scheduler: Optional[str] = None  # or on the Dask cluster of this scheduler
    progress: bool = False  # progress bars even when standard error is not a terminal

    def checked(self) -> "RunSettings":
        """These settings with the formats in lower case; combinations that
        cannot work are a WexaError."""
        if self.covariates and not self.target:
            raise WexaError("--covariates needs --target")
        if self.text and not self.html:
            raise WexaError("--text needs --html: the text is shown in the interactive page")
        if self.groups and (self.compare is not None or self.target is not None) or (
                self.compare is not None and self.target is not None):
            raise WexaError("--groups and --target cannot be combined: choose one comparison")
        for column, a, b in self.groups:
            if a == REST_WORD:
                raise WexaError(f"--groups {column} {a} {b}: the first group must be a value of {column}, "
                                f"'{REST_WORD}' only stands for the second")
        if self.workers is not None and self.workers < 1:
            raise WexaError(f"--workers must be >= 1, got {self.workers}")
        scale = [name for name in ("chunk_lines", "workers", "scheduler") if getattr(self, name) is not None]
        if len(scale) > 1:
            raise WexaError(f"--{scale[0].replace('_', '-')} and --{scale[1].replace('_', '-')} cannot be combined")
        return dataclasses.replace(self, picture_format=picture_format(self.picture_format),
                                   tables=table_format(self.tables),
                                   groups=[tuple(pair) for pair in self.groups])

    def record(self) -> dict:
        """The settings as run.json states them."""
        settings = dataclasses.asdict(self)
        settings["groups"] = [list(pair) for pair in self.groups]
        return {**settings, **FIXED_SETTINGS}


def example_settings(**changes) -> RunSettings:
    """The settings of `wexa demo`: the bundled example's columns, the window
    from the CCD analysis, the two conditions compared, the page written."""
    from .example_data import EXAMPLE

    base = RunSettings(units=list(EXAMPLE.units), conversation=list(EXAMPLE.conversation),
                       codes=list(EXAMPLE.codes), window="auto",
                       groups=[(EXAMPLE.group_column, *EXAMPLE.groups)], html=True)
    return dataclasses.replace(base, **changes)


def picture_format(value: str) -> str:
    """The picture format in lower case; unknown formats are a WexaError."""
    name = str(value).lower().lstrip(".")
    if name not in PICTURE_FORMATS:
        raise WexaError(f"unknown picture format {value!r}: use {', '.join(PICTURE_FORMATS)}")
    return name


@dataclass
class RunResult:
    """One run of the analysis: the model, its tests and tables, and what
    run.json states about it.

    Attributes
    ----------
    settings : RunSettings
    model : Model
        The fitted model (its accumulation: ``model.accumulation``).
    comparison : Comparison or None
        The compared groups, resolved once from the data and the settings,
        with the clusters where they were assigned.
    windows : CcdResult or None
        The CCD window analysis, where it ran.
    separation, association, group_differences, group_summary, trajectories : DataFrame or None
        The tests and tables of the comparison, where the settings ask for
        them.
    warnings : list of str
        What the accumulation, the fit and the tests warned about.
    lines_omitted : int
        With ``html``: where the page has no room for even one line per unit
        and connection, none were kept, and this is how many units and
        connections have lines (the page says so); else 0.
    """

    settings: RunSettings
    model: object
    comparison: object
    windows: object
    ccd_note: Optional[str]
    described: str
    separations: list
    separation: object
    association: object
    group_differences: object
    group_summary: object
    trajectories: object
    warnings: list
    unconnected: list
    units_read: int  # units of the accumulation, before --where selects those fitted
    source: dict
    command: Optional[list]
    # Units and connections with lines where the page would have room for
    # none of them, so none were kept (0 where lines were kept, or not asked for).
    lines_omitted: int = 0
    out: Optional[Path] = None  # where `write` put the files
    written: list = field(default_factory=list)  # their names, run.json last
    # Seconds per step of run() and write(), in order: where a run's time
    # goes (benchmarks/bench_command.py prints the shares).
    timings: dict = field(default_factory=dict)

    @property
    def accumulation(self):
        return self.model.accumulation

    def tables(self) -> dict:
        """The run's tables but the long table of connections (written block
        by block from the accumulation), by file stem, in the order of the
        summary and run.json."""
        model = self.model
        frames = {
            "points": model.points,
            "centroids": model.centroids,
            "nodes": model.nodes.reset_index(),
            "eigenvalues": model.eigenvalues,
            "goodness_of_fit": model.goodness_of_fit,
            "rotation": model.rotation.rename_axis("connection").reset_index(),
        }
        later = {"ccd": self.windows.lags if self.windows is not None else None,
                 "separation": self.separation, "group_summary": self.group_summary,
                 "group_differences": self.group_differences, "trajectories": self.trajectories}
        return frames, {stem: frame for stem, frame in later.items() if frame is not None}

    def write(self, folder) -> list[str]:
        """Write every output into `folder` (made if needed): each file into
        a temporary folder beside it as it is made, then moved in with
        run.json once all are complete; the files that an earlier run.json
        there lists are replaced, nothing else. Returns the file names, in
        the order written (run.json last)."""
        # The pictures are drawn beside the tables (in a process of their
        # own where that is safe: see _beside).
        return self._write(Path(folder), _beside(lambda: _pictures(self.settings, self.model, self.comparison)))

    def _write(self, out: Path, drawing) -> list[str]:
        from . import outputs, table_files

        pictures, stop_drawing = drawing
        try:
            stale = outputs.previous_outputs(out)
        except BaseException:
            stop_drawing()
            raise
        tables = self.settings.tables
        step = _stepper(self.timings)
        try:
            with outputs.staged(out) as staged:
                with step("write tables"):
                    first, later = self.tables()
                    for stem, frame in first.items():
                        table_files.write_table(staged, stem, frame, tables)
                    table_files.write_connections(staged, self.model.accumulation, tables)
                    for stem, frame in later.items():
                        table_files.write_table(staged, stem, frame, tables)
                    table_files.write_networks(staged, self.model, self.comparison, tables)
                with step("pictures (waited for)"):
                    for name, data in pictures().items():
                        outputs.write_file(staged, name, data)
                if self.settings.html:
                    from .viewer import page_html

                    with step("page"):
                        page = page_html(self.model, column=self.comparison,
                                         lines_omitted=self.lines_omitted).encode("utf-8")
                        outputs.write_file(staged, "model.html", page)
                written = list(staged.names)
                with step("move in"):
                    outputs.publish(staged, stale, self.record(out, written))
        finally:
            stop_drawing()
        self.written = [*written, RUN_RECORD]
        self.out = out
        return list(self.written)

    def record(self, out: Path, files: list[str]) -> dict:
        """run.json: the command, versions, the input, every setting, what
        the run decided and the files written."""
        import platform

        import matplotlib
        import numpy
        import pandas

        import _libwexa

        command = list(self.command) if self.command is not None else None
        window = self.model.accumulation.window
        return {
            "format": RECORD_FORMAT,
            "command": command,
            "command_line": shlex.join(command) if command is not None else None,
            "time_utc": datetime.now(timezone.utc).isoformat(timespec="seconds"),
            "versions": {
                "wexa": __version__,
                "_libwexa": _module_version(),
                "_libwexa_file": str(Path(_libwexa.__file__).resolve()),
                "python": platform.python_version(),
                "numpy": numpy.__version__,
                "pandas": pandas.__version__,
                "matplotlib": matplotlib.__version__,
            },
            "input": self.source,
            "settings": {**self.settings.record(), "out": str(out.absolute())},
            "window_used": window if isinstance(window, str) else int(window),
            "ccd": _ccd_record(self.windows, self.ccd_note),
            "design": _design_record(self.comparison),
            "warnings": self.warnings + self.unconnected,
            "files": files,
        }

    def __repr__(self) -> str:
        from ._describe import run_summary

        return run_summary(self)

    def _repr_html_(self) -> str:
        from ._describe import run_html

        return run_html(self)

    def summary(self) -> str:
        """The text that the command prints: the data, the model, the tests
        and (after `write`) where the results are."""
        from ._summary import summary_lines

        return "\n".join(summary_lines(self)) + "\n"


def _stepper(timings: dict):
    """A context manager that adds the seconds of each named step to `timings`."""
    @contextlib.contextmanager
    def step(name: str):
        start = time.perf_counter()
        try:
            yield
        finally:
            timings[name] = timings.get(name, 0.0) + time.perf_counter() - start
    return step


def run(settings: RunSettings, data, *, out=None, source: Optional[dict] = None,
        command: Optional[Sequence[str]] = None) -> RunResult:
    """The whole analysis of `data` (a pandas DataFrame, or the path of a CSV,
    Excel or Parquet file) as `settings` say. Problems with the input are a
    WexaError; what the accumulation, fit and tests warn about is raised as
    WexaWarning once the run is complete (and kept in the result).

    With `out`, the outputs are also written there, as `RunResult.write`
    writes them, with the pictures drawn while the tests run (the command
    does this): a folder that cannot take them fails before any work."""
    settings = settings.checked()
    if out is not None:
        from .outputs import previous_outputs

        out = Path(out)
        previous_outputs(out)
    timings: dict = {}
    step = _stepper(timings)
    accumulation, table = None, None
    if isinstance(data, (str, Path)):
        path = Path(data)
        with step("read"):
            accumulation = _scaled_accumulation(path, settings)
            if accumulation is None:
                table = _read_table(path, settings)
        if accumulation is not None:  # read in chunks or with Dask: accumulated as it was read
            timings["read + accumulate"] = timings.pop("read")
        if source is None:
            source = {"path": str(path.resolve()), "sha256": _sha256(path), **_file_format(path, settings)}
    else:
        if any(getattr(settings, name) is not None for name in ("chunk_lines", "workers", "scheduler")):
            raise WexaError("--chunk-lines, --workers and --scheduler read a file: give its path, not a table")
        table = data
        if source is None:
            source = {"path": None, "sha256": None, "note": "a table given in Python; no input file was read"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", WexaWarning)
        result = _analyse(settings, table, accumulation, source, command, timings, out)
    cautions = list(dict.fromkeys(one_line(w.message) for w in caught
                                  if issubclass(w.category, WexaWarning)))
    result.warnings = cautions
    for caution in cautions:
        warnings.warn(caution, WexaWarning, stacklevel=2)
    return result


def _analyse(settings: RunSettings, table, accumulation, source: dict, command, timings: dict,
             out: Optional[Path]) -> RunResult:
    from . import GeneralizedRotation, MeansRotation, accumulate, ccd, fit

    step = _stepper(timings)
    if accumulation is not None and settings.segments is not None:
        raise WexaError("--segments needs the whole table in memory: it cannot be used when reading in chunks, "
                        "from Parquet or with Dask")
    ccd_note = _ccd_not_run(settings, accumulation)
    windows = None
    lines_omitted = 0
    if accumulation is not None:
        acc = accumulation
    else:
        if not ccd_note:
            with step("ccd"):
                windows = ccd(table, conversation=settings.conversation, codes=settings.codes,
                              max_window=settings.max_window, min_overlap=FIXED_SETTINGS["ccd_min_overlap"],
                              null_permutations=settings.null_permutations, seed=settings.seed,
                              alpha=FIXED_SETTINGS["ccd_alpha"], order_by=settings.order_by)
        window = windows.window_size if settings.window == "auto" else settings.window
        with step("accumulate"):
            acc, lines_omitted = _accumulate_for_page(settings, table, window, accumulate)
    for column, a, b in settings.groups:
        _check_rest(acc.units, column, b)
    rotation, described = _rotation(settings, MeansRotation, GeneralizedRotation)
    cluster = False if settings.cluster == "none" else settings.cluster
    clusters = _clusters(acc, _compared_column(settings), cluster, settings.where)
    # The group tests' Mann-Whitney needs scipy.stats, whose import takes a
    # second: made while the model is fitted, mostly in the core without the
    # interpreter lock.
    imported = _import_beside("scipy.stats") if settings.groups else _nothing
    try:
        with step("fit"):
            model = fit(acc, rotation, dims=settings.dims, unit_circle=settings.unit_circle,
                        conf_level=FIXED_SETTINGS["conf_level"], where=settings.where,
                        cluster=clusters.level if clusters is not None and clusters.clustered else None)
    finally:
        imported()
    comparison = _comparison(model, settings, cluster, clusters)
    if settings.compare is not None:
        described = f"SVD; units coloured by the {len(comparison.levels)} values of {settings.compare}"
    # Drawn beside the tests and tables that follow, where that is safe.
    drawing = _beside(lambda: _pictures(settings, model, comparison)) if out is not None else None
    try:
        with step("tests"):
            tests = _group_tests(model, comparison, settings)
        result = _result(settings, model, comparison, windows, ccd_note, described, tests, cluster, acc, source,
                         command)
    except BaseException:
        if drawing is not None:
            drawing[1]()
        raise
    result.timings = timings
    result.lines_omitted = lines_omitted
    if out is not None:
        result._write(out, drawing)
    return result


def _result(settings, model, comparison, windows, ccd_note, described, tests, cluster, acc, source,
            command) -> RunResult:
    summary = None
    if settings.compare is not None:
        from .groups import group_summary

        summary = group_summary(model, settings.compare, conf_level=FIXED_SETTINGS["conf_level"],
                                cluster=cluster).astype({"group": str})
    paths = None
    if settings.segments is not None:
        from ._trajectories import trajectories

        paths = trajectories(model)
    return RunResult(settings=settings, model=model, comparison=comparison, windows=windows, ccd_note=ccd_note,
                     described=described, separations=tests[0], separation=tests[1], association=tests[2],
                     group_differences=tests[3], group_summary=summary, trajectories=paths, warnings=[],
                     unconnected=_unconnected(acc), units_read=acc.n_units, source=source,
                     command=list(command) if command is not None else None)


def _accumulate_for_page(settings: RunSettings, table, window, accumulate):
    """The accumulation, with the lines behind the connections that the page
    (--html) can show, and the units and connections whose lines it could
    not show even one of each (0 where it can). A page keeps about 2 MB of
    lines: for a large study none fit, and keeping them (several per unit
    and connection, gigabytes at 10^6 lines and 20 codes) would cost more
    than the rest of the run. So a table that might hold more units and
    connections than the page has room for is accumulated first without
    them, and again with them only where they fit."""
    import numpy

    from .viewer import lines_fit

    def accumulated(keep_lines: int):
        return accumulate(table, units=settings.units, conversation=settings.conversation,
                          codes=settings.codes, window=window, ordered=settings.ordered,
                          binary=settings.binary, keep_lines=keep_lines,
                          text=settings.text if keep_lines else None, order_by=settings.order_by,
                          segments=settings.segments, segment_order=settings.segment_order,
                          progress=True if settings.progress else None)

    if not settings.html:
        return accumulated(0), 0
    # No more units and connections than lines times connections have lines.
    k = len(settings.codes)
    connections = k * k if settings.ordered else k * (k - 1) // 2
    if lines_fit(len(table) * connections, settings.binary):
        return accumulated(HTML_KEEP_LINES), 0
    acc = accumulated(0)
    # Every unit and connection of nonzero weight has a line behind it; the
    # page holds the units fitted.
    shown = acc if settings.where is None else acc.subset(settings.where)
    pairs = int(numpy.count_nonzero(shown.connection_weights.to_numpy()))
    if not lines_fit(pairs, settings.binary):
        return acc, pairs
    return accumulated(HTML_KEEP_LINES), 0


def _compared_column(settings: RunSettings) -> Optional[str]:
    if settings.groups:
        return settings.groups[0][0]
    return settings.compare if settings.compare is not None else settings.target


def _clusters(acc, column: Optional[str], cluster, where: Optional[str]):
    """The clusters of the compared column's groups among the units to be
    fitted, or None without a comparison."""
    from .design import column_clusters

    if column is None or column not in acc.units.columns:
        return None  # the fit reports a missing column in its own words
    return column_clusters(acc.subset(where) if where is not None else acc, column, cluster)


def _comparison(model, settings: RunSettings, cluster, clusters):
    """The run's one comparison: the groups of the means rotation, every
    value of a compared column, or a target's values (compared as a pair
    when a categorical target has two)."""
    import dataclasses as dc

    from .comparison import Comparison, resolve
    from .groups import group_values

    column = _compared_column(settings)
    if column is None:
        return None
    if settings.groups:
        requests = model.request if isinstance(model.request, tuple) else (model.request,)
        pairs = (model.groups, *((p.column, p.a, p.b) for p in requests[1:]))
        comparison = resolve(model, None, None, cluster=cluster)
        return dc.replace(comparison, pairs=tuple(pairs), clusters=clusters)
    if settings.compare is not None:
        values = group_values(model.units, column)
        pairs = ((column, *values),) if len(values) == 2 else ()
        return dc.replace(resolve(model, column, None, cluster=cluster), pairs=pairs, clusters=clusters)
    values = model.units[column]
    if values.nunique() == 2 and not _is_numeric(values):
        pair = tuple(sorted(values.unique(), key=str))
        return dc.replace(resolve(model, column, pair, cluster=cluster), clusters=clusters)
    return Comparison(column, cluster=cluster, clusters=clusters, drawn=False)


def _is_numeric(series) -> bool:
    import pandas as pd

    return pd.api.types.is_numeric_dtype(series) and not pd.api.types.is_bool_dtype(series)


def _rotation(settings: RunSettings, MeansRotation, GeneralizedRotation) -> tuple:
    """The rotation request and how the summary names it."""
    from .groups import REST

    pairs = settings.groups
    if pairs:
        requests = [MeansRotation(column, a, REST if b == REST_WORD else b) for column, a, b in pairs]
        described = "; ".join(
            f"MR{k + 1} " * (len(pairs) > 1) + f"means rotation between {column} = {a} and "
            + (f"every other {column}" if b == REST_WORD else f"{column} = {b}")
            for k, (column, a, b) in enumerate(pairs))
        return (requests[0] if len(requests) == 1 else requests), described
    if settings.target is not None:
        described = f"generalized means rotation on {settings.target}" + (
            f", covariates {', '.join(settings.covariates)}" if settings.covariates else "")
        return GeneralizedRotation(settings.target, covariates=tuple(settings.covariates)), described
    return "svd", "SVD"


def _ccd_not_run(settings: RunSettings, accumulation) -> Optional[str]:
    """Why the CCD analysis does not run, or None when it does: the shuffles
    cost a third of a large run, for a window that is not used when the
    window is given."""
    if accumulation is not None:
        return "skipped (the data was not held in memory at once)"
    if settings.window != "auto" and not settings.ccd:
        return f"not run (--window {settings.window} given; --ccd runs it)"
    return None


def _ccd_record(windows, note: Optional[str]) -> dict:
    if windows is None:
        return {"ran": False, "note": note}
    return {"ran": True, "suggested_window": windows.window_size,
            "lags_in_window": windows.lags.loc[windows.lags["in_window"], "lag"].tolist(),
            "remark": windows.remark}


def _design_record(comparison) -> Optional[dict]:
    if comparison is None or comparison.clusters is None:
        return None
    design = comparison.clusters
    return {"column": comparison.column, "cluster": design.describe(), "key": list(design.key), "how": design.how,
            "clusters": len(set(design.ids.tolist()))}


def _group_tests(model, comparison, settings: RunSettings) -> tuple:
    """The tests of the run: the separation of each compared pair (one table
    naming its pairs when there are several), the target association, and
    the differences among all groups of a compared column."""
    import pandas as pd

    from ._separation import group_differences, separation, target_association

    separations = []
    tests = dict(permutations=settings.permutations, seed=settings.seed,
                 cluster=comparison.cluster if comparison is not None else None)
    pairs = comparison.pairs if comparison is not None else ()
    for pair in pairs:
        separations.append((pair, separation(model, *pair, **tests)))
    compared = separations[0][1] if separations else None
    if len(separations) > 1:
        # One table for every pair, each row naming its pair.
        compared = pd.concat([frame.assign(column=pair[0], a=str(pair[1]), b=str(pair[2]))
                              [["column", "a", "b", *frame.columns]] for pair, frame in separations],
                             ignore_index=True)
    association = target_association(model, **tests) if settings.target is not None else None
    differences = group_differences(model, settings.compare, **tests) if settings.compare is not None else None
    return separations, compared, association, differences


def _pictures(settings: RunSettings, model, comparison) -> dict:
    """The run's pictures, by file name."""
    from .plotting import plot_network

    with warnings.catch_warnings():
        # The tests report the design's warnings once.
        warnings.simplefilter("ignore")
        files = {f"network.{settings.picture_format}": _picture(plot_network(model, column=comparison),
                                                                 settings.picture_format)}
        if settings.segments is not None:
            from ._trajectories import plot_trajectories

            files[f"trajectories.{settings.picture_format}"] = _picture(
                plot_trajectories(model, comparison), settings.picture_format)
    return files


def _picture(figure, picture_format: str) -> bytes:
    """The figure as a file's bytes. PNG is written with zlib's fastest
    level: the same pixels, some 10% more bytes, and the save takes little
    more than half the time (its default level spends more on compressing
    than on drawing)."""
    from .pictures import save_figure

    picture = io.BytesIO()
    extra = {"pil_kwargs": {"compress_level": 1}} if picture_format == "png" else {}
    save_figure(figure, picture, picture_format=picture_format, dpi=FIXED_SETTINGS["plot_dpi"], **extra)
    return picture.getvalue()


def _check_rest(units, column: str, b: str) -> None:
    from ._table import matches

    if b == REST_WORD and column in units.columns and matches(units[column], REST_WORD).any():
        raise WexaError(f"--groups {column} ... {REST_WORD}: column {column!r} has a value '{REST_WORD}', so "
                        f"'{REST_WORD}' cannot mean all other units; rename that value")


def _unconnected(acc) -> list[str]:
    empty = int((acc.connection_weights.to_numpy() == 0).all(axis=1).sum())
    if not empty:
        return []
    return [f"{empty} of {acc.n_units} units have no connection at all (an all-zero profile): "
            f"check their codes and the window"]


def _module_version() -> Optional[str]:
    """The version of the installed distribution, if the `_libwexa` in use is
    the one it installed; None for a module from a build folder, whose
    version no metadata states (run.json then gives its path only)."""
    from importlib import metadata

    import _libwexa

    try:
        dist = metadata.distribution("libwexa")
    except metadata.PackageNotFoundError:
        return None
    loaded = Path(_libwexa.__file__).resolve()
    for entry in dist.files or []:
        if entry.name.startswith("_libwexa") and Path(str(dist.locate_file(entry))).resolve() == loaded:
            return dist.version
    return None


# ---------------------------------------------------------------------------
# Reading the input: whole, in chunks or with Dask.

def _read_table(path: Path, settings: RunSettings):
    from .formats import read_table

    return read_table(path, sheet=settings.sheet, sep=settings.sep, encoding=settings.encoding)


def _file_format(path: Path, settings: RunSettings) -> dict:
    """How the input file was read, for run.json (the CSV delimiter as
    detected)."""
    from .formats import csv_options, file_format

    kind = file_format(path)
    if kind != "csv":
        return {"format": kind, **({"sheet": settings.sheet} if kind == "xlsx" else {})}
    return csv_options(path, settings.sep, settings.encoding).describe()


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    try:
        with path.open("rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
    except OSError as error:
        raise WexaError(f"cannot read {path}: {error.strerror or error}") from None
    return digest.hexdigest()


def _scaled_accumulation(path: Path, settings: RunSettings):
    """The Accumulation of the chunked or Dask path, or None for a table
    read whole."""
    from .formats import check_options
    from .chunked import DEFAULT_CHUNK_LINES, PARQUET_SUFFIXES, accumulate_file

    dask = settings.workers is not None or settings.scheduler is not None
    scaled = dask or settings.chunk_lines is not None
    parquet = path.suffix.lower() in PARQUET_SUFFIXES
    if check_options(path, settings.sheet, settings.sep, settings.encoding) == "xlsx" and scaled:
        raise WexaError("an Excel workbook is read whole: --chunk-lines, --workers and --scheduler read CSV or "
                        "Parquet files")
    if settings.window == "auto" and (scaled or parquet):
        raise WexaError("--window auto needs the whole table in memory for the CCD analysis: give --window N "
                        "when reading in chunks, from Parquet or with Dask")
    if settings.ccd and (scaled or parquet):
        raise WexaError("--ccd needs the whole table in memory: it cannot be used when reading in chunks, "
                        "from Parquet or with Dask")
    if dask and settings.order_by:
        raise WexaError("--order-by needs each conversation's lines at once: use it without --workers and "
                        "--scheduler (--chunk-lines sorts each conversation as it is read)")
    kwargs = dict(units=settings.units, conversation=settings.conversation, codes=settings.codes,
                  window=settings.window, ordered=settings.ordered, binary=settings.binary,
                  progress=True if settings.progress else None)
    if dask:
        return _dask_accumulation(path, settings, kwargs)
    if settings.chunk_lines is not None or parquet:
        chunk_lines = DEFAULT_CHUNK_LINES if settings.chunk_lines is None else settings.chunk_lines
        return accumulate_file(path, chunk_lines=chunk_lines, order_by=settings.order_by, sep=settings.sep,
                               encoding=settings.encoding, **kwargs)
    return None


def _dask_accumulation(path: Path, settings: RunSettings, kwargs: dict):
    try:
        import dask.dataframe as dd
        from distributed import Client, LocalCluster
    except ImportError:
        raise WexaError("--workers and --scheduler need Dask: pip install 'dask[dataframe,distributed]'") from None
    from . import accumulate
    from .chunked import PARQUET_SUFFIXES

    if not path.is_file():
        raise WexaError(f"cannot read {path}: no such file")
    csv = None
    if path.suffix.lower() not in PARQUET_SUFFIXES:
        from .formats import csv_options

        csv = csv_options(path, settings.sep, settings.encoding)
    if settings.workers is not None:
        cluster = LocalCluster(n_workers=settings.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    else:
        cluster = None
        try:
            client = Client(settings.scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise WexaError(f"cannot reach the Dask scheduler at {settings.scheduler}: {error}") from None
    try:
        with client:
            if path.suffix.lower() in PARQUET_SUFFIXES:
                # A partition per row group: the workers share the file.
                frame = dd.read_parquet(str(path), split_row_groups=True)
            else:
                frame = dd.read_csv(str(path), blocksize="64MB", sep=csv.sep, encoding=csv.encoding)
            return accumulate(frame, **kwargs)
    finally:
        if cluster is not None:
            cluster.close()


# ---------------------------------------------------------------------------
# Drawing beside the rest of the run.

def _nothing() -> None:
    return None


def _import_beside(name: str):
    """Starts importing module `name` in a thread; returns the function that
    waits for it. A failed import is left to whoever imports it next, who
    then sees the error."""
    import importlib
    import threading

    def load() -> None:
        with contextlib.suppress(Exception):
            importlib.import_module(name)

    thread = threading.Thread(target=load, name="wexa-import", daemon=True)
    thread.start()
    return thread.join


def _beside(work):
    """Starts `work` (a function without arguments) beside the caller and
    returns (result, stop): result() waits for its value or raises its
    exception; stop() ends it if result() was never called.

    On Linux, with no other Python thread running, the work runs in a forked
    process, on another core: drawing takes a third of a small run's time,
    and the tables written meanwhile need none of its output. The child
    shares the parent's memory copy-on-write and sends back only its result.
    Elsewhere (or when the child dies without a word) the work runs in this
    process when result() is called, as it would without this helper.
    Another thread could hold a lock at the fork that the child would then
    wait on forever, hence that condition; BLAS thread pools handle forks
    themselves.

    The child never outlives this process: the kernel kills it when its
    parent dies, however that happens (a parent killed outright runs no
    code of its own); and it closes the pipe's reading end, so that a write
    to a parent that is gone fails instead of waiting for a reader it holds
    itself. Every way out of result() and stop() ends it too."""
    import os
    import threading

    in_process = (work, lambda: None)
    if not (sys.platform.startswith("linux") and hasattr(os, "fork") and threading.active_count() == 1):
        return in_process
    import multiprocessing

    context = multiprocessing.get_context("fork")
    receive, send = context.Pipe(duplex=False)
    parent = os.getpid()

    def child() -> None:
        receive.close()
        _die_with(parent)
        try:
            answer = ("value", work())
        except BaseException as error:  # handed to the parent, which raises it
            answer = ("error", error)
        try:
            send.send(answer)
        except Exception as error:  # an exception that does not pickle
            send.send(("error", RuntimeError(f"{type(answer[1]).__name__}: {answer[1]} ({error})")))

    # Whatever is still buffered would otherwise be written once more by
    # the child as it exits.
    sys.stdout.flush()
    sys.stderr.flush()
    process = context.Process(target=child, daemon=True)
    try:
        process.start()
    except OSError:  # no process to be had (memory, process limits): draw here
        send.close()
        receive.close()
        return in_process
    send.close()

    def stop() -> None:
        if process.exitcode is None:
            process.kill()
            process.join()
        if not receive.closed:
            receive.close()

    def result():
        try:
            kind, value = receive.recv()
        except EOFError:
            kind, value = "lost", None
        finally:
            # Its answer is read (or never comes): all that is left is its exit.
            stop()
        if kind == "value":
            return value
        if kind == "error":
            raise value
        return work()

    return result, stop


def _die_with(parent: int) -> None:
    """Asks the kernel to kill this process when its parent dies (Linux's
    PR_SET_PDEATHSIG), and exits at once if that has already happened."""
    import ctypes
    import os
    import signal

    pr_set_pdeathsig = 1
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(pr_set_pdeathsig, int(signal.SIGKILL), 0, 0, 0)
    except (OSError, AttributeError):  # no prctl: the closed pipe end still ends a child
        pass
    if os.getppid() != parent:
        os._exit(1)

