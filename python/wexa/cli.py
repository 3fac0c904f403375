"""The `wexa` command: the whole analysis from a CSV file of coded lines.

    wexa demo [--out DIR] [--format png|svg|pdf]
    wexa fit DATA.csv --units COL... --conversation COL... --codes COL... --window N
             [--groups COLUMN A B | --target COLUMN] [--format png|svg|pdf] --out DIR
             [--chunk-lines N | --workers N | --scheduler ADDRESS] [--progress]

Every problem with the input ends in one line on standard error and exit
status 1 (2 for a malformed command line), never in a traceback.
"""
from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence, TextIO

from .errors import WexaError

PROG = "wexa"
DEMO_DIR = "wexa-demo"
# Lines kept per unit and connection for the interactive page: enough to
# read what lies behind a connection, few enough to keep the page small.
HTML_KEEP_LINES = 5
PICTURE_FORMATS = ("png", "svg", "pdf")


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
    window: Optional[int]  # None: the window that the CCD analysis suggests
    groups: Optional[tuple[str, str, str]] = None
    target: Optional[str] = None
    covariates: list[str] = field(default_factory=list)
    ordered: bool = False
    binary: bool = True
    dims: int = 2
    unit_circle: Optional[str] = None
    max_lag: int = 20
    permutations: int = 999  # relabellings of the permutation tests
    seed: int = 0  # of every random step
    html: bool = False  # also write the interactive page, model.html
    text: Optional[str] = None  # text column shown with the lines behind a connection
    picture_format: str = "png"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="Network models of coded, time-ordered data.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    demo = commands.add_parser("demo", help="run the whole analysis on the bundled example data",
                               description="Run the whole analysis on the bundled example (team meetings "
                                           "in two conditions) and write the results and a plot.")
    demo.add_argument("--out", default=DEMO_DIR, metavar="DIR",
                      help=f"output folder (default: {DEMO_DIR})")
    _add_format(demo)

    run = commands.add_parser("fit", help="analyse a CSV file of coded lines",
                              description="Accumulate, rotate, fit and plot a CSV file with one row per "
                                          "coded line (rows of a conversation in time order).")
    run.add_argument("data", metavar="DATA.csv", help="the coded lines, with a header row")
    run.add_argument("--units", nargs="+", required=True, metavar="COL",
                     help="columns that identify a unit of analysis")
    run.add_argument("--conversation", nargs="+", required=True, metavar="COL",
                     help="columns that identify a conversation")
    run.add_argument("--codes", nargs="+", required=True, metavar="COL", help="numeric code columns")
    run.add_argument("--window", type=int, required=True, metavar="N",
                     help="stanza window in lines, the focal line included")
    rotation = run.add_mutually_exclusive_group()
    rotation.add_argument("--groups", nargs=3, metavar=("COLUMN", "A", "B"),
                          help="means rotation between the units with COLUMN = A and COLUMN = B")
    rotation.add_argument("--target", metavar="COLUMN",
                          help="generalized means rotation on this unit column")
    run.add_argument("--covariates", nargs="+", default=[], metavar="COL",
                     help="covariates of the generalized rotation (with --target)")
    run.add_argument("--ordered", action="store_true",
                     help="directed connections (earlier lines -> focal line)")
    run.add_argument("--counts", action="store_true",
                     help="count co-occurrences instead of recording 0/1 per line")
    run.add_argument("--dims", type=int, default=2, metavar="N",
                     help="dimensions with nodes and goodness of fit (default: 2)")
    run.add_argument("--unit-circle", choices=("equal", "radial"),
                     help="move the nodes onto a circle for display")
    run.add_argument("--max-lag", type=int, default=20, metavar="N",
                     help="largest lag of the CCD window analysis (default: 20)")
    run.add_argument("--html", action="store_true",
                     help="also write model.html, an interactive page of the model")
    run.add_argument("--text", metavar="COL",
                     help="text column listed with the lines behind a connection (with --html)")
    run.add_argument("--out", required=True, metavar="DIR", help="output folder")
    _add_format(run)
    _add_scale_options(run)
    return parser


