"""The `wexa` command: the whole analysis from a file of coded lines (CSV, Excel or Parquet).

    wexa demo [--out DIR] [--format png|svg|pdf] [--tables csv|parquet] [--seed N] [--permutations N]
              [--ccd-permutations N]
    wexa fit DATA --units COL... --conversation COL... --codes COL... --window N|auto|conversation
             [--order-by COL...] [--sep C] [--encoding NAME] [--sheet NAME]
             [--groups COLUMN [A B|A rest] ... | --target COLUMN] [--where QUERY] [--segments COL [VALUE...]]
             [--format png|svg|pdf] [--tables csv|parquet] [--html [--text COL]]
             [--chunk-lines N | --workers N | --scheduler ADDRESS] [--progress] --out DIR
    wexa --version

Every problem with the input ends in one line on standard error and exit
status 1 (2 for a malformed command line), never in a traceback, and leaves
the output folder as it was: every file is written into a temporary folder
beside it and moved in only once all are complete (wexa.outputs; the tables
themselves: wexa.table_files). Each run leaves `run.json` in the output
folder: the command line, versions, the input file's SHA-256, every setting
and the files written. A rerun into the same folder replaces the files that
the previous run.json lists, and nothing else.
"""
from __future__ import annotations

import argparse
import contextlib
import dataclasses
import hashlib
import io
import shlex
import signal
import sys
import threading
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Optional, Sequence, TextIO

from . import __version__
from .errors import WexaError
from .outputs import RECORD_FORMAT, RUN_RECORD, TABLE_FORMATS, table_format  # noqa: F401

PROG = "wexa"
DEMO_DIR = "wexa-demo"
# Lines kept per unit and connection for the interactive page: enough to
# read what lies behind a connection, few enough to keep the page small.
HTML_KEEP_LINES = 5
PICTURE_FORMATS = ("png", "svg", "pdf")
# --groups COLUMN A rest: group A against every other unit with a value.
REST_WORD = "rest"
DEFAULT_SEED = 0
DEFAULT_PERMUTATIONS = 999
DEFAULT_CCD_PERMUTATIONS = 99
# Settings that the command does not offer, recorded in run.json all the same.
FIXED_SETTINGS = {"ccd_min_overlap": 10, "ccd_alpha": 0.05, "conf_level": 0.95, "plot_dpi": 150}


