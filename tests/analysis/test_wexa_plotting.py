from dataclasses import replace

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.collections import LineCollection, PathCollection  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from matplotlib.patches import Circle, FancyArrowPatch  # noqa: E402

import wexa  # noqa: E402
from conftest import SOURCE  # noqa: E402
from wexa.plotting import OTHER, group_colours, plot_group_networks  # noqa: E402


SCREENSHOTS = SOURCE.parent / "build" / "screenshots"


def with_units(acc, **columns):
    return replace(acc, units=acc.units.assign(**columns))


@pytest.fixture(scope="module")
def designs(example_accumulation):
    """A numeric score and a three-arm column beside the example's units."""
    n = example_accumulation.n_units
    return with_units(example_accumulation, score=np.linspace(0.0, 10.0, n),
                      arm=np.array(["a", "b", "c"])[np.arange(n) % 3])


def label_problems(figure):
    """Node labels that overlap each other, a node's marker, a self-connection
    loop or a group mean, labels that stick out of their axes, and node
    markers cut by their axes' edge, as the saved picture shows them."""
    figure.canvas.draw()
    problems = []
    for ax in figure.axes:
        frame = ax.get_window_extent()
        boxes = [(t.get_text(), t.get_window_extent()) for t in ax.texts]
        markers = [c for c in ax.collections if isinstance(c, PathCollection) and c.get_zorder() == 4]
        nodes = []
        if markers:
            centres = ax.transData.transform(markers[0].get_offsets())
            radii = np.sqrt(markers[0].get_sizes()) / 2 * figure.dpi / 72
            nodes = list(zip(centres, np.broadcast_to(radii, len(centres))))
        means = [c for c in ax.collections if isinstance(c, PathCollection) and c.get_zorder() == 6]
        means = [p for c in means for p in ax.transData.transform(c.get_offsets())]
        loops = [p.get_window_extent() for p in ax.patches if isinstance(p, Circle)]
        for (x, y), r in nodes:
            if x - r < frame.x0 - 0.5 or x + r > frame.x1 + 0.5 or y - r < frame.y0 - 0.5 or y + r > frame.y1 + 0.5:
                problems.append(("cut marker", ax.get_title()))
        for i, (name, box) in enumerate(boxes):
            if box.x0 < frame.x0 or box.x1 > frame.x1 or box.y0 < frame.y0 or box.y1 > frame.y1:
                problems.append(("outside", name))
            problems += [(name, other) for other, box2 in boxes[i + 1:] if box.overlaps(box2)]
            problems += [(name, "a node") for (x, y), r in nodes if circle_meets_box(x, y, r, box)]
            problems += [(name, "a group mean") for x, y in means if box.contains(x, y)]
            problems += [(name, "a loop") for loop in loops if box.overlaps(loop)]
    return problems


def circle_meets_box(x, y, r, box):
    return np.hypot(max(box.x0 - x, 0, x - box.x1), max(box.y0 - y, 0, y - box.y1)) < r


def chain_table(n_codes, seed=3, teams=12, lines=150):
    """Lines whose codes follow a random transition matrix: an ordered model
    with strong connections in one direction and weak ones back."""
    rng = np.random.default_rng(seed)
    codes = [f"Code {chr(65 + c)}{'ppa' * (c % 3)}" for c in range(n_codes)]
    step = rng.dirichlet(np.full(n_codes, 0.3), size=n_codes)
    rows, state = [], 0
    for team in range(teams):
        for i in range(lines):
            state = rng.choice(n_codes, p=step[state])
            coded = np.zeros(n_codes, dtype=int)
            coded[state] = 1
            coded[rng.integers(n_codes)] |= rng.random() < 0.3
            rows.append({"cond": "ab"[team % 2], "team": team, "speaker": f"s{i % 4}", **dict(zip(codes, coded))})
    return pd.DataFrame(rows), codes


def save_picture(figure, name):
    SCREENSHOTS.mkdir(parents=True, exist_ok=True)
    figure.savefig(SCREENSHOTS / name, dpi=100)


@pytest.mark.parametrize("ordered, rotation, dims", [
    (False, wexa.MeansRotation("condition", "protocol", "control"), 2),
    (False, "svd", 1),
    (True, wexa.MeansRotation("condition", "protocol", "control"), 2),
])
def test_node_labels_neither_overlap_nor_leave_the_axes(example_table, ordered, rotation, dims):
    setup = wexa.EXAMPLE
    acc = wexa.accumulate(example_table, units=list(setup.units), conversation="team", codes=list(setup.codes),
                          window=3, ordered=ordered)
    figure = wexa.plot_network(wexa.fit(acc, rotation, dims=dims))
    assert label_problems(figure) == []
    assert sorted(t.get_text() for t in figure.axes[0].texts) == sorted(setup.codes)
    save_picture(figure, f"plot-example-{'ordered' if ordered else 'undirected'}-{dims}d.png")


