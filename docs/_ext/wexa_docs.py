"""Sphinx helpers of the libwexa documentation.

``.. wexa-command::`` documents the ``wexa`` command from the parser that
the command itself uses (``wexa.cli.build_parser()``), so that the page
cannot drift from the command: every subcommand with its usage line,
description and options, as ``program``/``option`` entries that the
``:option:`` role can link to.

At build start the interactive page of the bundled example is written into
the HTML output (``example-model.html``), and the API page is checked to
list every public name of ``wexa``.
"""
from __future__ import annotations

import argparse
import re
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

_SPECIAL = re.compile(r"([\\`*_|\[\]<>:])")


def _escape(text: str) -> str:
    """Plain text as reStructuredText that renders as the same text."""
    return _SPECIAL.sub(r"\\\1", text)


def _option_signature(action: argparse.Action, formatter: argparse.HelpFormatter) -> str:
    if not action.option_strings:
        return formatter._get_default_metavar_for_positional(action) if action.metavar is None else action.metavar
    if action.nargs == 0:
        return ", ".join(action.option_strings)
    args = formatter._format_args(action, formatter._get_default_metavar_for_optional(action))
    return ", ".join(f"{o} {args}" for o in action.option_strings)


def _subcommands(parser: argparse.ArgumentParser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            helps = {a.dest: a.help for a in action._choices_actions}
            for name, sub in action.choices.items():
                yield name, sub, helps.get(name)


def _expand_help(action: argparse.Action) -> str:
    text = action.help or ""
    if "%" in text:
        params = dict(vars(action), prog="wexa")
        if params.get("choices") is not None:
            params["choices"] = ", ".join(map(str, params["choices"]))
        text = text % params
    return text


def _parser_lines(program: str, parser: argparse.ArgumentParser) -> list[str]:
    formatter = parser._get_formatter()
    lines = [f".. program:: {program}", ""]
    usage = parser.format_usage().strip()
    usage = usage[len("usage: "):] if usage.startswith("usage: ") else usage
    lines += [".. code-block:: text", ""] + ["   " + line for line in usage.splitlines()] + [""]
    if parser.description:
        lines += [_escape(parser.description), ""]
    for action in parser._actions:
        if isinstance(action, (argparse._SubParsersAction, argparse._HelpAction)) or action.help == argparse.SUPPRESS:
            continue
        signature = _option_signature(action, formatter)
        lines += [f".. option:: {signature}", ""]
        text = _expand_help(action)
        if action.required and action.option_strings:
            text += " (required)"
        if isinstance(action, argparse._VersionAction):
            text = text or "print the version and exit"
        for part in text.splitlines() or [""]:
            lines.append("   " + _escape(part))
        lines.append("")
    return lines


class WexaCommand(SphinxDirective):
    """Render the ``wexa`` command's parser: the top level, then one section
    per subcommand."""

    has_content = False

    def run(self):
        import os

        from wexa.cli import build_parser

        # argparse wraps usage lines at the terminal's width: that of a page.
        columns = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "74"
        try:
            parser = build_parser()
            lines = _parser_lines("wexa", parser)
            for name, sub, short in _subcommands(parser):
                title = f"wexa {name}"
                lines += [title, "-" * len(title), ""]
                if short:
                    lines += [_escape(short[:1].upper() + short[1:]) + ".", ""]
                lines += _parser_lines(title, sub)
        finally:
            if columns is None:
                os.environ.pop("COLUMNS", None)
            else:
                os.environ["COLUMNS"] = columns
        container = nodes.section()
        container.document = self.state.document
        self.state.nested_parse(StringList(lines, source="wexa.cli.build_parser()"), self.content_offset,
                                container, match_titles=True)
        return container.children


class LibwexaFunctions(SphinxDirective):
    """``autofunction`` for every function of ``_libwexa``, in the order the
    module registers them (the module's own docstrings and signatures)."""

    has_content = False

    def run(self):
        import _libwexa

        names = [name for name, value in vars(_libwexa).items()
                 if not name.startswith("_") and callable(value)]
        lines = []
        for name in names:
            lines += [f".. autofunction:: _libwexa.{name}", ""]
        container = nodes.section()
        container.document = self.state.document
        self.state.nested_parse(StringList(lines, source="_libwexa"), self.content_offset, container)
        return container.children


def _check_api_page(app) -> None:
    """Warn (an error under -W) when the API page misses a public name."""
    import wexa

    page = Path(app.srcdir) / "reference" / "api.rst"
    text = page.read_text(encoding="utf-8")
    listed = set(re.findall(r"^\s{3,}([A-Za-z_][A-Za-z0-9_]*)\s*$", text, flags=re.M))
    missing = sorted(set(wexa.__all__) - listed)
    if missing:
        logger.warning("reference/api.rst does not list the public names %s of wexa.__all__", ", ".join(missing),
                       location=str(page))


def _write_example_page(app) -> None:
    """The interactive page of the bundled example, linked from the guides."""
    if app.builder.format != "html":
        return
    import wexa

    table = wexa.load_example()
    design = wexa.EXAMPLE
    acc = wexa.accumulate(table, units=list(design.units), conversation=list(design.conversation),
                          codes=list(design.codes), window=design.window, keep_lines=5, progress=False)
    model = wexa.fit(acc, wexa.MeansRotation(design.group_column, *design.groups))
    out = Path(app.outdir)
    out.mkdir(parents=True, exist_ok=True)
    model.to_html(out / "example-model.html", title="wexa: the bundled example (means rotation)")


_SCRAPED: dict[str, list] = {}


def scrape_figures(block, block_vars, gallery_conf):
    """Image scraper of sphinx-gallery for the figures that the package draws
    without pyplot (``wexa.plot_network`` and its kin return a
    ``matplotlib.figure.Figure`` that pyplot does not know): every such
    figure that the example's variables hold and that was not shown yet is
    saved beside the page. Figures of pyplot are left to its own scraper,
    which must run after this one (it closes them)."""
    from matplotlib.figure import Figure
    from sphinx_gallery.scrapers import figure_rst

    seen = _SCRAPED.setdefault(block_vars["src_file"], [])
    new = []
    for value in block_vars["example_globals"].values():
        if not isinstance(value, Figure) or any(value is old for old in seen + new):
            continue
        if value.canvas.manager is not None:  # a pyplot figure: never ours, even once closed
            seen.append(value)
        else:
            new.append(value)
    paths = []
    for figure, path in zip(new, block_vars["image_path_iterator"]):
        figure.savefig(path, dpi=110)
        seen.append(figure)
        paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])