class _Parser(argparse.ArgumentParser):
    """argparse, but a usage error is one line that points to --help."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


@dataclass
class Analysis:
    """What one run of the command analyses and how."""

    units: list[str]
    conversation: list[str]
    codes: list[str]
    window: Optional[int | str]  # None: the window that the CCD analysis suggests; or "conversation"
    ccd: bool = False  # run the CCD analysis also when the window is given
    groups: Optional[tuple[str, str, str]] = None  # the (first) pair of a means rotation
    more_groups: list = field(default_factory=list)  # further pairs: one means axis each
    compare: Optional[str] = None  # --groups COLUMN alone: every value of the column, SVD axes
    where: Optional[str] = None  # pandas query on the unit table: the units that enter the fit
    segments: Optional[str] = None  # column that splits every unit's lines into segments
    segment_order: Optional[list[str]] = None  # the segments' values in path order
    target: Optional[str] = None
    covariates: list[str] = field(default_factory=list)
    # The level at which the compared labels were assigned: None finds it
    # from the data, "none" relabels single units, else a unit column.
    cluster: Optional[str] = None
    ordered: bool = False
    binary: bool = True
    dims: int = 2
    unit_circle: Optional[str] = None
    max_lag: int = 20
    permutations: int = DEFAULT_PERMUTATIONS  # relabellings of the permutation tests
    seed: int = DEFAULT_SEED  # of every random step
    ccd_permutations: int = DEFAULT_CCD_PERMUTATIONS
    html: bool = False  # also write the interactive page, model.html
    text: Optional[str] = None  # text column shown with the lines behind a connection
    picture_format: str = "png"
    order_by: Optional[list[str]] = None  # columns giving the time order within conversations
    sep: Optional[str] = None  # CSV delimiter; None: detected
    encoding: Optional[str] = None  # CSV text encoding; None: UTF-8
    sheet: Optional[str] = None  # sheet of an Excel workbook


def _window_argument(text: str) -> Optional[int | str]:
    if text == "auto":
        return None
    if text == "conversation":
        return text
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number of lines >= 1 or 'auto', got {text!r} "
                                         f"('conversation': every earlier line of the conversation)")
    return value


def _whole_argument(low: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if value < low:
            raise argparse.ArgumentTypeError(f"expected a whole number >= {low}, got {text!r}")
        return value
    parse.__name__ = "whole number"
    return parse


def _add_random_options(command: argparse.ArgumentParser) -> None:
    command.add_argument("--seed", type=_whole_argument(0), default=DEFAULT_SEED, metavar="N",
                         help=f"seed of every random step (default: {DEFAULT_SEED})")
    command.add_argument("--permutations", type=_whole_argument(1), default=DEFAULT_PERMUTATIONS,
                         metavar="N", help=f"permutations of the group separation test "
                                           f"(default: {DEFAULT_PERMUTATIONS})")
    # Fewer shuffles than 1/alpha - 1 could never let a lag beat the null.
    fewest = round(1 / FIXED_SETTINGS["ccd_alpha"]) - 1
    command.add_argument("--ccd-permutations", type=_whole_argument(fewest), default=DEFAULT_CCD_PERMUTATIONS,
                         metavar="N", help=f"shuffles of the CCD null reference, at least {fewest} "
                                           f"(default: {DEFAULT_CCD_PERMUTATIONS})")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Network models of coded, time-ordered data.")
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    demo = commands.add_parser("demo", help="run the whole analysis on the bundled example data",
                               description="Run the whole analysis on the bundled example (team meetings "
                                           "in two conditions) and write the results and a plot.")
    demo.add_argument("--out", default=DEMO_DIR, metavar="DIR",
                      help=f"output folder (default: {DEMO_DIR})")
    _add_format(demo)
    _add_tables(demo)
    _add_random_options(demo)

    run = commands.add_parser("fit", help="analyse a file of coded lines (CSV, Excel or Parquet)",
                              description="Accumulate, rotate, fit and plot a file with one row per coded "
                                          "line (rows of a conversation in time order, or --order-by).")
    run.add_argument("data", metavar="DATA", help="the coded lines, with a header row: CSV, or by extension "
                                                  ".xlsx (Excel) or .parquet/.pq")
    run.add_argument("--units", nargs="+", required=True, metavar="COL",
                     help="columns that identify a unit of analysis")
    run.add_argument("--conversation", nargs="+", required=True, metavar="COL",
                     help="columns that identify a conversation")
    run.add_argument("--codes", nargs="+", required=True, metavar="COL",
                     help="code columns: whole numbers >= 0 (weights >= 0 with --counts)")
    run.add_argument("--window", type=_window_argument, required=True, metavar="N|auto|conversation",
                     help="stanza window in lines, the focal line included; 'auto': the window "
                          "that the CCD analysis suggests, tested against shuffled lines; 'conversation': "
                          "every earlier line of the conversation")
    _add_input_options(run)
    rotation = run.add_mutually_exclusive_group()
    rotation.add_argument("--groups", nargs="+", action="append", metavar=("COLUMN", "A B"),
                          help="COLUMN A B: means rotation between the units with COLUMN = A and COLUMN = B "
                               "(B = 'rest': all other units); repeated, one means axis per pair (MR1, "
                               "MR2, ...); COLUMN alone: compare all values of the column on SVD axes")
    rotation.add_argument("--target", metavar="COLUMN",
                          help="generalized means rotation on this unit column")
    run.add_argument("--covariates", nargs="+", default=[], metavar="COL",
                     help="covariates of the generalized rotation (with --target)")
    run.add_argument("--cluster", metavar="COL|none",
                     help="the unit column at which the compared groups were assigned (a team, a class): tests "
                          "relabel and intervals resample whole clusters; default: found from the data (the "
                          "coarsest unit-key column or conversation within which the groups are constant); "
                          "'none': relabel single units")
    run.add_argument("--where", metavar="QUERY",
                     help="fit only the units that this pandas query on the unit table selects, e.g. "
                          "\"condition == 'protocol'\"; lines of other units still count in the windows")
    run.add_argument("--segments", nargs="+", metavar=("COL", "VALUE"),
                     help="also accumulate per unit and segment of COL (a week, a phase) and project every "
                          "unit-segment into the space fitted on whole units: trajectories.csv and a plot; "
                          "VALUEs give the segments' order (default: sorted values)")
    run.add_argument("--ordered", action="store_true",
                     help="directed connections (earlier lines -> focal line)")
    run.add_argument("--counts", action="store_true",
                     help="count co-occurrences (and allow weighted codes) instead of recording 0/1 per line")
    run.add_argument("--dims", type=int, default=2, metavar="N",
                     help="dimensions with nodes and goodness of fit (default: 2)")
    run.add_argument("--unit-circle", choices=("equal", "radial"),
                     help="move the nodes onto a circle for display")
    run.add_argument("--max-lag", type=int, default=20, metavar="N",
                     help="largest lag of the CCD window analysis (default: 20)")
    run.add_argument("--ccd", action="store_true",
                     help="run the CCD window analysis (ccd.csv) also when --window N or conversation is given; "
                          "--window auto always runs it")
    run.add_argument("--html", action="store_true",
                     help="also write model.html, an interactive page of the model")
    run.add_argument("--text", metavar="COL",
                     help="text column listed with the lines behind a connection (with --html)")
    _add_random_options(run)
    run.add_argument("--out", required=True, metavar="DIR", help="output folder")
    _add_format(run)
    _add_tables(run)
    _add_scale_options(run)
    return parser


def _add_input_options(run: argparse.ArgumentParser) -> None:
    run.add_argument("--order-by", nargs="+", metavar="COL",
                     help="sort the lines of each conversation stably by these columns (time, turn) before "
                          "the windows are formed; text that holds clock times or dates is sorted as times; "
                          "without it the file order is the time order")
    run.add_argument("--sep", metavar="C",
                     help="CSV delimiter, one character or 'tab' (default: comma, semicolon or tab, "
                          "whichever the header line has most)")
    run.add_argument("--encoding", metavar="NAME", help="text encoding of a CSV file (default: utf-8)")
    run.add_argument("--sheet", metavar="NAME", help="the sheet of an Excel workbook with several sheets")


def _add_format(parser: argparse.ArgumentParser) -> None:
    # Checked by picture_format(), not by argparse choices: a bad value is bad
    # input (status 1), not a malformed command line.
    parser.add_argument("--format", default="png", metavar="FORMAT", dest="picture_format",
                        help=f"file format of the pictures: {', '.join(PICTURE_FORMATS)} (default: png)")


def _add_tables(parser: argparse.ArgumentParser) -> None:
    # Checked by table_format(), as --format is.
    parser.add_argument("--tables", default="csv", metavar="FORMAT",
                        help=f"file format of the tables: {', '.join(TABLE_FORMATS)} (default: csv; parquet "
                             f"for large studies, read back with pandas, pyarrow or Dask)")


def picture_format(value: str) -> str:
    """The picture format in lower case; unknown formats are a WexaError."""
    name = str(value).lower().lstrip(".")
    if name not in PICTURE_FORMATS:
        raise WexaError(f"unknown picture format {value!r}: use {', '.join(PICTURE_FORMATS)}")
    return name


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the `wexa` command; returns the exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    args = build_parser().parse_args(arguments)
    command = [PROG, *arguments]
    with _terminate_as_exception():
        return _run(args, command)


def _run(args: argparse.Namespace, command: list[str]) -> int:
    try:
        # Imported here, not at the top: the parser answers --help without
        # loading the plotting stack.
        import matplotlib
        from tqdm import tqdm

        matplotlib.use("Agg")
        # No watchdog thread for the progress bars: with only this thread
        # running, the pictures can be drawn in a forked process (_beside).
        tqdm.monitor_interval = 0
        if args.command == "demo":
            return _demo(args, command, sys.stdout)
        return _fit(args, command, sys.stdout)
    except WexaError as error:
        return _fail(str(error))
    except KeyboardInterrupt:
        return _fail("interrupted", status=130)
    except _Terminated:
        return _fail("terminated", status=143)
    except Exception as error:  # the promise is: never a traceback
        return _fail(f"unexpected failure ({type(error).__name__}): {error}")


class _Terminated(BaseException):
    """SIGTERM, raised where the command is, so that it cleans up as after
    Ctrl-C: the temporary folder and the drawing process go."""


@contextlib.contextmanager
def _terminate_as_exception():
    def terminate(signum, frame):
        raise _Terminated()

    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, terminate)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _fail(message: str, status: int = 1) -> int:
    one_line = " ".join(message.split())
    print(f"{PROG}: error: {one_line}", file=sys.stderr)
    return status


def _demo(args: argparse.Namespace, command: list[str], stream: TextIO) -> int:
    from .example_data import EXAMPLE, load_example

    setup = Analysis(units=list(EXAMPLE.units), conversation=list(EXAMPLE.conversation),
                    codes=list(EXAMPLE.codes), window=None,
                    groups=(EXAMPLE.group_column, *EXAMPLE.groups), permutations=args.permutations,
                    seed=args.seed, ccd_permutations=args.ccd_permutations, html=True,
                    picture_format=picture_format(args.picture_format))
    print(f"{PROG} demo: bundled example, team meetings in two {EXAMPLE.group_column}s; "
          f"window from the CCD window analysis, tested against shuffled lines", file=stream)
    source = {"path": None, "sha256": None,
              "note": "the bundled example data (wexa.load_example()); no input file was read"}
    run_analysis(load_example(), setup, Path(args.out), stream, source=source, command=command,
                 tables=table_format(args.tables))
    return 0


def _fit(args: argparse.Namespace, command: list[str], stream: TextIO) -> int:
    if args.covariates and not args.target:
        raise WexaError("--covariates needs --target")
    if args.text and not args.html:
        raise WexaError("--text needs --html: the text is shown in the interactive page")
    path = Path(args.data)
    pairs, compare = group_requests(args.groups)
    setup = Analysis(units=args.units, conversation=args.conversation, codes=args.codes,
                    window=args.window, ccd=args.ccd, groups=pairs[0] if pairs else None, more_groups=pairs[1:],
                    compare=compare, where=args.where, segments=args.segments[0] if args.segments else None,
                    segment_order=args.segments[1:] or None if args.segments else None, target=args.target,
                    covariates=args.covariates, cluster=args.cluster, ordered=args.ordered,
                    binary=not args.counts, dims=args.dims, unit_circle=args.unit_circle,
                    max_lag=args.max_lag, permutations=args.permutations, seed=args.seed,
                    ccd_permutations=args.ccd_permutations, html=args.html, text=args.text,
                    picture_format=picture_format(args.picture_format), order_by=args.order_by,
                    sep=args.sep, encoding=args.encoding, sheet=args.sheet)
    tables = table_format(args.tables)
    scaled = _scaled_accumulation(args, setup)
    if scaled is None:
        table = read_table(path, sheet=setup.sheet, sep=setup.sep, encoding=setup.encoding)
    source = {"path": str(path.resolve()), "sha256": _sha256(path), **_file_format(path, setup)}
    if scaled is not None:
        run_analysis(None, setup, Path(args.out), stream, source=source, command=command, accumulation=scaled,
                     tables=tables)
    else:
        run_analysis(table, setup, Path(args.out), stream, source=source, command=command, tables=tables)
    return 0


def group_requests(given: Optional[list]) -> tuple[list, Optional[str]]:
    """The group pairs of the --groups options, or the one column that
    --groups COLUMN compares on SVD axes."""
    if not given:
        return [], None
    for values in given:
        if len(values) not in (1, 3):
            raise WexaError(f"--groups takes COLUMN A B (or COLUMN A rest), or COLUMN alone, got "
                            f"{' '.join(values)!r}")
    if any(len(values) == 1 for values in given):
        if len(given) > 1:
            raise WexaError("--groups COLUMN (all values of one column) cannot be combined with other --groups")
        return [], given[0][0]
    for column, a, b in given:
        if a == REST_WORD:
            raise WexaError(f"--groups {column} {a} {b}: the first group must be a value of {column}, "
                            f"'{REST_WORD}' only stands for the second")
    return [tuple(values) for values in given], None


def read_table(path: Path, *, sheet: Optional[str] = None, sep: Optional[str] = None,
               encoding: Optional[str] = None):
    from .formats import read_table as read

    return read(path, sheet=sheet, sep=sep, encoding=encoding)


def _file_format(path: Path, setup: Analysis) -> dict:
    """How the input file was read, for run.json (the CSV delimiter as
    detected)."""
    from .formats import csv_options, file_format

    kind = file_format(path)
    if kind != "csv":
        return {"format": kind, **({"sheet": setup.sheet} if kind == "xlsx" else {})}
    return csv_options(path, setup.sep, setup.encoding).describe()


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    try:
        with path.open("rb") as stream:
            for block in iter(lambda: stream.read(1 << 20), b""):
                digest.update(block)
    except OSError as error:
        raise WexaError(f"cannot read {path}: {error.strerror or error}") from None
    return digest.hexdigest()


def run_analysis(table, setup: Analysis, out: Path, stream: TextIO, *, source: Optional[dict] = None,
                 command: Optional[Sequence[str]] = None, accumulation=None, tables: str = "csv") -> None:
    """Run the CCD analysis, accumulate, fit and plot, writing the tables
    (as `tables`: csv or parquet), the plot and run.json into a temporary
    folder as they are made; only when all of that has succeeded, move them
    into `out` (made if needed), and print a summary. With an `accumulation`
    made elsewhere (a file read in chunks, a Dask cluster) there is no
    table: the CCD analysis, which needs every line at once, is skipped.
    With a given window it runs only when asked (`setup.ccd`)."""
    import warnings

    from . import GeneralizedRotation, MeansRotation, WexaWarning, accumulate, ccd, fit

    import pandas as pd

    from . import outputs, table_files
    from .groups import REST, group_summary, group_values

    stale = outputs.previous_outputs(out)
    if accumulation is not None and setup.segments is not None:
        raise WexaError("--segments needs the whole table in memory: it cannot be used when reading in chunks, "
                        "from Parquet or with Dask")
    ccd_note = _ccd_not_run(setup, accumulation)
    accumulating: list = []  # warnings of the accumulation, shown with those of the fit
    if accumulation is not None:
        windows, acc = None, accumulation
        window = acc.window
    else:
        windows = None if ccd_note else ccd(
            table, conversation=setup.conversation, codes=setup.codes, max_window=setup.max_lag,
            min_overlap=FIXED_SETTINGS["ccd_min_overlap"], null_permutations=setup.ccd_permutations,
            seed=setup.seed, alpha=FIXED_SETTINGS["ccd_alpha"], order_by=setup.order_by)
        window = windows.window_size if setup.window is None else setup.window
        with warnings.catch_warnings(record=True) as accumulating:
            warnings.simplefilter("always", WexaWarning)
            acc = accumulate(table, units=setup.units, conversation=setup.conversation, codes=setup.codes,
                             window=window, ordered=setup.ordered, binary=setup.binary,
                             keep_lines=HTML_KEEP_LINES if setup.html else 0, text=setup.text,
                             order_by=setup.order_by, segments=setup.segments,
                             segment_order=setup.segment_order)
    pairs = [setup.groups, *setup.more_groups] if setup.groups is not None else []
    for column, a, b in pairs:
        _check_rest(acc.units, column, b)
    if pairs:
        requests = [MeansRotation(column, a, REST if b == REST_WORD else b) for column, a, b in pairs]
        rotation = requests[0] if len(requests) == 1 else requests
        described = "; ".join(
            f"MR{k + 1} " * (len(pairs) > 1) + f"means rotation between {column} = {a} and "
            + (f"every other {column}" if b == REST_WORD else f"{column} = {b}")
            for k, (column, a, b) in enumerate(pairs))
    elif setup.compare is not None:
        rotation = "svd"
    elif setup.target is not None:
        rotation = GeneralizedRotation(setup.target, covariates=tuple(setup.covariates))
        described = f"generalized means rotation on {setup.target}" + (
            f", covariates {', '.join(setup.covariates)}" if setup.covariates else "")
    else:
        rotation, described = "svd", "SVD"
    compared_column = pairs[0][0] if pairs else setup.compare if setup.compare is not None else setup.target
    cluster = _cluster_setting(setup.cluster)
    design = _design(acc, compared_column, cluster, setup.where)
    caught: list = [*accumulating]
    with warnings.catch_warnings(record=True) as caught_fit:
        warnings.simplefilter("always", WexaWarning)
        model = fit(acc, rotation, dims=setup.dims, unit_circle=setup.unit_circle,
                    conf_level=FIXED_SETTINGS["conf_level"], units=setup.where,
                    cluster=design.level if design is not None and design.clustered else None)
    caught += caught_fit
    if setup.compare is not None:
        values = group_values(model.units, setup.compare)
        described = f"SVD; units coloured by the {len(values)} values of {setup.compare}"
    # Groups to compare: those of the means rotation, the two values of a
    # categorical target or of a compared column.
    groups = model.groups
    if setup.compare is not None and len(values) == 2:
        groups = (setup.compare, *values)
    if groups is None and setup.target is not None:
        values = model.units[setup.target]
        if values.nunique() == 2 and not _is_numeric(values):
            groups = (setup.target, *sorted(values.unique(), key=str))
    if setup.compare is not None:
        plot_column, plot_groups = setup.compare, None
    else:
        plot_column, plot_groups = (groups[0], list(groups[1:])) if groups is not None else (None, None)
    # The pictures are drawn beside the tests and tables that follow (in a
    # process of their own where that is safe: see _beside).
    pictures, stop_drawing = _beside(lambda: _pictures(model, plot_column, plot_groups, setup, cluster))
    try:
        tests = dict(permutations=setup.permutations, seed=setup.seed, cluster=cluster)
        with warnings.catch_warnings(record=True) as caught_tests:
            warnings.simplefilter("always", WexaWarning)
            separations, compared, association, differences = _group_tests(model, groups, setup, tests)
        caught += caught_tests
        # A pair's two groups are summarised in separation.csv; the values of a
        # compared column get a table of their own.
        summary = ([group_summary(model, setup.compare, conf_level=FIXED_SETTINGS["conf_level"], cluster=cluster)]
                   if setup.compare is not None else [])
        extra = {}
        if summary:
            extra["group_summary"] = pd.concat(summary, ignore_index=True).astype({"group": str})
        if differences is not None:
            extra["group_differences"] = differences
        if setup.segments is not None:
            from .trajectories import trajectories

            extra["trajectories"] = trajectories(model)
        cautions = list(dict.fromkeys(" ".join(str(warning.message).split()) for warning in caught))
        unconnected = _warnings(acc)
        record = {"ccd_record": _ccd_record(windows, ccd_note), "design": _design_record(design, compared_column)}
        with outputs.staged(out) as staged:
            _write_tables(staged, model, windows, compared, extra, tables)
            table_files.write_networks(staged, model, plot_column, plot_groups, tables)
            for name, data in pictures().items():
                outputs.write_file(staged, name, data)
            if setup.html:
                from .viewer import page_html

                outputs.write_file(staged, "model.html",
                                   page_html(model, column=plot_column, groups=plot_groups).encode("utf-8"))
            written = list(staged.names)
            outputs.publish(staged, stale, _run_record(setup, out, source, command, window, cautions + unconnected,
                                                       written, **record))
    finally:
        stop_drawing()
    # Only now: a run that fails later must leave a single line on stderr.
    for caution in cautions:
        print(f"{PROG}: warning: {caution}", file=sys.stderr)
    _summary(stream, model, described, windows, separations, out, [*written, RUN_RECORD], unconnected,
             association, selection=(setup.where, acc.n_units) if setup.where is not None else None,
             design=(design, compared_column), differences=differences, ccd_note=ccd_note)


def _ccd_not_run(setup: Analysis, accumulation) -> Optional[str]:
    """Why the CCD analysis does not run, or None when it does: the shuffles
    cost a third of a large run, for a window that is not used when the
    window is given."""
    if accumulation is not None:
        return "skipped (the data was not held in memory at once)"
    if setup.window is not None and not setup.ccd:
        return f"not run (--window {setup.window} given; --ccd runs it)"
    return None


def _ccd_record(windows, note: Optional[str]) -> dict:
    if windows is None:
        return {"ran": False, "note": note}
    return {"ran": True, "suggested_window": windows.window_size,
            "lags_in_window": windows.lags.loc[windows.lags["in_window"], "lag"].tolist(),
            "remark": windows.remark}


def _group_tests(model, groups, setup: Analysis, tests: dict) -> tuple:
    """The tests of the run: the separation of each compared pair (one table
    naming its pairs when there are several), the target association, and
    the differences among all groups of a compared column."""
    import pandas as pd

    from .separation import group_differences, separation, target_association

    compared = separation(model, *groups, **tests) if groups is not None else None
    separations = [(groups, compared)] if compared is not None else []
    if setup.more_groups:
        # One table for every pair, each row naming its pair.
        separations += [((pair.column, pair.a, pair.b), separation(model, pair.column, pair.a, pair.b, **tests))
                        for pair in model.request[1:]]
        compared = pd.concat([frame.assign(column=pair[0], a=str(pair[1]), b=str(pair[2]))
                              [["column", "a", "b", *frame.columns]] for pair, frame in separations],
                             ignore_index=True)
    association = target_association(model, **tests) if setup.target is not None else None
    differences = group_differences(model, setup.compare, **tests) if setup.compare is not None else None
    return separations, compared, association, differences


def _pictures(model, plot_column, plot_groups, setup: Analysis, cluster) -> dict:
    """The run's pictures, by file name."""
    import warnings

    from .plotting import plot_network

    with warnings.catch_warnings():
        # The tests beside the drawing report the design's warnings once.
        warnings.simplefilter("ignore")
        files = {f"network.{setup.picture_format}": _picture(
            plot_network(model, column=plot_column, groups=plot_groups, cluster=cluster), setup.picture_format)}
        if setup.segments is not None:
            from .trajectories import plot_trajectories

            files[f"trajectories.{setup.picture_format}"] = _picture(
                plot_trajectories(model, plot_column, plot_groups, cluster=cluster), setup.picture_format)
    return files


