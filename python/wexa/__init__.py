"""wexa: network models of coded, time-ordered data, on the _libwexa core.

The analysis in a few lines::

    import wexa
    table = wexa.load_example()
    acc = wexa.accumulate(table, units=["condition", "team", "speaker"],
                          conversation="team", codes=list(wexa.EXAMPLE.codes), window=4)
    model = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"))
    model.goodness_of_fit            # r with its 95 % interval per dimension
    wexa.plot_network(model).savefig("network.png")

`accumulate` turns coded lines into one connection profile per unit, `fit`
normalises, centres and rotates the profiles and places the codes as nodes,
`ccd` suggests a window length, `plot_network` draws the result. Bad input
raises `WexaError` with a one-line message.
"""
from __future__ import annotations

import importlib
from pkgutil import extend_path
from typing import TYPE_CHECKING

# The compiled part of the package (wexa._engine) may sit in another wexa/
# folder on sys.path than the Python modules: a build directory beside a
# source checkout. Modules are looked up in the first folder first.
__path__ = extend_path(__path__, __name__)

__version__ = "0.1.0"

# Where each public name lives. The package imports its modules (and with
# them numpy, pandas, matplotlib and the compiled core) only when a name is
# first used, so that `wexa --help` and `wexa --version` answer at once.
_EXPORTS = {
    "Accumulation": "accumulation", "accumulate": "accumulation",
    "CcdResult": "_ccd", "ccd": "_ccd",
    "WexaError": "errors", "WexaWarning": "errors",
    "EXAMPLE": "example_data", "ExampleDesign": "example_data", "generate_example": "example_data",
    "load_example": "example_data",
    "Model": "model", "fit": "model",
    "plot_network": "plotting", "plot_group_networks": "plotting", "save_figure": "pictures",
    "Projection": "projection", "project": "projection",
    "GeneralizedRotation": "rotations", "MeansRotation": "rotations",
    "REST": "groups", "group_summary": "groups",
    "trajectories": "_trajectories", "trajectory_means": "_trajectories", "plot_trajectories": "_trajectories",
    "separation": "_separation", "target_association": "_separation", "group_differences": "_separation",
    "Clusters": "design",
    "read_table": "formats",
}

__all__ = list(_EXPORTS)


def __getattr__(name: str):
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module 'wexa' has no attribute {name!r}")
    value = getattr(importlib.import_module(f".{module}", __name__), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_EXPORTS))


if TYPE_CHECKING:  # names for type checkers and editors; imported lazily above
    from .accumulation import Accumulation, accumulate  # noqa: F401
    from ._ccd import CcdResult, ccd  # noqa: F401
    from .errors import WexaError, WexaWarning  # noqa: F401
    from .example_data import EXAMPLE, ExampleDesign, generate_example, load_example  # noqa: F401
    from .formats import read_table  # noqa: F401
    from .model import Model, fit  # noqa: F401
    from .pictures import save_figure  # noqa: F401
    from .plotting import plot_group_networks, plot_network  # noqa: F401
    from .projection import Projection, project  # noqa: F401
    from .groups import REST, group_summary  # noqa: F401
    from .rotations import GeneralizedRotation, MeansRotation  # noqa: F401
    from ._trajectories import plot_trajectories, trajectories, trajectory_means  # noqa: F401
    from .design import Clusters  # noqa: F401
    from ._separation import group_differences, separation, target_association  # noqa: F401
