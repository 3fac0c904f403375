import sys

import numpy as np
import pytest


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)


def pytest_terminal_summary(terminalreporter):
    """How many calls the property-based fuzzing made, in the run's summary,
    so that a run whose fuzzing silently shrank to nothing shows it."""
    for name, module in list(sys.modules.items()):
        if name.rsplit(".", 1)[-1] == "test_robustness" and hasattr(module, "CALLS"):
            terminalreporter.write_line(f"fuzzed calls this run: {module.CALLS['n']}")
