"""The `wexa` command: the whole analysis from a file of coded lines (CSV, Excel or Parquet).

    wexa demo [--out DIR] [--format png|svg|pdf] [--tables csv|parquet] [--seed N] [--permutations N]
              [--null-permutations N]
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
import signal
import sys
import threading
from pathlib import Path
from typing import Optional, Sequence, TextIO

from . import __version__
from ._checks import one_line
from .errors import WexaError
from .outputs import TABLE_FORMATS
from .pipeline import (DEFAULT_NULL_PERMUTATIONS, DEFAULT_PERMUTATIONS, DEFAULT_SEED, FIXED_SETTINGS,
                       PICTURE_FORMATS, RunSettings)

PROG = "wexa"
DEMO_DIR = "wexa-demo"


class _Parser(argparse.ArgumentParser):
    """argparse, but a usage error is one line that points to --help."""

    def error(self, message: str) -> None:  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _window_argument(text: str) -> int | str:
    if text in ("auto", "conversation"):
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
    # --ccd-permutations: the option's earlier name.
    command.add_argument("--null-permutations", "--ccd-permutations", type=_whole_argument(fewest),
                         default=DEFAULT_NULL_PERMUTATIONS, metavar="N", dest="null_permutations",
                         help=f"shuffles of the CCD null reference, at least {fewest} "
                              f"(default: {DEFAULT_NULL_PERMUTATIONS})")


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
    # --max-lag: the option's earlier name.
    run.add_argument("--max-window", "--max-lag", type=int, default=20, metavar="N", dest="max_window",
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
    print(f"{PROG}: error: {one_line(message)}", file=sys.stderr)
    return status


def _demo(args: argparse.Namespace, command: list[str], stream: TextIO) -> int:
    from .example_data import EXAMPLE, load_example
    from .pipeline import example_settings

    settings = example_settings(permutations=args.permutations, seed=args.seed,
                                null_permutations=args.null_permutations, picture_format=args.picture_format,
                                tables=args.tables)
    print(f"{PROG} demo: bundled example, team meetings in two {EXAMPLE.group_column}s; "
          f"window from the CCD window analysis, tested against shuffled lines", file=stream)
    source = {"path": None, "sha256": None,
              "note": "the bundled example data (wexa.load_example()); no input file was read"}
    return _analyse(settings, load_example(), Path(args.out), stream, command, source=source)


def _fit(args: argparse.Namespace, command: list[str], stream: TextIO) -> int:
    return _analyse(settings_of(args), Path(args.data), Path(args.out), stream, command)


def settings_of(args: argparse.Namespace) -> RunSettings:
    """The settings of `wexa fit` from its parsed arguments."""
    pairs, compare = group_requests(args.groups)
    segments = args.segments or [None]
    return RunSettings(
        units=args.units, conversation=args.conversation, codes=args.codes, window=args.window, ccd=args.ccd,
        groups=pairs, compare=compare, target=args.target, covariates=args.covariates, cluster=args.cluster,
        where=args.where, segments=segments[0], segment_order=segments[1:] or None, ordered=args.ordered,
        binary=not args.counts, dims=args.dims, unit_circle=args.unit_circle, max_window=args.max_window,
        permutations=args.permutations, seed=args.seed, null_permutations=args.null_permutations, html=args.html,
        text=args.text, picture_format=args.picture_format, tables=args.tables, order_by=args.order_by,
        sep=args.sep, encoding=args.encoding, sheet=args.sheet, chunk_lines=args.chunk_lines,
        workers=args.workers, scheduler=args.scheduler, progress=args.progress)


def _analyse(settings: RunSettings, data, out: Path, stream: TextIO, command: list[str],
             source: Optional[dict] = None) -> int:
    """Run, write, then print: the warnings on stderr only once the folder
    is complete, so that a run that fails later leaves a single line there."""
    import warnings

    from . import pipeline
    from .errors import WexaWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", WexaWarning)
        result = pipeline.run(settings, data, out=out, source=source, command=command)
    for caution in result.warnings:
        print(f"{PROG}: warning: {caution}", file=sys.stderr)
    stream.write(result.summary())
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
    return [tuple(values) for values in given], None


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


if __name__ == "__main__":
    sys.exit(main())
