"""Golden outputs: the command's files for the bundled example and for a
small file with several groups, compared with committed copies.

A refactoring must leave them as they are; a change that means to alter a
result updates them (WEXA_UPDATE_GOLDEN=1) and says in its commit which
files and columns moved and why. Tables are compared as text, except that
floating-point values may differ by 1e-12 (relative), which is all a BLAS
or LAPACK build of another machine moves; the columns where that happened
are listed in the failure. Pictures are left out: their bytes follow the
installed matplotlib and its fonts, not this package. So are the rotation's
directions along which the points do not vary at all: any orthonormal
basis of that null space is as right as another, and the one LAPACK returns follows the BLAS
kernels of the machine (AVX2 against AVX-512 turns it).
"""
import contextlib
import io
import json
import math
import os
import re
import shutil
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import pytest  # noqa: E402

from wexa.cli import main  # noqa: E402

GOLDEN = Path(__file__).with_name("golden")
SITES = GOLDEN / "sites.csv"
CODES = ["Question", "Idea", "Evidence", "Critique", "Plan", "Agreement", "Constraint", "Reflection"]
KEY = ["--units", "site", "team", "speaker", "--conversation", "team", "--codes", *CODES]
UPDATE = os.environ.get("WEXA_UPDATE_GOLDEN") == "1"
PICTURES = (".png", ".svg", ".pdf")
# Values of run.json that name this machine or this moment.
VOLATILE = ("time_utc", "versions")

RUNS = {
    "demo": ["demo"],
    "sites_compare": ["fit", "<data>", *KEY, "--window", "3", "--groups", "site",
                      "--segments", "phase", "early", "late"],
    "sites_pairs": ["fit", "<data>", *KEY, "--window", "auto", "--groups", "site", "A", "B",
                    "--groups", "site", "A", "rest", "--html", "--permutations", "199"],
    "sites_target": ["fit", "<data>", *KEY, "--window", "4", "--target", "site", "--counts", "--ordered",
                     "--where", "site != 'C' or speaker != 'S1'", "--permutations", "99"],
}


def run_command(name, out):
    arguments = [str(SITES) if a == "<data>" else a for a in RUNS[name]] + ["--out", str(out)]
    stdout, stderr = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
        status = main(arguments)
    assert status == 0, stderr.getvalue()
    return stdout.getvalue() + stderr.getvalue()


def neutral(text, out):
    """The text with this run's paths replaced by placeholders."""
    return text.replace(str(out.resolve()), "<out>").replace(str(out), "<out>").replace(
        str(SITES.resolve()), "<data>").replace(str(SITES), "<data>")


def record(path, out):
    run = json.loads(path.read_text())
    for key in VOLATILE:
        run.pop(key)
    return neutral(json.dumps(run, indent=1, sort_keys=True), out) + "\n"


def outputs(name, out):
    """File name -> text of every output but the pictures, and the printed
    summary."""
    files = {"summary.txt": neutral(run_command(name, out), out)}
    for path in sorted(out.iterdir()):
        if path.suffix in PICTURES:
            continue
        files[path.name] = record(path, out) if path.name == "run.json" else neutral(path.read_text(), out)
    return files


NUMBER = re.compile(r"-?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?")


def close(a, b):
    """Two texts alike but for floating-point values within 1e-12."""
    xs, ys = NUMBER.split(a), NUMBER.split(b)
    if xs != ys:
        return False
    for x, y in zip(NUMBER.findall(a), NUMBER.findall(b)):
        if x != y and not math.isclose(float(x), float(y), rel_tol=1e-12, abs_tol=1e-12):
            return False
    return True


def null_space_columns(folder):
    """Positions in rotation.csv's rows of the directions whose variance is
    zero up to rounding (the first field is the connection)."""
    path = folder / "eigenvalues.csv"
    if not path.exists():
        return set()
    rows = [line.split(",") for line in path.read_text().splitlines()[1:]]
    values = [abs(float(row[2])) for row in rows]
    tiny = 1e-12 * max(values, default=0.0)
    return {k + 1 for k, value in enumerate(values) if value <= tiny}


def without_columns(text, columns):
    return "\n".join(",".join(f for k, f in enumerate(line.split(",")) if k not in columns)
                     for line in text.splitlines())


def differing_lines(want, got):
    """Line numbers where the texts differ beyond the last digits, and those
    that differ only there."""
    far, near = [], []
    for k, (a, b) in enumerate(zip(want.splitlines(), got.splitlines()), start=1):
        if a != b:
            (near if close(a, b) else far).append(k)
    if len(want.splitlines()) != len(got.splitlines()):
        far.append(min(len(want.splitlines()), len(got.splitlines())) + 1)
    return far, near


@pytest.mark.parametrize("name", sorted(RUNS))
def test_outputs_match_the_golden_copies(tmp_path, name):
    got = outputs(name, tmp_path / "out")
    folder = GOLDEN / name
    if UPDATE:
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for file, text in got.items():
            (folder / file).write_text(text)
        pytest.skip("golden copies written")
    want = {path.name: path.read_text() for path in sorted(folder.iterdir())}
    assert sorted(got) == sorted(want)
    if "rotation.csv" in want:
        arbitrary = null_space_columns(folder)
        want["rotation.csv"], got["rotation.csv"] = (without_columns(t, arbitrary)
                                                     for t in (want["rotation.csv"], got["rotation.csv"]))
    problems, last_digits = [], []
    for file in sorted(want):
        far, near = differing_lines(want[file], got[file])
        if far:
            line = far[0]
            wanted = (want[file].splitlines() + [""])[line - 1]
            found = (got[file].splitlines() + [""])[line - 1]
            problems.append(f"{file} line {line}:\n  golden: {wanted[:300]}\n  now:    {found[:300]}")
        if near:
            last_digits.append(f"{file} ({len(near)} lines)")
    assert not problems, "\n".join(problems) + (
        "\nonly in the last digits: " + ", ".join(last_digits) if last_digits else "")
