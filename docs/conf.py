"""Sphinx configuration of the libwexa documentation.

Build with ``bash scripts/build_docs.sh`` (HTML in build/docs). The pages use
the installed package, or the source tree's ``python/`` when the package is
not installed (the compiled modules must be importable either way).
"""
from __future__ import annotations

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE / "_ext"))
try:
    import wexa  # noqa: F401  (the installed package)
except ImportError:
    sys.path.insert(0, str(ROOT / "python"))
    import wexa  # noqa: F401

# The compiled modules themselves, not their type stubs: autodoc would
# otherwise load a native module's .pyi file in its place (and the examples
# would then call the stub's empty functions).
os.environ["SPHINX_AUTODOC_IGNORE_NATIVE_MODULE_TYPE_STUBS"] = "1"
import _libwexa  # noqa: E402,F401
import wexa._engine  # noqa: E402,F401

# Pictures are drawn off screen.
os.environ.setdefault("MPLBACKEND", "Agg")

project = "libwexa"
author = "the libwexa developers"
copyright = "the libwexa developers"
version = release = wexa.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "myst_parser",
    "wexa_docs",
]

# Options such as --counts stay two hyphens, quotes stay as written.
smartquotes = False

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "**.ipynb_checkpoints", "tutorial_src/*.rst", "gallery_src/*.rst"]
templates_path = ["_templates"]

# A reference that does not resolve is an error (with -W).
nitpicky = True
nitpick_ignore_regex = [
    # Types named in the docstrings' parameter lists and signatures that have
    # no page here (numpy, pandas, matplotlib, the standard library).
    (r"py:class", r"(numpy|np|pandas|pd|matplotlib|networkx|nx|dask|os|pathlib|typing|collections)\..*"),
    (r"py:class", r"(optional|default.*|array-like|array_like|callable|iterable|sequence|mapping|scalar)"),
]

# autodoc / autosummary
autosummary_generate = True
autosummary_imported_members = False
autodoc_typehints = "none"          # the docstrings give the types
add_module_names = False

# numpydoc: render the docstrings' sections; do not list class members twice
# (the class pages list them) nor validate wording here.
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_validation_checks: set[str] = set()
numpydoc_xref_param_type = False

# Executed examples: the tutorial and the gallery.
sphinx_gallery_conf = {
    "examples_dirs": ["tutorial_src", "gallery_src"],
    "gallery_dirs": ["tutorial", "gallery"],
    "filename_pattern": r"/plot_",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "matplotlib_animations": False,
    # The package draws its figures without pyplot: they are collected from
    # the examples' variables (a figure is shown once it is assigned).
    "image_scrapers": ("wexa_docs.scrape_figures", "matplotlib"),
    "ignore_repr_types": r"matplotlib\.figure\.Figure",
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "show_signature": False,
    "min_reported_time": 1e9,
    "capture_repr": ("_repr_html_", "__repr__"),
}

# HTML
html_theme = "pydata_sphinx_theme"
html_title = f"libwexa {release}"
html_static_path = ["_static"]
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_sidebars = {"index": [], "getting_started": []}
html_show_sourcelink = False
html_copy_source = False