@pytest.mark.parametrize("n_codes", [8, 15])
def test_ordered_models_draw_both_directions_apart_with_heads_to_scale_and_loops(n_codes):
    table, codes = chain_table(n_codes)
    acc = wexa.accumulate(table, units=["cond", "team", "speaker"], conversation="team", codes=codes, window=3,
                          ordered=True)
    figure = wexa.plot_network(wexa.fit(acc, wexa.MeansRotation("cond", "a", "b")))
    save_picture(figure, f"plot-ordered-{n_codes}-codes.png")
    assert label_problems(figure) == []
    ax = figure.axes[0]
    arcs = [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
    # Every head is wider than its line, and wider lines get wider heads.
    widths = np.array([p.get_linewidth() for p in arcs])
    heads = np.array([2 * p.get_arrowstyle().head_width for p in arcs])
    assert (heads > widths).all() and (np.diff(heads[np.argsort(widths)]) >= 0).all()
    # A -> B and B -> A bow to opposite sides of the line from A to B. Each
    # arc's path (in data space) starts with its curve: start, control
    # point, end, near the two nodes.
    markers = [c for c in ax.collections if isinstance(c, PathCollection) and c.get_zorder() == 4][0]
    centres = np.asarray(markers.get_offsets())
    sides = {}
    for p in arcs:
        start, control, end = p.get_path().vertices[:3]
        a, b = (int(np.argmin(np.hypot(*(centres - v).T))) for v in (start, end))
        (ux, uy), (vx, vy) = end - start, control - start
        sign = np.sign(ux * vy - uy * vx)
        sides.setdefault((min(a, b), max(a, b)), []).append(sign if a < b else -sign)
    pairs = [s for s in sides.values() if len(s) == 2]
    assert pairs and all(s[0] != s[1] for s in pairs)
    # Self-connections are loops.
    assert 0 < len([p for p in ax.patches if isinstance(p, Circle)]) <= n_codes


def test_a_one_dimensional_model_is_drawn_against_its_second_axis(designs):
    model = wexa.fit(designs, "svd", dims=1)
    figure = wexa.plot_network(model, column="arm", zoom=False)
    ax = figure.axes[0]
    assert ax.get_ylabel().startswith("SVD2 (") and ax.get_ylabel().endswith("unit points only, nodes at 0)")
    nodes = [c for c in ax.collections if c.get_zorder() == 4][0].get_offsets()
    np.testing.assert_array_equal(np.asarray(nodes)[:, 1], 0.0)
    np.testing.assert_allclose(np.asarray(nodes)[:, 0], model.nodes["SVD1"])


def test_a_numeric_column_gets_a_colour_bar_and_no_group_means(designs):
    figure = wexa.plot_network(wexa.fit(designs, "svd"), column="score")
    bars = [ax for ax in figure.axes if ax.get_ylabel() == "score"]
    assert len(bars) == 1
    main, zoomed = figure.axes[:2]
    assert zoomed.get_title() == "unit points (zoomed in)"
    assert "squares" not in main.get_xlabel() and "node size:" in main.get_xlabel()
    # One legend, for the edges only: no entry per score value.
    assert [t.get_text() for t in main.get_legend().get_texts()][0] == "mean connection weight"


def test_units_in_neither_compared_group_are_grey(designs):
    figure = wexa.plot_network(wexa.fit(designs, "svd"), column="arm", groups=["a", "c"], zoom=False)
    ax = figure.axes[0]
    grey = [c for c in ax.collections if isinstance(c, PathCollection)
            and np.allclose(c.get_facecolors()[:, :3], to_rgba(OTHER)[:3])]
    assert len(grey) == 1 and len(grey[0].get_offsets()) == 22
    texts = [t.get_text() for legend in ax.findobj(matplotlib.legend.Legend) for t in legend.get_texts()]
    assert "in neither group (n = 22)" in texts and "stronger in a" in texts and "stronger in c" in texts
    assert "squares: group means with 95 % confidence boxes" in " ".join(ax.get_xlabel().split())


def widest_edge(ax):
    return max(float(np.max(c.get_linewidths())) for c in ax.collections if isinstance(c, LineCollection))


def test_edges_share_one_width_scale(example_model):
    figure = wexa.plot_network(example_model, zoom=False, edge_width=9.0)
    strongest = widest_edge(figure.axes[0])
    assert strongest == pytest.approx(9.0)
    figure = wexa.plot_network(example_model, zoom=False, edge_width=9.0, edge_max=0.5)
    difference = example_model.connection_weights.groupby(example_model.units["condition"].to_numpy()).mean()
    top = (difference.loc["protocol"] - difference.loc["control"]).abs().max()
    assert widest_edge(figure.axes[0]) == pytest.approx(9.0 * top / 0.5)

    # Group panels: the widest edge of each is its strongest mean over the
    # strongest mean of any panel.
    figure = plot_group_networks(example_model)
    panels = [ax for ax in figure.axes if ax.get_title()]
    assert [ax.get_title() for ax in panels] == ["condition: protocol", "condition: control",
                                                 "condition: protocol \u2212 control"]
    means = difference.max(axis=1)
    assert widest_edge(panels[0]) / widest_edge(panels[1]) == pytest.approx(means["protocol"] / means["control"])
    assert label_problems(figure) == []


def test_crowded_plots_interleave_the_groups(example_accumulation):
    rng = np.random.default_rng(7)
    n = 3000
    group = np.where(np.arange(n) < 2000, "p", "q")
    weights = rng.poisson(2.0, (n, 28)) + np.outer(group == "p", np.r_[np.full(14, 3), np.zeros(14)])
    big = replace(example_accumulation, units=pd.DataFrame({"unit": np.arange(n), "g": group}),
                  connection_weights=pd.DataFrame(weights.astype(float), columns=example_accumulation.connections))
    figure = wexa.plot_network(wexa.fit(big, wexa.MeansRotation("g", "p", "q")), zoom=False)
    # Drawn a collection per colour and round, in drawing order.
    dots = [c for c in figure.axes[0].collections if isinstance(c, PathCollection) and c.get_zorder() == 2]
    assert sum(len(c.get_offsets()) for c in dots) == n and all(c.get_alpha() < 0.45 for c in dots)
    assert all(len(c.get_facecolors()) == 1 for c in dots)
    # Both groups are spread over the whole drawing order, in proportion.
    red = np.array([np.allclose(c.get_facecolors()[0, :3], to_rgba(group_colours(2)[0])[:3]) for c in dots])
    counts = np.array([len(c.get_offsets()) for c in dots])
    rounds = len(dots) // 2
    assert rounds >= 20 and (red.reshape(rounds, 2).sum(axis=1) == 1).all()
    share = (counts * red).reshape(rounds, 2).sum(axis=1) / counts.reshape(rounds, 2).sum(axis=1)
    np.testing.assert_allclose(share, 2 / 3, atol=0.01)


def test_group_colours_stay_distinct():
    assert len(set(group_colours(12))) == 12 and OTHER not in group_colours(12)
    many = [to_rgba(c) for c in group_colours(20)]
    assert len(set(many)) == 20


def test_plot_errors_are_one_line(example_model):
    with pytest.raises(wexa.WexaError, match=r"^edge_max must be a positive number, got -1"):
        wexa.plot_network(example_model, edge_max=-1)
    with pytest.raises(wexa.WexaError, match=r"^plot_group_networks needs a group column"):
        plot_group_networks(wexa.fit(example_model.accumulation, "svd"))


@pytest.mark.parametrize("name, magic", [("net.svg", b"<?xml"), ("net.PDF", b"%PDF"), ("net.png", b"\x89PNG"),
                                         ("net", b"\x89PNG")])
def test_save_figure_takes_the_format_from_the_name_and_stamps_no_date(example_model, tmp_path, name, magic):
    figure = wexa.plot_network(example_model, zoom=False)
    wexa.save_figure(figure, tmp_path / name)
    saved = (tmp_path / name).read_bytes()
    assert saved.startswith(magic)
    assert b"dc:date" not in saved and b"CreationDate" not in saved


@pytest.mark.parametrize("call, message", [
    (lambda fig, tmp: wexa.save_figure(fig, tmp / "net.gif"), "unknown picture format 'gif': use png, svg, pdf"),
    (lambda fig, tmp: wexa.save_figure(fig, tmp / "net.svg", picture_format="eps"),
     "unknown picture format 'eps': use png, svg, pdf"),
    (lambda fig, tmp: wexa.save_figure(fig, tmp / "absent" / "net.png"), "cannot write .*absent/net.png: No such file"),
    (lambda fig, tmp: wexa.save_figure(fig.axes[0], tmp / "net.png"), "save_figure needs a matplotlib Figure, got Axes"),
])
def test_save_figure_errors_are_one_line(example_model, tmp_path, call, message):
    figure = wexa.plot_network(example_model, zoom=False)
    with pytest.raises(wexa.WexaError, match=f"^{message}"):
        call(figure, tmp_path)
    assert list(tmp_path.iterdir()) == []