def _add_format(parser: argparse.ArgumentParser) -> None:
    # Checked by picture_format(), not by argparse choices: a bad value is bad
    # input (status 1), not a malformed command line.
    parser.add_argument("--format", default="png", metavar="FORMAT", dest="picture_format",
                        help=f"file format of the pictures: {', '.join(PICTURE_FORMATS)} (default: png)")


def picture_format(value: str) -> str:
    """The picture format in lower case; unknown formats are a WexaError."""
    name = str(value).lower().lstrip(".")
    if name not in PICTURE_FORMATS:
        raise WexaError(f"unknown picture format {value!r}: use {', '.join(PICTURE_FORMATS)}")
    return name


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Entry point of the `wexa` command; returns the exit status."""
    args = build_parser().parse_args(argv)
    try:
        # Imported here, not at the top: the parser answers --help without
        # loading the plotting stack.
        import matplotlib

        matplotlib.use("Agg")
        if args.command == "demo":
            return _demo(Path(args.out), sys.stdout, picture_format(args.picture_format))
        return _fit(args, sys.stdout)
    except WexaError as error:
        return _fail(str(error))
    except KeyboardInterrupt:
        return _fail("interrupted", status=130)
    except Exception as error:  # the promise is: never a traceback
        return _fail(f"unexpected failure ({type(error).__name__}): {error}")


def _fail(message: str, status: int = 1) -> int:
    one_line = " ".join(message.split())
    print(f"{PROG}: error: {one_line}", file=sys.stderr)
    return status


def _demo(out: Path, stream: TextIO, picture: str = "png") -> int:
    from .example_data import EXAMPLE, load_example

    setup = Analysis(units=list(EXAMPLE.units), conversation=list(EXAMPLE.conversation),
                    codes=list(EXAMPLE.codes), window=None,
                    groups=(EXAMPLE.group_column, *EXAMPLE.groups), html=True,
                    picture_format=picture)
    print(f"{PROG} demo: bundled example, team meetings in two {EXAMPLE.group_column}s; "
          f"window from the CCD window analysis", file=stream)
    run_analysis(load_example(), setup, out, stream)
    return 0


def _fit(args: argparse.Namespace, stream: TextIO) -> int:
    if args.covariates and not args.target:
        raise WexaError("--covariates needs --target")
    if args.text and not args.html:
        raise WexaError("--text needs --html: the text is shown in the interactive page")
    setup = Analysis(units=args.units, conversation=args.conversation, codes=args.codes,
                    window=args.window, groups=tuple(args.groups) if args.groups else None,
                    target=args.target, covariates=args.covariates, ordered=args.ordered,
                    binary=not args.counts, dims=args.dims, unit_circle=args.unit_circle,
                    max_lag=args.max_lag, html=args.html, text=args.text,
                    picture_format=picture_format(args.picture_format))
    scaled = _scaled_accumulation(args, setup)
    if scaled is not None:
        run_analysis(None, setup, Path(args.out), stream, accumulation=scaled)
        return 0
    table = read_table(Path(args.data))
    run_analysis(table, setup, Path(args.out), stream)
    return 0


def read_table(path: Path):
    import pandas as pd

    if not path.is_file():
        raise WexaError(f"cannot read {path}: no such file")
    try:
        return pd.read_csv(path)
    except pd.errors.EmptyDataError:
        raise WexaError(f"cannot read {path}: the file is empty") from None
    except (pd.errors.ParserError, UnicodeDecodeError, OSError) as error:
        raise WexaError(f"cannot read {path} as CSV: {error}") from None


def run_analysis(table, setup: Analysis, out: Path, stream: TextIO, accumulation=None) -> None:
    """Accumulate, fit, run the CCD analysis, write the tables and the plot
    into `out`, and print a summary. With an `accumulation` made elsewhere
    (a file read in chunks, a Dask cluster) there is no table: the CCD
    analysis, which needs every line at once, is skipped."""
    import warnings

    from . import (GeneralizedRotation, MeansRotation, WexaWarning, accumulate, ccd, fit, plot_network, separation,
                   target_association)
    from .export import connection_table, write_network_files

    if out.exists() and not out.is_dir():
        raise WexaError(f"cannot write into {out}: it is a file")
    if accumulation is not None:
        windows, acc = None, accumulation
    else:
        windows = ccd(table, conversation=setup.conversation, codes=setup.codes, max_window=setup.max_lag)
        window = windows.window_size if setup.window is None else setup.window
        acc = accumulate(table, units=setup.units, conversation=setup.conversation, codes=setup.codes,
                         window=window, ordered=setup.ordered, binary=setup.binary,
                         keep_lines=HTML_KEEP_LINES if setup.html else 0, text=setup.text)
    if setup.groups is not None:
        column, a, b = setup.groups
        rotation = MeansRotation(column, a, b)
        described = f"means rotation between {column} = {a} and {column} = {b}"
    elif setup.target is not None:
        rotation = GeneralizedRotation(setup.target, covariates=tuple(setup.covariates))
        described = f"generalized means rotation on {setup.target}" + (
            f", covariates {', '.join(setup.covariates)}" if setup.covariates else "")
    else:
        rotation, described = "svd", "SVD"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", WexaWarning)
        model = fit(acc, rotation, dims=setup.dims, unit_circle=setup.unit_circle)
    for warning in caught:
        print(f"{PROG}: warning: {' '.join(str(warning.message).split())}", file=sys.stderr)
    # Groups to compare: those of the means rotation, or the two values of a
    # categorical target.
    groups = setup.groups
    if groups is None and setup.target is not None:
        values = model.units[setup.target]
        if values.nunique() == 2 and not _is_numeric(values):
            groups = (setup.target, *sorted(values.unique(), key=str))
    tests = dict(permutations=setup.permutations, seed=setup.seed)
    compared = separation(model, *groups, **tests) if groups is not None else None
    association = target_association(model, **tests) if setup.target is not None else None
    plot_column, plot_groups = (groups[0], list(groups[1:])) if groups is not None else (None, None)
    figure = plot_network(model, column=plot_column, groups=plot_groups)
    connections = connection_table(acc)

    try:
        out.mkdir(parents=True, exist_ok=True)
        written = _write_tables(out, model, connections, windows, compared)
        written += write_network_files(out, model, plot_column, plot_groups)
        picture = f"network.{setup.picture_format}"
        figure.savefig(out / picture, dpi=150)
        written.append(picture)
        if setup.html:
            model.to_html(out / "model.html", column=plot_column, groups=plot_groups)
            written.append("model.html")
    except OSError as error:
        raise WexaError(f"cannot write into {out}: {error.strerror or error}") from None
    _summary(stream, model, described, windows, groups, compared, out, written, association)


def _is_numeric(series) -> bool:
    import pandas as pd

    return pd.api.types.is_numeric_dtype(series) and not pd.api.types.is_bool_dtype(series)


def _write_tables(out: Path, model, connections, windows, compared) -> list[str]:
    tables = {
        "points.csv": model.points,
        "centroids.csv": model.centroids,
        "nodes.csv": model.nodes.reset_index(),
        "eigenvalues.csv": model.eigenvalues,
        "goodness_of_fit.csv": model.goodness_of_fit,
        "rotation.csv": model.rotation.rename_axis("connection").reset_index(),
        "connections.csv": connections,
    }
    if windows is not None:
        tables["ccd.csv"] = windows.lags
    if compared is not None:
        tables["separation.csv"] = compared
    for name, frame in tables.items():
        frame.to_csv(out / name, index=False, lineterminator="\n")
    return list(tables)


def _summary(stream: TextIO, model, described: str, windows, groups, compared, out: Path,
             written: list[str], association=None) -> None:
    acc = model.accumulation
    mode = ("ordered" if acc.ordered else "undirected") + (", binary" if acc.binary else ", counts")
    print(f"data: {acc.n_units} units, {len(acc.codes)} codes ({len(acc.connections)} connections), "
          f"{acc.n_conversations} conversations, {acc.n_lines} lines; window {acc.window} ({mode})",
          file=stream)
    print(f"rotation: {described}", file=stream)
    shares = model.eigenvalues.head(model.dims)
    print("variance explained: " + ", ".join(
        f"{row.dimension} {100 * row.share:.1f} %" for row in shares.itertuples()), file=stream)
    print("goodness of fit (Pearson r of points and centroids, 95 % jackknife CI over units): " + ", ".join(
        f"{row.dimension} {row.r:.3f} [{row.ci_lower:.3f}, {row.ci_upper:.3f}]"
        for row in model.goodness_of_fit.itertuples()), file=stream)
    if compared is not None:
        row = compared.iloc[0]
        _, a, b = groups
        neither = f", {row.n_neither} in neither group" if row.n_neither else ""
        welch = f"Welch t = {row.t:.2f}, {_p(row.p)}"
        print(f"group separation on {row.dimension}: {a} {row.mean_a:+.3f} (n = {row.n_a}) vs "
              f"{b} {row.mean_b:+.3f} (n = {row.n_b}){neither}; Cohen's d = {row.cohens_d:.2f}; "
              f"{_permutation(row, refitted=bool(row.descriptive))}; "
              + (f"{welch} (descriptive only: the axis was chosen using these groups)" if row.descriptive
                 else welch), file=stream)
    if association is not None:
        row = association.iloc[0]
        statistic = "r" if row.statistic == "r" else "eta squared"
        print(f"association of {row.dimension} with {row.target}: {statistic} = {row.value:.3f}; "
              f"{_permutation(row, refitted=True)}", file=stream)
    if windows is not None:
        print(f"CCD window analysis: peak lag {windows.peak_lag}, suggested window {windows.window_size} "
              f"(used: {acc.window})", file=stream)
    else:
        print(f"CCD window analysis: skipped (the data was not held in memory at once; used: {acc.window})",
              file=stream)
    print(f"results in {out}: {', '.join(written)}", file=stream)


def _p(p: float) -> str:
    if p != p:
        return "p not available"
    return "p < 0.001" if p < 0.001 else f"p = {p:.3f}"


def _permutation(row, refitted: bool) -> str:
    if not row.permutations:
        return "no permutation test"
    how = ", axis chosen again for each" if refitted else ""
    p = row.p_permutation
    shown = f"p = {p:.3f}" if p >= 0.001 else f"p = {p:.1e}"
    return f"permutation {shown} ({row.permutations} relabellings{how})"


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
    from .reading import DEFAULT_CHUNK_LINES, PARQUET_SUFFIXES, accumulate_file

    path = Path(args.data)
    progress = True if args.progress else None
    kwargs = dict(units=setup.units, conversation=setup.conversation, codes=setup.codes, window=setup.window,
                  ordered=setup.ordered, binary=setup.binary, progress=progress)
    if args.workers is not None or args.scheduler is not None:
        return _dask_accumulation(path, args.workers, args.scheduler, kwargs)
    if args.chunk_lines is not None or path.suffix.lower() in PARQUET_SUFFIXES:
        chunk_lines = DEFAULT_CHUNK_LINES if args.chunk_lines is None else args.chunk_lines
        return accumulate_file(path, chunk_lines=chunk_lines, **kwargs)
    return None


def _dask_accumulation(path: Path, workers: Optional[int], scheduler: Optional[str], kwargs: dict):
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
                frame = dd.read_csv(str(path), blocksize="64MB")
            return accumulate(frame, **kwargs)
    finally:
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