def _cluster_setting(value: Optional[str]):
    """--cluster as the library takes it: None finds the level, False is
    units, else the column."""
    if value is None:
        return None
    return False if value == "none" else value


def _design(acc, column: Optional[str], cluster, where: Optional[str]):
    """The clusters of the compared column's groups among the fitted units,
    or None without a comparison."""
    if column is None:
        return None
    from .design import column_clusters

    if column not in acc.units.columns:
        return None  # the fit reports the missing column in its own words
    units = acc.subset(where) if where is not None else acc
    return column_clusters(units, column, cluster)


def _design_record(design, column: Optional[str]) -> Optional[dict]:
    if design is None:
        return None
    return {"column": column, "cluster": design.describe(), "key": list(design.key), "how": design.how,
            "clusters": len(set(design.ids.tolist()))}


def _beside(work):
    """Starts `work` (a function without arguments) beside the caller and
    returns (result, stop): result() waits for its value or raises its
    exception; stop() ends it if result() was never called.

    On Linux, with no other Python thread running, the work runs in a forked
    process, on another core: drawing takes a third of a small run's time,
    and the statistical tests that run meanwhile need none of its output.
    The child shares the parent's memory copy-on-write and sends back only
    its result. Elsewhere (or when the child dies without a word) the work
    runs in this process when result() is called, as it would without this
    helper. Another thread could hold a lock at the fork that the child
    would then wait on forever, hence that condition; BLAS thread pools
    handle forks themselves.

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


def _is_numeric(series) -> bool:
    import pandas as pd

    return pd.api.types.is_numeric_dtype(series) and not pd.api.types.is_bool_dtype(series)


def _warnings(acc) -> list[str]:
    empty = int((acc.line_weights.to_numpy() == 0).all(axis=1).sum())
    if not empty:
        return []
    return [f"{empty} of {acc.n_units} units have no connection at all (an all-zero profile): "
            f"check their codes and the window"]


def _write_tables(staged, model, windows, compared, extra: dict, tables: str) -> None:
    """The run's tables, in the order of the summary and run.json."""
    from .table_files import write_connections, write_table

    frames = {
        "points": model.points,
        "centroids": model.centroids,
        "nodes": model.nodes.reset_index(),
        "eigenvalues": model.eigenvalues,
        "goodness_of_fit": model.goodness_of_fit,
        "rotation": model.rotation.rename_axis("connection").reset_index(),
    }
    for stem, frame in frames.items():
        write_table(staged, stem, frame, tables)
    write_connections(staged, model.accumulation, tables)
    if windows is not None:
        write_table(staged, "ccd", windows.lags, tables)
    if compared is not None:
        write_table(staged, "separation", compared, tables)
    for stem, frame in extra.items():
        write_table(staged, stem, frame, tables)