_BARS = re.compile(r"(?<![\w\\|])\|([^|\n`]+)\|(?![\w|])")


def _literal_bars(app, what, name, obj, options, lines) -> None:
    """Docstrings write absolute values as ``|x|``, which reStructuredText
    reads as a substitution: keep the bars as text."""
    for i, line in enumerate(lines):
        if "|" in line and not line.lstrip().startswith(("+", "|")):
            lines[i] = _BARS.sub(lambda m: "\\|" + m.group(1) + "\\|", line)


def _verbatim_core_docstrings(app, what, name, obj, options, lines) -> None:
    """The compiled module's docstrings are plain text, as ``help()`` shows
    them: keep them so (a literal block) instead of reading them as markup."""
    if not name.startswith("_libwexa."):
        return
    text = (getattr(obj, "__doc__", None) or "").expandtabs().splitlines()
    short = name.split(".", 1)[1]
    if text and text[0].startswith(short + "("):  # the signature line, shown above
        text = text[1:]
    while text and not text[0].strip():
        text = text[1:]
    lines[:] = [".. code-block:: text", ""] + ["   " + line for line in text] + [""] if text else []


def setup(app):
    app.connect("autodoc-process-docstring", _literal_bars, priority=400)
    app.connect("autodoc-process-docstring", _verbatim_core_docstrings, priority=900)
    app.add_directive("wexa-command", WexaCommand)
    app.add_directive("libwexa-functions", LibwexaFunctions)
    app.connect("builder-inited", _check_api_page)
    app.connect("builder-inited", _write_example_page)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
