"""Fixtures of the analysis-layer tests: the package from this source tree,
and the fitted example model shared by several tests."""
import os
import shutil
import sys
from pathlib import Path

import pytest

# The tests exercise the package of this checkout, also where an older copy
# is installed.
SOURCE = Path(__file__).resolve().parents[2] / "python"
if (SOURCE / "wexa").is_dir():
    sys.path.insert(0, str(SOURCE))

import _libwexa  # noqa: E402


def child_environment() -> dict:
    """Environment for running `python -m wexa.cli` in a child process."""
    env = dict(os.environ)
    paths = [str(SOURCE), os.path.dirname(_libwexa.__file__), env.get("PYTHONPATH", "")]
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    env["MPLBACKEND"] = "Agg"
    # Under the sanitized stage a child interpreter's own memory, kept until
    # exit, is no finding; the leak check covers the test process itself. So
    # the child needs no allocation stacks either: recording each one with
    # the slow unwinder makes an interpreter start take minutes.
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0:fast_unwind_on_malloc=1:malloc_context_size=1"
    return env


@pytest.fixture(scope="session")
def example_table():
    import wexa

    return wexa.load_example()


@pytest.fixture(scope="session")
def example_accumulation(example_table):
    import wexa

    setup = wexa.EXAMPLE
    return wexa.accumulate(example_table, units=list(setup.units), conversation=list(setup.conversation),
                           codes=list(setup.codes), window=setup.window)


@pytest.fixture(scope="session")
def example_model(example_accumulation):
    import wexa

    column, (a, b) = wexa.EXAMPLE.group_column, wexa.EXAMPLE.groups
    return wexa.fit(example_accumulation, wexa.MeansRotation(column, a, b))


@pytest.fixture(scope="module")
def browser():
    """Headless Chromium driven by selenium (tests marked `browser`)."""
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if chromium is None or driver_path is None:
        pytest.skip("chromium and chromium-driver are not installed (apt install chromium chromium-driver)")
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    # An explicit binary and driver keep Selenium Manager from looking for a download.
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1100"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    yield driver
    driver.quit()
