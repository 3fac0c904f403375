"""The interactive page: what it embeds (without a browser) and what a reader
can do with it (in headless Chromium, marked `browser`)."""
import dataclasses
import json
import re

import numpy as np
import pandas as pd
import pytest

import wexa
from conftest import SOURCE
from wexa.viewer import page_html, script_json

SCREENSHOTS = SOURCE.parent / "build" / "screenshots"

# Names that would break out of an element or a script if they were ever
# written into the page as markup or code.
HOSTILE_CODES = ["</script>A", "<b>B</b>", "C\"'&amp;", "D \u00e9\u540d\u2029"]
HOSTILE_NAMES = ["</script><script>window.pwned = 1</script>", "<img src=x onerror=\"window.pwned = 1\">",
                 "\"quoted\" & 'single' <!--", "\u00dcn\u00efc\u00f8d\u00e9 \u540d\u524d\u2028next"]
HOSTILE_GROUPS = ["<i>g</i>", "h & \"k\""]


def hostile_table(seed=11):
    rng = np.random.default_rng(seed)
    rows = []
    for unit in range(8):
        for line in range(30):
            rows.append({"grp": HOSTILE_GROUPS[unit % 2], "who": f"{HOSTILE_NAMES[unit % 4]} #{unit}",
                         "conv": unit // 4, "said": f"{HOSTILE_NAMES[line % 4]} ({line})",
                         **{code: int(rng.random() < 0.25 + 0.1 * ((unit + i) % 3))
                            for i, code in enumerate(HOSTILE_CODES)}})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def hostile_model():
    acc = wexa.accumulate(hostile_table(), units=["grp", "who"], conversation="conv", codes=HOSTILE_CODES,
                          window=3, keep_lines=4, text="said")
    return wexa.fit(acc, wexa.MeansRotation("grp", *HOSTILE_GROUPS))


@pytest.fixture(scope="module")
def example_lines_model(example_table):
    setup = wexa.EXAMPLE
    acc = wexa.accumulate(example_table, units=list(setup.units), conversation=list(setup.conversation),
                          codes=list(setup.codes), window=setup.window, keep_lines=5)
    return wexa.fit(acc, wexa.MeansRotation(setup.group_column, *setup.groups), dims=3)


def embedded(page):
    start = page.index('<script type="application/json" id="wexa-data">') + len(
        '<script type="application/json" id="wexa-data">')
    return page[start:page.index("</script>", start)], page[:start] + page[page.index("</script>", start):]


# ---- without a browser ----

@pytest.mark.parametrize("text", HOSTILE_NAMES + HOSTILE_CODES + ["\ud800 lone surrogate", "a\u2028b\u2029c"])
def test_embedded_json_has_nothing_a_script_element_reacts_to(text):
    encoded = script_json({"name": text, "list": [text, 1.5, None]})
    assert not set(encoded) & set("<>&\u2028\u2029") and encoded.isascii()
    assert json.loads(encoded) == {"name": text, "list": [text, 1.5, None]}


def test_page_embeds_hostile_names_verbatim_as_data_only(hostile_model):
    page = page_html(hostile_model)
    data_text, rest = embedded(page)
    # Exactly the page's own two scripts; the data closed nothing and opened nothing.
    assert page.count("</script>") == 2 and page.count("<script") == 2
    assert "pwned" not in rest and not re.search(r"\b(src|href)\s*=", rest)  # nothing loaded from outside
    data = json.loads(data_text)
    assert data["codes"] == HOSTILE_CODES
    columns = {c["name"]: c for c in data["units"]["columns"]}
    assert columns["grp"]["levels"] == HOSTILE_GROUPS
    assert {f"{HOSTILE_NAMES[u % 4]} #{u}" for u in range(8)} == set(columns["who"]["levels"])
    assert set(data["lines"]["text"]) <= {f"{HOSTILE_NAMES[i % 4]} ({i})" for i in range(30)}
    assert data["title"] == f"wexa model: grp {HOSTILE_GROUPS[0]} \u2212 {HOSTILE_GROUPS[1]}"