def _run_record(setup: Analysis, out: Path, source: Optional[dict], command: Optional[Sequence[str]],
                window: int, warnings: list[str], files: list[str], ccd_record: Optional[dict] = None,
                design: Optional[dict] = None) -> dict:
    import platform

    import matplotlib
    import numpy
    import pandas

    import _libwexa

    command = list(command) if command is not None else None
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
        "input": source,
        "settings": {**_jsonable(dataclasses.asdict(setup)), **FIXED_SETTINGS, "out": str(out.absolute())},
        "window_used": window if isinstance(window, str) else int(window),
        "ccd": ccd_record,
        "design": design,
        "warnings": warnings,
        "files": files,
    }


def _jsonable(settings: dict) -> dict:
    settings = {key: list(value) if isinstance(value, tuple) else value for key, value in settings.items()}
    if settings["window"] is None:
        settings["window"] = "auto"
    return settings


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


def _summary(stream: TextIO, model, described: str, windows, separations: list, out: Path,
             written: list[str], warnings: list[str], association=None, selection=None, design=None,
             differences=None, ccd_note: Optional[str] = None) -> None:
    acc = model.accumulation
    mode = ("ordered" if acc.ordered else "undirected") + (", binary" if acc.binary else ", counts")
    print(f"data: {acc.n_units} units, {len(acc.codes)} codes ({len(acc.connections)} connections), "
          f"{acc.n_conversations} conversations, {acc.n_lines} lines; window {acc.window} ({mode})",
          file=stream)
    for reading in acc.order_readings:
        print(f"time order: {reading}", file=stream)
    for warning in warnings:
        print(f"warning: {warning}", file=stream)
    print(f"rotation: {described}", file=stream)
    shares = model.eigenvalues.head(model.dims)
    print("variance explained: " + ", ".join(
        f"{row.dimension} {100 * row.share:.1f} %" for row in shares.itertuples()), file=stream)
    over = "units" if model.cluster == "units" else f"whole {model.cluster}s"
    print(f"goodness of fit (Pearson r of points and centroids, 95 % jackknife CI over {over}): " + ", ".join(
        f"{row.dimension} {row.r:.3f} [{row.ci_lower:.3f}, {row.ci_upper:.3f}]"
        for row in model.goodness_of_fit.itertuples()), file=stream)
    if selection is not None:
        query, total = selection
        print(f"units fitted: {acc.n_units} of {total}, selected by --where {query!r} (the lines of all units "
              f"counted in the windows)", file=stream)
    if acc.segments is not None:
        print(f"trajectories: {acc.segments.n_units} unit-segments of {acc.segment_column!r} projected into the "
              f"space fitted on the whole units", file=stream)
    if design is not None and design[0] is not None:
        print(f"design: {_design_line(*design, separations)}", file=stream)
    for k, (groups, compared) in enumerate(separations):
        # Each pair on its own axis: MR1 for the first, MR2 for the second...
        row = compared.iloc[min(k, len(compared) - 1)]
        _, a, b = groups
        print(f"group separation on {row.dimension}: {_separation_line(row, a, b)}", file=stream)
    if differences is not None:
        for row in differences.itertuples():
            adjusted = f", Holm-adjusted p = {row.p_holm:.3f}" if row.Index > 0 and row.p_holm == row.p_holm else ""
            print(f"group differences, {row.comparison} ({row.n} units, {row.clusters} {_clusters(row.cluster)}): "
                  f"between-group share {row.value:.3f} over {row.space}; "
                  f"{_permutation(row, refitted=False)}{adjusted}", file=stream)
    if association is not None:
        row = association.iloc[0]
        statistic = "r" if row.statistic == "r" else "eta squared"
        print(f"association of {row.dimension} with {row.target}: {statistic} = {row.value:.3f}; "
              f"{_permutation(row, refitted=True)}", file=stream)
    if windows is not None:
        print(f"CCD window analysis: suggested window {windows.window_size} (used: {acc.window}); "
              f"half-peak rule alone: peak lag {windows.peak_lag}, window {windows.stated_window_size}",
              file=stream)
        print(f"CCD null reference ({windows.null_permutations} shuffles, seed {windows.seed}): "
              f"{windows.remark}", file=stream)
    else:
        print(f"CCD window analysis: {ccd_note or 'not run'}; used: window {acc.window}", file=stream)
    print(f"results in {out}: {', '.join(written)}", file=stream)


