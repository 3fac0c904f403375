"""The interactive page of a model of 10,000 units: the time to write it, and
(in `rows`) how long headless Chromium takes until the page is ready, read
in the page with performance.now(), and the size of the file."""
from __future__ import annotations

import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

import wexa  # noqa: E402
from wexa.viewer import page_html  # noqa: E402

from harness import Case  # noqa: E402

N_UNITS = 10_000
SPEAKERS = 5
LINES_PER_UNIT = 12
CODES = ["Question", "Idea", "Evidence", "Critique", "Plan", "Agreement", "Constraint", "Reflection"]
GROUP = "page (10,000 units)"


def big_table(seed: int = 7) -> pd.DataFrame:
    """Conversations of five speakers, half of them in each of two conditions
    that use the codes at different rates."""
    rng = np.random.default_rng(seed)
    n_conv = N_UNITS // SPEAKERS
    lines = n_conv * SPEAKERS * LINES_PER_UNIT
    conv = np.repeat(np.arange(n_conv), SPEAKERS * LINES_PER_UNIT)
    condition = np.where(conv % 2 == 0, "protocol", "control")
    rates = np.where((conv % 2 == 0)[:, None], np.linspace(0.15, 0.4, len(CODES)), np.linspace(0.4, 0.15, len(CODES)))
    table = pd.DataFrame({"condition": condition, "team": conv,
                          "speaker": rng.integers(0, SPEAKERS, lines)})
    table["speaker"] = np.tile(np.repeat(np.arange(SPEAKERS), LINES_PER_UNIT), n_conv)  # every speaker talks
    table = table.sample(frac=1.0, random_state=seed).sort_values("team", kind="stable")  # turns mixed within a team
    codes = (rng.random((lines, len(CODES))) < rates).astype(np.int8)
    for i, code in enumerate(CODES):
        table[code] = codes[:, i]
    return table


def _accumulate(table: pd.DataFrame, keep_lines: int) -> "wexa.Accumulation":
    return wexa.accumulate(table, units=["condition", "team", "speaker"], conversation="team", codes=CODES,
                           window=3, keep_lines=keep_lines)


def big_model(seed: int = 7) -> "wexa.Model":
    """The model of `big_table`, with the lines that `wexa fit --html` keeps."""
    acc = _accumulate(big_table(seed), keep_lines=5)
    return wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"))


def _setup():
    return (big_model(),)


MILLION_CODES = CODES + ["Summary"]


def million_table(seed: int = 7) -> pd.DataFrame:
    """10^6 lines: 10,000 conversations of 100 lines between two speakers
    (20,000 units), nine codes, half the teams in each condition."""
    rng = np.random.default_rng(seed)
    n_conv, per = 10_000, 100
    conv = np.repeat(np.arange(n_conv), per)
    table = pd.DataFrame({"condition": np.where(conv % 2 == 0, "protocol", "control"), "team": conv,
                          "speaker": rng.integers(0, 2, n_conv * per)})
    codes = (rng.random((n_conv * per, len(MILLION_CODES))) < 0.2).astype(np.int8)
    for i, code in enumerate(MILLION_CODES):
        table[code] = codes[:, i]
    return table


def _accumulate_million(table: pd.DataFrame, keep_lines: int) -> "wexa.Accumulation":
    return wexa.accumulate(table, units=["condition", "team", "speaker"], conversation="team",
                           codes=MILLION_CODES, window=4, keep_lines=keep_lines)


def _million_model():
    acc = _accumulate_million(million_table(), keep_lines=5)
    return (wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control")),)


CASES = [
    Case(GROUP, "write page", _setup, lambda model: page_html(model), theirs_label="(no reference)",
         min_time=1.0),
    # What keeping the lines behind the connections costs: the reference is
    # the same accumulation without them.
    Case("accumulate keep_lines=5", "10,000 units, 120k lines", lambda: (big_table(),),
         lambda table: _accumulate(table, 5), lambda table: _accumulate(table, 0),
         theirs_label="accumulate without keep_lines", min_time=1.0),
    Case("accumulate keep_lines=5", "20,000 units, 10^6 lines", lambda: (million_table(),),
         lambda table: _accumulate_million(table, 5), lambda table: _accumulate_million(table, 0),
         theirs_label="accumulate without keep_lines", min_time=1.0),
    Case("page (20,000 units)", "write page, 10^6 lines kept from", _million_model,
         lambda model: page_html(model), theirs_label="(no reference)", min_time=1.0),
]


def rows(repeats: int = 3) -> list[str]:
    """One table row: the page's ready time in Chromium (best of `repeats`
    loads) and its size, or why it could not be measured."""
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    label = f"{GROUP:<34} {'ready in chromium':<22}"
    if chromium is None or driver_path is None:
        return [f"{label} {'-':>11}  (chromium and chromium-driver are not installed)"]
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    with tempfile.TemporaryDirectory() as folder:
        page = big_model().to_html(Path(folder) / "model.html")
        size_mb = page.stat().st_size / 1e6
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1400,1100"):
            options.add_argument(argument)
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        try:
            ready, script = [], []
            for _ in range(repeats):
                driver.get(page.resolve().as_uri())
                timing = driver.execute_script("return window.wexaTiming")
                ready.append(timing["ready"])
                script.append(timing["script"])
        finally:
            driver.quit()
    best = int(np.argmin(ready))
    return [f"{label} {ready[best]:>11.1f}  performance.now() at ready (script {script[best]:.0f} ms); "
            f"file {size_mb:.2f} MB"]


if __name__ == "__main__":
    print("\n".join(rows()))