def test_page_numbers_match_the_model(example_lines_model):
    model = example_lines_model
    data = json.loads(embedded(page_html(model, column="condition", groups=["control"]))[0])
    assert [d["name"] for d in data["dims"]] == ["MR1", "SVD2", "SVD3"]
    np.testing.assert_allclose(data["points"][2], model.points["SVD3"], rtol=1e-5, atol=1e-9)
    np.testing.assert_allclose(data["nodes"][0], model.nodes["MR1"], rtol=1e-5, atol=1e-9)
    group = data["groups"][data["start"]["group"]]
    levels = data["units"]["columns"][group["column"]]["levels"]
    assert levels == ["control", "protocol"] and (data["start"]["a"], data["start"]["b"]) == (0, -1)
    control = (model.units["condition"] == "control").to_numpy()
    np.testing.assert_allclose(group["means"][0], model.connection_weights[control].mean(), rtol=1e-5)
    # By default the groups of the rotation come first, as in the static plot's legend.
    default = json.loads(embedded(page_html(model))[0])
    group = default["groups"][default["start"]["group"]]
    assert default["units"]["columns"][group["column"]]["levels"] == ["protocol", "control"]
    assert (default["start"]["a"], default["start"]["b"]) == (0, 1)
    assert len(data["lines"]["unit"]) == len(model.accumulation.lines)


@pytest.mark.parametrize("budget, keep", [(10 ** 9, 5), (150_000, None), (100, 0)])
def test_page_keeps_the_strongest_lines_that_fit_its_size(example_lines_model, monkeypatch, budget, keep):
    from wexa import viewer

    monkeypatch.setattr(viewer, "LINES_BUDGET_BYTES", budget)
    lines = json.loads(embedded(page_html(example_lines_model))[0])["lines"]
    kept = example_lines_model.accumulation.lines
    rank = kept.groupby(["unit", "connection"]).cumcount()
    keep = lines["keep"] if keep is None else keep
    assert 1 < keep < 5 if budget == 150_000 else lines["keep"] == keep
    # The page holds the strongest `keep` of every unit and connection.
    shown = kept[rank < keep]
    assert lines["unit"] == shown["unit"].tolist() and lines["row"] == shown["row"].tolist()
    assert lines["left_out"] == len(kept) - len(shown)
    assert len(script_json(lines)) <= budget + 200 or budget > 10 ** 6  # 200: the keys


def test_to_html_writes_the_page_and_reports_bad_input(example_model, tmp_path):
    written = example_model.to_html(tmp_path / "model.html")
    assert written == tmp_path / "model.html" and 20_000 < written.stat().st_size < 2_000_000
    assert json.loads(embedded(written.read_text(encoding="utf-8"))[0])["lines"] is None
    with pytest.raises(wexa.WexaError, match=r"^cannot write .*model\.html: No such file or directory$"):
        example_model.to_html(tmp_path / "absent" / "model.html")
    with pytest.raises(wexa.WexaError, match=r"^column 'colour' is not a unit column"):
        example_model.to_html(tmp_path / "x.html", column="colour")
    with pytest.raises(wexa.WexaError, match=r"^conf_level must lie between 0 and 1"):
        example_model.to_html(tmp_path / "x.html", conf_level=1.5)


# ---- in a browser ----

def open_page(driver, path):
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get(path.resolve().as_uri())
    WebDriverWait(driver, 20).until(
        lambda d: d.execute_script("return document.documentElement.getAttribute('data-ready')") == "true")
    driver.get_log("browser")  # only what happens from here on is checked afterwards


def problems(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]


def shot(driver, name):
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    driver.save_screenshot(str(SCREENSHOTS / name))


# A spot of the element that the mouse can reach: nothing drawn on top of it.
FREE_SPOT = """
const el = arguments[0], ctm = el.getScreenCTM();
const length = el.getTotalLength ? el.getTotalLength() : 0;
for (const f of [0.5, 0.4, 0.6, 0.3, 0.7, 0.25, 0.75, 0.2, 0.8, 0.15, 0.85]) {
  const p = length ? el.getPointAtLength(f * length)
                   : {x: el.cx.baseVal.value, y: el.cy.baseVal.value};
  const x = Math.round(ctm.a * p.x + ctm.c * p.y + ctm.e), y = Math.round(ctm.b * p.x + ctm.d * p.y + ctm.f);
  if (document.elementFromPoint(x, y) === el) { return [x, y]; }
}
return null;"""


def pointer(driver, element, click=False):
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    spot = driver.execute_script(FREE_SPOT, element)
    assert spot is not None, "nothing of the element is free to point at"
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(*spot)
    if click:
        actions.pointer_action.click()
    actions.perform()


def tooltip(driver):
    return driver.execute_script(
        "const t = document.getElementById('tooltip');"
        "return t.hidden ? null : Array.from(t.children, d => d.textContent);")


