"""The module's surface in one place: names, their order, signatures,
defaults and docstrings, compared with the committed reference stub (as
nanobind's own tests do with their .pyi.ref files). A change to any of them
shows here as a diff that a reviewer reads."""
import difflib
from pathlib import Path

import _libwexa
from nanobind.stubgen import StubGen

REFERENCE = Path(__file__).with_name("_libwexa.pyi.ref")


def test_generated_stub_matches_the_reference(tmp_path):
    # Generated in this process: a child interpreter would run outside the
    # sanitized stage's leak accounting.
    generator = StubGen(module=_libwexa, quiet=True, output_file=tmp_path / "_libwexa.pyi")
    generator.put(_libwexa)
    want, got = REFERENCE.read_text().splitlines(), generator.get().splitlines()
    diff = "\n".join(difflib.unified_diff(want, got, "reference", "generated", lineterm=""))
    assert not diff, "the module's surface changed:\n" + diff
