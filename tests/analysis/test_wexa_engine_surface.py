"""The compiled part of the package, wexa._engine, has its stub generated
like _libwexa's: the committed python/wexa/_engine.pyi (which type checkers
and editors read) must be what nanobind's stub generator makes of the module.
After a change to the module's functions, regenerate it with

    python -m nanobind.stubgen -q -m wexa._engine -o python/wexa/_engine.pyi
"""
import difflib
from pathlib import Path

from nanobind.stubgen import StubGen

from conftest import SOURCE
from wexa import _engine

COMMITTED = SOURCE / "wexa" / "_engine.pyi"


def test_committed_stub_is_the_generated_one(tmp_path):
    # Generated in this process: a child interpreter would run outside the
    # sanitized stage's leak accounting.
    generator = StubGen(module=_engine, quiet=True, output_file=tmp_path / "_engine.pyi")
    generator.put(_engine)
    want, got = COMMITTED.read_text().splitlines(), generator.get().splitlines()
    diff = "\n".join(difflib.unified_diff(want, got, "committed", "generated", lineterm=""))
    assert not diff, "wexa._engine's surface changed; regenerate its stub (see this module):\n" + diff