def _p(p: float) -> str:
    if p != p:
        return "p not available"
    return "p < 0.001" if p < 0.001 else f"p = {p:.3f}"


def _permutation(row, refitted: bool) -> str:
    if not row.permutations:
        note = getattr(row, "note", "")
        return "no permutation test" + (f" ({note})" if isinstance(note, str) and note else "")
    how = ", axis chosen again for each" if refitted else ""
    whole = f" of whole {row.cluster}s" if getattr(row, "cluster", "units") != "units" else ""
    p = row.p_permutation
    shown = f"p = {p:.3f}" if p >= 0.001 else f"p = {p:.1e}"
    if getattr(row, "p_exact", False):
        return f"exact permutation {shown} (all {row.permutations} relabellings{whole}{how}; smallest possible " \
               f"p {row.p_min:.3f})"
    return f"permutation {shown} ({row.permutations} relabellings{whole}{how})"


def _clusters(level: str) -> str:
    return "units" if level == "units" else f"{level}s"


def _separation_line(row, a, b) -> str:
    sizes = ("" if row.cluster == "units" else f", {row.clusters_a} {_clusters(row.cluster)}",
             "" if row.cluster == "units" else f", {row.clusters_b} {_clusters(row.cluster)}")
    neither = f", {row.n_neither} in neither group" if row.n_neither else ""
    head = (f"{a} {row.mean_a:+.3f} (n = {row.n_a}{sizes[0]}) vs {b} {row.mean_b:+.3f} "
            f"(n = {row.n_b}{sizes[1]}){neither}")
    if row.d_heldout == row.d_heldout:
        effect = (f"d_heldout = {row.d_heldout:.2f} [{row.d_heldout_lower:.2f}, {row.d_heldout_upper:.2f}] "
                  f"({row.d_method})")
    else:
        effect = "d_heldout not available" + (f" ({row.d_method})" if row.d_method else "")
    welch = f"Cohen's d = {row.cohens_d:.2f}, Welch t = {row.t:.2f}, {_p(row.p)}"
    if row.descriptive:
        why = ("the axis was chosen using these groups" if row.d_method == "cross-fitted"
               else f"units of one {row.cluster} are not independent")
        welch += f" (descriptive only: {why})"
    return f"{head}; {effect}; {_permutation(row, refitted=row.d_method == 'cross-fitted')}; {welch}"