def free_points(driver, level=None):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('circle.pt')).filter(p => {
          if (arguments[0] !== null && p.getAttribute('data-level') !== String(arguments[0])) return false;
          const r = p.getBoundingClientRect();
          return r.width > 0 && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === p;
        });""", level)


def lines_tables(driver):
    return driver.execute_script("""
        return Array.from(document.querySelectorAll('#lines-tables h3'), h => {
          const table = h.nextElementSibling && h.nextElementSibling.tagName === 'TABLE' ? h.nextElementSibling : null;
          return [h.textContent, table ? Array.from(table.tBodies[0].rows,
                                                    r => Array.from(r.cells, c => c.textContent)) : []];
        });""")


@pytest.mark.browser
def test_reader_explores_the_example_model(browser, example_lines_model, tmp_path):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    model = example_lines_model
    page = model.to_html(tmp_path / "model.html")
    open_page(browser, page)
    shot(browser, "example-start.png")

    # Node names stay readable: no label covers a node or another label,
    # although two nodes of the example lie almost on top of each other.
    overlaps = browser.execute_script("""
        const boxes = Array.from(document.querySelectorAll('text.node-label'), t => t.getBBox());
        const nodes = Array.from(document.querySelectorAll('circle.node'), c => [Number(c.getAttribute('cx')),
            Number(c.getAttribute('cy')), Number(c.getAttribute('r'))]);
        const hit = (b, [x, y, r]) => Math.hypot(Math.max(b.x - x, 0, x - b.x - b.width),
            Math.max(b.y - y, 0, y - b.y - b.height)) < r;
        const meet = (b, o) => b.x < o.x + o.width && o.x < b.x + b.width && b.y < o.y + o.height && o.y < b.y + b.height;
        const found = [];
        boxes.forEach((b, i) => { nodes.forEach((n, j) => { if (hit(b, n)) found.push(['node', i, j]); });
            boxes.forEach((o, j) => { if (j > i && meet(b, o)) found.push(['label', i, j]); }); });
        return found;""")
    assert overlaps == []

    # Hover: the unit's key, and its coordinates in the plane shown.
    point = free_points(browser)[0]
    i = int(point.get_attribute("data-i"))
    pointer(browser, point)
    unit = model.points.iloc[i]
    assert tooltip(browser) == [f"{unit['condition']} / {unit['team']} / {unit['speaker']}",
                                f"MR1 = {unit['MR1']:.3f}, SVD2 = {unit['SVD2']:.3f}"]
    shot(browser, "example-hover.png")

    # Toggle a group: its points disappear, the other group's stay.
    levels = {"protocol": "0", "control": "1"}
    shown = "return Array.from(document.querySelectorAll('circle.pt')).filter(p => p.getAttribute('data-level')" \
            " === arguments[0] && getComputedStyle(p).display !== 'none').length"
    toggle = browser.find_element(By.CSS_SELECTOR, f"#groups input[data-level='{levels['control']}']")
    toggle.click()
    assert browser.execute_script(shown, levels["control"]) == 0
    assert browser.execute_script(shown, levels["protocol"]) == 36
    shot(browser, "example-control-hidden.png")
    toggle.click()
    assert browser.execute_script(shown, levels["control"]) == 30

    # Raise the edge threshold: only edges of at least half the strongest's weight stay.
    widths = "return Array.from(document.querySelectorAll('.edge'), e => Number(e.getAttribute('stroke-width')))"
    before = browser.execute_script(widths)
    browser.execute_script("const t = document.getElementById('threshold'); t.value = 50;"
                           "t.dispatchEvent(new Event('input'));")
    after = browser.execute_script(widths)
    assert 0 < len(after) < len(before) and min(after) >= 1.5 + 10 * 0.5 and max(after) == max(before)
    shot(browser, "example-threshold.png")
    browser.execute_script("const t = document.getElementById('threshold'); t.value = 0;"
                           "t.dispatchEvent(new Event('input'));")

    # Switch dimensions: the points move to their SVD3 coordinates.
    Select(browser.find_element(By.ID, "dim-x")).select_by_value("2")
    cx = browser.execute_script("return Array.from(document.querySelectorAll('circle.pt'),"
                                " p => [Number(p.getAttribute('data-i')), Number(p.getAttribute('cx'))]);")
    order = [c for _, c in sorted(cx)]
    assert np.corrcoef(order, model.points["SVD3"])[0, 1] > 0.9999
    assert browser.find_element(By.CSS_SELECTOR, "#axes text").text.startswith("x: SVD3 (")
    shot(browser, "example-svd3.png")
    Select(browser.find_element(By.ID, "dim-x")).select_by_value("0")

    # Click the strongest edge of the difference: the lines behind it, per group.
    widest = browser.execute_script(
        "return Array.from(document.querySelectorAll('.edge')).sort((p, q) =>"
        " q.getAttribute('stroke-width') - p.getAttribute('stroke-width'))[0];")
    k = int(widest.get_attribute("data-k"))
    pointer(browser, widest)
    acc = model.accumulation
    a, b = acc.codes[acc.connection_from[k]], acc.codes[acc.connection_to[k]]
    assert tooltip(browser)[0] == f"{a} \u2013 {b}"
    pointer(browser, widest, click=True)
    assert browser.find_element(By.ID, "lines-title").text == f"Lines behind {a} \u2013 {b}"
    tables = lines_tables(browser)
    lines = acc.lines[acc.lines["connection"] == k]
    for (heading, rows), group in zip(tables, ["protocol", "control"]):
        mine = lines[(acc.units["condition"].to_numpy()[lines["unit"]] == group)]
        mine = mine.sort_values(["weight", "row"], ascending=[False, True])
        assert heading == f"condition = {group}: {len(mine)} kept lines"
        # Binary: every line adds 1, so no weight column; each line is listed
        # with the earlier line that brought the other code.
        expected = [[f"{group} / {acc.units['team'].iloc[u]} / {acc.units['speaker'].iloc[u]}", conv, str(line),
                     str(row), str(earlier_line), str(earlier_row)] for u, conv, line, row, earlier_line, earlier_row in
                    mine[["unit", "conversation", "line", "row", "earlier_line", "earlier_row"]].head(30)
                    .itertuples(index=False)]
        assert rows == expected
        assert any(r[2] != r[4] for r in rows) and all(int(r[4]) <= int(r[2]) for r in rows)
    assert len(tables) == 2
    assert browser.find_element(By.ID, "lines-note").text.startswith(
        "Binary accumulation: every line listed adds 1 to this connection, so the lines kept are the first")
    shot(browser, "example-lines.png")
    assert problems(browser) == []


@pytest.mark.browser
def test_hostile_names_stay_text_in_the_browser(browser, hostile_model, tmp_path):
    from selenium.webdriver.common.by import By

    # A unit without coordinates (NaN, null in the page) is left out of the plane, not put at 0.
    points = hostile_model.points.copy()
    points.iloc[7, points.columns.get_indexer(["MR1", "SVD2"])] = np.nan
    page = dataclasses.replace(hostile_model, points=points).to_html(tmp_path / "model.html")
    open_page(browser, page)
    assert browser.execute_script("return document.querySelector('circle.pt[data-i=\"7\"]').getAttribute('cx')") == "-100"
    assert browser.execute_script("return window.pwned") is None
    assert browser.execute_script("return document.querySelectorAll('script, img, b, i').length") == 2
    assert browser.title == f"wexa model: grp {HOSTILE_GROUPS[0]} \u2212 {HOSTILE_GROUPS[1]}"
    labels = browser.execute_script("return Array.from(document.querySelectorAll('.node-label'), t => t.textContent)")
    assert labels == HOSTILE_CODES
    toggles = browser.execute_script("return Array.from(document.querySelectorAll('#groups label'), l => l.textContent)")
    assert toggles == [f"{g} (n = 4)" for g in HOSTILE_GROUPS]

    point = free_points(browser)[0]
    i = int(point.get_attribute("data-i"))
    pointer(browser, point)
    unit = hostile_model.units.iloc[i]
    assert tooltip(browser)[0] == f"{unit['grp']} / {unit['who']}"
    shot(browser, "hostile-hover.png")

    # Select the unit, then read the lines (with their text) behind an edge.
    pointer(browser, point, click=True)
    assert browser.find_element(By.ID, "selection").get_attribute("textContent") == f"{unit['grp']} / {unit['who']}"
    edge = browser.find_elements(By.CSS_SELECTOR, ".edge")[-1]
    k = int(edge.get_attribute("data-k"))
    pointer(browser, edge, click=True)
    (heading, rows), = lines_tables(browser)
    lines = hostile_model.accumulation.lines
    mine = lines[(lines["unit"] == i) & (lines["connection"] == k)]
    assert heading == f"unit {unit['grp']} / {unit['who']}: {len(mine)} kept line" + ("" if len(mine) == 1 else "s")
    mine = mine.sort_values(["weight", "row"], ascending=[False, True])
    # The line's text, then the earlier line's, or a note where the line
    # brought both codes itself.
    assert [tuple(r[-4:]) for r in rows] == [
        (text, str(line), str(row), "(the same line)" if row == r else earlier)
        for text, line, row, r, earlier in mine[["text", "earlier_line", "earlier_row", "row", "earlier_text"]]
        .itertuples(index=False)]
    assert all(r[0] == f"{unit['grp']} / {unit['who']}" for r in rows)
    assert browser.execute_script("return window.pwned") is None
    shot(browser, "hostile-lines.png")
    assert problems(browser) == []


# Label boxes that leave the plot or cover a node, a loop, a group mean or
# another label, as the browser lays them out.
LABEL_PROBLEMS = """
const svg = document.getElementById('plot'), W = svg.viewBox.baseVal.width, H = svg.viewBox.baseVal.height;
const labels = Array.from(document.querySelectorAll('text.node-label'));
const boxes = labels.map(t => t.getBBox());
const circle = c => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy')), Number(c.getAttribute('r'))];
const round = Array.from(document.querySelectorAll('circle.node, circle.loop'), circle);
const means = Array.from(document.querySelectorAll('rect.mean'), m => m.getBBox());
const hit = (b, [x, y, r]) => Math.hypot(Math.max(b.x - x, 0, x - b.x - b.width),
    Math.max(b.y - y, 0, y - b.y - b.height)) < r;
