"""Fixtures of the analysis-layer tests: the package from this source tree,
and the fitted example model shared by several tests."""
import contextlib
import os
import sys
from pathlib import Path

import pytest

# The tests exercise the package of this checkout, also where an older copy
# is installed.
SOURCE = Path(__file__).resolve().parents[2] / "python"
if (SOURCE / "wexa").is_dir():
    sys.path.insert(0, str(SOURCE))

import _libwexa  # noqa: E402
import wexa_standins  # noqa: E402

# Functions that this build of _libwexa does not have yet; the tests replace
# them with NumPy transcriptions until they land.
MISSING = sorted(name for name in wexa_standins.FUNCTIONS if not hasattr(_libwexa, name))


def child_environment() -> dict:
    """Environment for running `python -m wexa.cli` in a child process."""
    env = dict(os.environ)
    paths = [str(SOURCE), os.path.dirname(_libwexa.__file__), env.get("PYTHONPATH", "")]
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    env["MPLBACKEND"] = "Agg"
    return env


@contextlib.contextmanager
def standins():
    """Puts the stand-ins in place for the duration of the block only, so that
    the module's own tests never see them."""
    with pytest.MonkeyPatch.context() as patch:
        for name in MISSING:
            patch.setattr(_libwexa, name, wexa_standins.FUNCTIONS[name], raising=False)
        yield MISSING


@pytest.fixture(scope="module", autouse=True)
def libwexa_functions():
    with standins() as missing:
        yield missing


@pytest.fixture(scope="session")
def example_table():
    import wexa

    return wexa.load_example()


@pytest.fixture(scope="session")
def example_accumulation(example_table):
    import wexa

    spec = wexa.EXAMPLE
    with standins():
        return wexa.accumulate(example_table, units=list(spec.units), conversation=list(spec.conversation),
                               codes=list(spec.codes), window=spec.window)


@pytest.fixture(scope="session")
def example_model(example_accumulation):
    import wexa

    column, (a, b) = wexa.EXAMPLE.group_column, wexa.EXAMPLE.groups
    with standins():
        return wexa.fit(example_accumulation, wexa.MeansRotation(column, a, b))