def _design_line(design, column: str, separations: list) -> str:
    if design.how == "forced":
        return (f"{column} is constant within each {design.found}, but --cluster none relabels single units: "
                f"the p-values treat units of one {design.found} as independent")
    if not design.key:
        return f"{column} varies within every level above the units: units relabelled"
    counts = ""
    if separations:
        row = separations[0][1].iloc[0]
        counts = f" ({row.clusters_a} vs {row.clusters_b} {_clusters(design.level)})"
    verb = "given as the level of assignment" if design.how == "given" else "constant within each " + design.level
    return (f"{column} is {verb}: whole {_clusters(design.level)} relabelled{counts}; intervals over "
            f"{_clusters(design.level)}")


# ---------------------------------------------------------------------------
# Data beyond memory: chunked reading and Dask. Kept apart from read_table:
# these paths never hold the whole table, they hand run_analysis a finished
# Accumulation.

def _add_scale_options(run: argparse.ArgumentParser) -> None:
    scale = run.add_mutually_exclusive_group()
    scale.add_argument("--chunk-lines", type=int, metavar="N",
                       help="read DATA (CSV, or Parquet: .parquet/.pq) N lines at a time, in constant "
                            "memory; the lines of a conversation must be together; skips the CCD "
                            "analysis (Parquet input is always read this way)")
    scale.add_argument("--workers", type=int, metavar="N",
                       help="accumulate with Dask on a local cluster of N worker processes")
    scale.add_argument("--scheduler", metavar="ADDRESS",
                       help="accumulate with Dask on the cluster of this scheduler (tcp://host:port)")
    run.add_argument("--progress", action="store_true",
                     help="show progress on standard error even when it is not a terminal")