const meet = (b, o) => b.x < o.x + o.width && o.x < b.x + b.width && b.y < o.y + o.height && o.y < b.y + b.height;
const found = [];
boxes.forEach((b, i) => {
  const name = labels[i].textContent;
  if (b.x < 0 || b.y < 0 || b.x + b.width > W || b.y + b.height > H) found.push(['outside', name]);
  round.forEach(n => { if (hit(b, n)) found.push(['circle', name]); });
  means.forEach(m => { if (meet(b, m)) found.push(['mean', name]); });
  boxes.forEach((o, j) => { if (j > i && meet(b, o)) found.push(['label', name, labels[j].textContent]); });
});
return found;"""


@pytest.mark.browser
@pytest.mark.parametrize("n_codes", [8, 15])
def test_ordered_page_draws_arcs_heads_and_loops_with_readable_labels(browser, tmp_path, n_codes):
    from selenium.webdriver.common.by import By
    from test_wexa_plotting import chain_table

    table, codes = chain_table(n_codes)
    # A long name on the node furthest left was cut at the plot's edge.
    long_name = "a long code name that reaches far"
    table = table.rename(columns={codes[0]: long_name})
    codes = [long_name] + codes[1:]
    acc = wexa.accumulate(table, units=["cond", "team", "speaker"], conversation="team", codes=codes, window=3,
                          ordered=True)
    model = wexa.fit(acc, wexa.MeansRotation("cond", "a", "b"))
    open_page(browser, model.to_html(tmp_path / "model.html"))
    shot(browser, f"ordered-{n_codes}-codes.png")
    assert browser.execute_script(LABEL_PROBLEMS) == []
    arcs = browser.find_elements(By.CSS_SELECTOR, "path.edge")
    heads = browser.find_elements(By.CSS_SELECTOR, "path.arrowhead")
    loops = browser.find_elements(By.CSS_SELECTOR, "circle.loop")
    assert len(arcs) == len(heads) > n_codes and 0 < len(loops) <= n_codes
    # Loops stay whole inside the plot.
    assert browser.execute_script("""
        const svg = document.getElementById('plot'), W = svg.viewBox.baseVal.width, H = svg.viewBox.baseVal.height;
        return Array.from(document.querySelectorAll('circle.loop'), c => c.getBBox()).filter(
          b => b.x < 0 || b.y < 0 || b.x + b.width > W || b.y + b.height > H).length""") == 0
    # Heads grow with their edge.
    sizes = browser.execute_script(
        "return Array.from(document.querySelectorAll('path.edge'), (e, i) => [Number(e.getAttribute('stroke-width')),"
        " document.querySelectorAll('path.arrowhead')[i].getBBox()]).map(([w, b]) => [w, Math.max(b.width, b.height)])")
    sizes.sort()
    assert all(head > width for width, head in sizes) and sizes[-1][1] > sizes[0][1]

    # Zoomed in on the points: the nodes shown are whole, their labels still clear.
    browser.find_element(By.ID, "zoom").click()
    shot(browser, f"ordered-{n_codes}-codes-zoom.png")
    assert browser.execute_script(LABEL_PROBLEMS) == []
    assert browser.execute_script("""
        const svg = document.getElementById('plot'), W = svg.viewBox.baseVal.width, H = svg.viewBox.baseVal.height;
        return Array.from(document.querySelectorAll('circle.node'), c => c.getBBox()).filter(
          b => b.x < 0 || b.y < 0 || b.x + b.width > W || b.y + b.height > H).length""") == 0
    browser.find_element(By.ID, "zoom").click()

    # A loop is a connection like the others: it lists its own lines, here
    # none were kept, and the page says so without naming a way of running.
    loop = browser.find_elements(By.CSS_SELECTOR, "circle.loop")[-1]  # drawn anew after the zoom
    k = int(loop.get_attribute("data-k"))
    assert acc.connection_from[k] == acc.connection_to[k]
    pointer(browser, loop, click=True)
    assert browser.find_element(By.ID, "lines-note").text == (
        "The lines behind the connections were not kept for this model, so they cannot be listed here. They can "
        "only be kept when the whole table is read at once: wexa fit --html keeps them for a CSV or Excel file, "
        "and in Python accumulate(..., keep_lines=N) does; data read in chunks (Parquet files, --chunk-lines) or "
        "on a Dask cluster keep none.")
    assert problems(browser) == []


@pytest.mark.browser
def test_a_run_whose_page_has_no_room_for_lines_keeps_none_and_says_so(browser, example_table, tmp_path,
                                                                        monkeypatch):
    from selenium.webdriver.common.by import By

    from wexa import pipeline, viewer

    setup = wexa.EXAMPLE
    settings = pipeline.RunSettings(units=list(setup.units), conversation=list(setup.conversation),
                                    codes=list(setup.codes), window=setup.window, html=True,
                                    groups=[(setup.group_column, *setup.groups)], permutations=9)
    # Room for fewer lines than the example's units and connections.
    monkeypatch.setattr(viewer, "LINES_BUDGET_BYTES", 1000)
    result = pipeline.run(settings, example_table, out=tmp_path / "run")
    pairs = int(np.count_nonzero(result.model.accumulation.connection_weights.to_numpy()))
    assert result.model.accumulation.lines is None and result.lines_omitted == pairs > 1000 // 32
    data = json.loads(embedded((tmp_path / "run" / "model.html").read_text(encoding="utf-8"))[0])
    assert data["lines"]["keep"] == 0 and data["lines"]["omitted"] == pairs and data["lines"]["unit"] == []
    open_page(browser, tmp_path / "run" / "model.html")
    widest = browser.execute_script(
        "return Array.from(document.querySelectorAll('.edge')).sort((p, q) =>"
        " q.getAttribute('stroke-width') - p.getAttribute('stroke-width'))[0];")
    pointer(browser, widest, click=True)
    assert browser.find_element(By.ID, "lines-note").text == (
        f"The lines behind the connections were not kept: {pairs} units and connections have some, more than this "
        "page has room for at one line each. In Python, accumulate(..., keep_lines=N) keeps them.")
    shot(browser, "lines-omitted.png")
    assert problems(browser) == []
    # With room for them the run keeps them, as the page can show some.
    monkeypatch.setattr(viewer, "LINES_BUDGET_BYTES", 2_000_000)
    kept = pipeline.run(settings, example_table)
    assert kept.lines_omitted == 0 and len(kept.model.accumulation.lines) > 0


def test_a_run_counts_the_lines_of_the_units_it_fits(example_table, monkeypatch):
    from wexa import pipeline, viewer

    setup = wexa.EXAMPLE
    settings = pipeline.RunSettings(units=list(setup.units), conversation=list(setup.conversation),
                                    codes=list(setup.codes), window=setup.window, html=True, where="team == 'T01'")
    # Room for a line per connection of one team's 5 speakers, not for all 66 units'.
    monkeypatch.setattr(viewer, "LINES_BUDGET_BYTES", 32 * 28 * 5)
    result = pipeline.run(settings, example_table)
    lines = result.model.accumulation.lines
    assert result.lines_omitted == 0 and len(lines) and set(lines["unit"]) <= set(range(5))
