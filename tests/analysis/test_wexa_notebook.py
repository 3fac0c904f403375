"""Results in a notebook: the summaries a cell shows, and the interactive
page inside the notebook, run through a real kernel (nbclient) and looked at
in headless Chromium (marked `browser`)."""
import html
import re

import pytest

import wexa
from conftest import SOURCE, child_environment
from test_wexa_viewer import HOSTILE_CODES, HOSTILE_GROUPS, SCREENSHOTS, hostile_table, problems
from wexa.viewer import page_frame, page_html

EXAMPLE = SOURCE.parent / "examples" / "in_a_notebook.py"


@pytest.fixture(scope="module")
def hostile():
    acc = wexa.accumulate(hostile_table(), units=["grp", "who"], conversation="conv", codes=HOSTILE_CODES,
                          window=3, keep_lines=2)
    return acc, wexa.fit(acc, wexa.MeansRotation("grp", *HOSTILE_GROUPS))


def test_summaries_escape_every_name_and_never_hold_the_page(hostile):
    acc, model = hostile
    for shown in (acc._repr_html_(), model._repr_html_(), model.project(acc)._repr_html_()):
        # The data's names are text: none of their markup survives.
        assert not re.search(r"<(script|b|img|i)\b", shown) and "<iframe" not in shown
        assert html.escape(HOSTILE_CODES[0]) in shown
        assert len(shown) < 5000
    text = model._repr_html_()
    assert "means rotation (grp: " + html.escape(HOSTILE_GROUPS[0]) in text
    # One row per fitted dimension, with the fit's numbers.
    for row in model.goodness_of_fit.itertuples():
        assert (f"<td style=\"text-align:right\">{row.r:.3f}</td><td style=\"text-align:right\">"
                f"[{row.ci_lower:.3f}, {row.ci_upper:.3f}]</td>") in text
    assert "kept lines</th><td style=\"text-align:left\">" in acc._repr_html_()


def test_page_frame_holds_the_whole_page_and_nothing_else(hostile):
    _, model = hostile
    frame = page_frame(model, height=600)
    srcdoc = re.fullmatch(r'<iframe [^>]*sandbox="allow-scripts" [^>]*height: 600px;[^>]* srcdoc="([^"]*)">'
                          r"</iframe>", frame)
    assert srcdoc is not None
    assert html.unescape(srcdoc.group(1)) == page_html(model)


@pytest.mark.parametrize("height", [0, 199.5, "800", True, float("nan"), float("inf"), None])
def test_page_frame_refuses_a_height_that_is_no_pixel_count(hostile, height):
    with pytest.raises(wexa.WexaError, match=r"^height must be a whole number of pixels from 200 to 10000, "
                                             f"got {re.escape(repr(height))}$"):
        page_frame(hostile[1], height=height)


def test_show_outside_a_notebook_says_what_to_do_instead(hostile):
    with pytest.raises(wexa.WexaError, match=r"^Model.show\(\) needs a notebook; to_html\(path\) writes the page"):
        hostile[1].show()


# ---- the example, run as a notebook in a kernel ----

def as_notebook(path):
    """A `# %%` script as a notebook: one cell per marked block, markdown
    where the marker says so (its comment signs taken off)."""
    nbformat = pytest.importorskip("nbformat")
    cells = []
    for block in re.split(r"^# %%", path.read_text(encoding="utf-8"), flags=re.M)[1:]:
        head, _, body = block.partition("\n")
        if head.strip() == "[markdown]":
            text = "\n".join(re.sub(r"^# ?", "", line) for line in body.strip().splitlines())
            cells.append(nbformat.v4.new_markdown_cell(text))
        else:
            cells.append(nbformat.v4.new_code_cell(body.strip()))
    return nbformat.v4.new_notebook(cells=cells)


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    nbclient = pytest.importorskip("nbclient")
    pytest.importorskip("ipykernel")
    folder = tmp_path_factory.mktemp("notebook")
    notebook = as_notebook(EXAMPLE)
    # The kernel is a child process: it must find this checkout's package
    # (and be spared the leak report under the sanitizers), and draws with
    # its own inline backend.
    environment = child_environment()
    with pytest.MonkeyPatch.context() as patch:
        for name in ("PYTHONPATH", "ASAN_OPTIONS"):
            if name in environment:
                patch.setenv(name, environment[name])
        patch.delenv("MPLBACKEND", raising=False)
        nbclient.NotebookClient(notebook, kernel_name="python3", timeout=300,
                                resources={"metadata": {"path": str(folder)}}).execute()
    return [cell for cell in notebook.cells if cell.cell_type == "code"]


def outputs(cell, kind):
    return [out["data"] for out in cell.outputs if out.get("output_type") == kind]


def test_example_notebook_shows_summaries_the_plot_and_the_page(executed):
    accumulation, model, plot, show = executed
    assert all(out["output_type"] != "error" for cell in executed for out in cell.outputs)
    summary, = outputs(accumulation, "execute_result")
    assert summary["text/html"].startswith('<div class="wexa-summary"><strong>wexa Accumulation</strong>')
    assert "66, by condition, team, speaker" in summary["text/html"]
    assert summary["text/plain"].startswith("<Accumulation: 66 units x 28 connections")
    summary, = outputs(model, "execute_result")
    assert "means rotation (condition: protocol vs control)" in summary["text/html"]
    assert "<iframe" not in summary["text/html"]
    # Whether the figure comes as a picture depends on the kernel's
    # matplotlib integration, not on wexa; that it is the figure does not.
    assert outputs(plot, "execute_result")[0]["text/plain"].startswith("<Figure size 1500x700 with 2 Axes>")
    frame, = outputs(show, "display_data")
    assert frame["text/html"].startswith('<iframe class="wexa-page"') and not outputs(show, "execute_result")


@pytest.mark.browser
def test_page_shown_in_the_notebook_works_in_the_browser(executed, browser, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    # The outputs as a notebook front end puts them into its own page.
    shown = "".join(f'<div class="output">{data["text/html"]}</div>' for cell in executed
                    for kind in ("execute_result", "display_data") for data in outputs(cell, kind)
                    if "text/html" in data)
    notebook = tmp_path / "notebook.html"
    notebook.write_text(f'<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>{shown}</body></html>',
                        encoding="utf-8")
    browser.get(notebook.resolve().as_uri())
    frame = browser.find_element(By.CSS_SELECTOR, "iframe.wexa-page")
    browser.execute_script("arguments[0].scrollIntoView()", frame)
    browser.switch_to.frame(frame)
    try:
        WebDriverWait(browser, 20).until(
            lambda d: d.execute_script("return document.documentElement.getAttribute('data-ready')") == "true")
        counts = browser.execute_script("return [document.querySelectorAll('circle.node').length,"
                                        " document.querySelectorAll('circle.pt').length,"
                                        " document.querySelectorAll('.edge').length]")
        assert counts[:2] == [8, 66] and counts[2] > 0
        # Sandboxed: the page cannot reach the notebook around it.
        assert browser.execute_script("try { return window.parent.document && 'reached'; }"
                                      " catch (e) { return 'blocked'; }") == "blocked"
    finally:
        browser.switch_to.default_content()
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(SCREENSHOTS / "notebook-show.png"))
    assert problems(browser) == []