def _scaled_accumulation(args: argparse.Namespace, setup: Analysis):
    """The Accumulation of the chunked or Dask path, or None for the
    in-memory path."""
    from .formats import check_options
    from .reading import DEFAULT_CHUNK_LINES, PARQUET_SUFFIXES, accumulate_file

    path = Path(args.data)
    progress = True if args.progress else None
    dask = args.workers is not None or args.scheduler is not None
    scaled = dask or args.chunk_lines is not None
    if check_options(path, setup.sheet, setup.sep, setup.encoding) == "xlsx" and scaled:
        raise WexaError("an Excel workbook is read whole: --chunk-lines, --workers and --scheduler read CSV or "
                        "Parquet files")
    if setup.window is None and (scaled or path.suffix.lower() in PARQUET_SUFFIXES):
        raise WexaError("--window auto needs the whole table in memory for the CCD analysis: give --window N "
                        "when reading in chunks, from Parquet or with Dask")
    if setup.ccd and (scaled or path.suffix.lower() in PARQUET_SUFFIXES):
        raise WexaError("--ccd needs the whole table in memory: it cannot be used when reading in chunks, "
                        "from Parquet or with Dask")
    if dask and setup.order_by:
        raise WexaError("--order-by needs each conversation's lines at once: use it without --workers and "
                        "--scheduler (--chunk-lines sorts each conversation as it is read)")
    kwargs = dict(units=setup.units, conversation=setup.conversation, codes=setup.codes, window=setup.window,
                  ordered=setup.ordered, binary=setup.binary, progress=progress)
    if dask:
        return _dask_accumulation(path, args.workers, args.scheduler, kwargs, sep=setup.sep,
                                  encoding=setup.encoding)
    if args.chunk_lines is not None or path.suffix.lower() in PARQUET_SUFFIXES:
        chunk_lines = DEFAULT_CHUNK_LINES if args.chunk_lines is None else args.chunk_lines
        return accumulate_file(path, chunk_lines=chunk_lines, order_by=setup.order_by, sep=setup.sep,
                               encoding=setup.encoding, **kwargs)
    return None


