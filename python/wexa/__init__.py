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
from pkgutil import extend_path

# The compiled part of the package (wexa._engine) may sit in another wexa/
# folder on sys.path than the Python modules: a build directory beside a
# source checkout. Modules are looked up in the first folder first.
__path__ = extend_path(__path__, __name__)

from .accumulation import Accumulation, accumulate
from .ccd import CcdResult, ccd
from .errors import WexaError
from .example_data import EXAMPLE, ExampleDesign, generate_example, load_example
from .model import Model, fit
from .plotting import plot_network
from .rotations import GeneralizedRotation, MeansRotation
from .separation import separation

__version__ = "0.1.0"

__all__ = [
    "Accumulation", "accumulate", "CcdResult", "ccd", "WexaError", "EXAMPLE", "ExampleDesign",
    "generate_example", "load_example", "GeneralizedRotation", "MeansRotation", "Model", "fit",
    "separation", "plot_network",
]