def _dask_accumulation(path: Path, workers: Optional[int], scheduler: Optional[str], kwargs: dict,
                       sep: Optional[str] = None, encoding: Optional[str] = None):
    try:
        import dask.dataframe as dd
        from distributed import Client, LocalCluster
    except ImportError:
        raise WexaError("--workers and --scheduler need Dask: pip install 'dask[dataframe,distributed]'") from None
    from . import accumulate
    from .reading import PARQUET_SUFFIXES

    if workers is not None and workers < 1:
        raise WexaError(f"--workers must be >= 1, got {workers}")
    if not path.is_file():
        raise WexaError(f"cannot read {path}: no such file")
    csv = None
    if path.suffix.lower() not in PARQUET_SUFFIXES:
        from .formats import csv_options

        csv = csv_options(path, sep, encoding)
    if workers is not None:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    else:
        cluster = None
        try:
            client = Client(scheduler, timeout="10s")
        except (OSError, TimeoutError) as error:
            raise WexaError(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
    try:
        with client:
            if path.suffix.lower() in PARQUET_SUFFIXES:
                frame = dd.read_parquet(str(path))
            else:
                frame = dd.read_csv(str(path), blocksize="64MB", sep=csv.sep, encoding=csv.encoding)
            return accumulate(frame, **kwargs)
    finally:
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
