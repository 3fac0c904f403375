import math

import numpy as np
import pandas as pd
import pytest

import wexa
from wexa._stats import t_cdf, t_quantile


def cosine(u, v):
    return abs(float(np.dot(u, v))) / (np.linalg.norm(u) * np.linalg.norm(v))


def test_points_are_the_centred_profiles_times_the_rotation(example_accumulation):
    model = wexa.fit(example_accumulation, "svd", dims=3)
    profiles = example_accumulation.normalized().to_numpy()
    centred = profiles - profiles.mean(axis=0)
    rotation = model.rotation.to_numpy()
    np.testing.assert_allclose(model.point_matrix(), centred @ rotation, atol=1e-12)
    np.testing.assert_allclose(rotation.T @ rotation, np.eye(rotation.shape[0]), atol=1e-10)
    assert model.dimensions[:3] == ["SVD1", "SVD2", "SVD3"]
    # For an SVD rotation the eigenvalues are the variances along the axes.
    table = model.eigenvalues
    np.testing.assert_allclose(table["variance"], table["eigenvalue"], atol=1e-12)
    np.testing.assert_allclose(table["share"].sum(), 1.0)
    assert table["share"].is_monotonic_decreasing


def test_nodes_and_centroids_fit_the_points(example_accumulation):
    model = wexa.fit(example_accumulation, "svd", dims=2)
    assert model.nodes.shape == (8, 2) and list(model.nodes.index) == list(wexa.EXAMPLE.codes)
    units = list(model.units.columns)
    assert list(model.points.columns) == units + model.dimensions
    assert list(model.centroids.columns) == units + ["SVD1", "SVD2"]
    fit = model.goodness_of_fit
    assert list(fit.columns) == ["dimension", "r", "ci_lower", "ci_upper", "jackknife", "pairwise_r",
                                 "pairwise_ci_lower", "pairwise_ci_upper"]
    assert (fit["r"] > 0.9).all()
    assert ((fit["ci_lower"] < fit["r"]) & (fit["r"] < fit["ci_upper"])).all()
    # Centroids are the node weights times the nodes: a unit whose profile is
    # a single connection sits midway between that connection's two nodes.
    centroids = model.centroids[["SVD1", "SVD2"]].to_numpy()
    weights = example_accumulation.normalized().to_numpy()
    a, b = example_accumulation.connection_from, example_accumulation.connection_to
    node_weights = np.zeros((len(weights), 8))
    np.add.at(node_weights.T, a, weights.T)
    np.add.at(node_weights.T, b, weights.T)
    node_weights /= node_weights.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(centroids, node_weights @ model.nodes.to_numpy(), atol=1e-10)


def test_means_rotation_puts_the_whole_group_difference_on_the_first_axis(example_model):
    model = example_model
    assert model.rotation_kind == "means" and model.groups == ("condition", "protocol", "control")
    assert model.dimensions[:2] == ["MR1", "SVD2"]
    compared = wexa.separation(model, "condition", "protocol", "control", dimensions=model.dimensions)
    first, rest = compared.iloc[0], compared.iloc[1:]
    assert abs(first["cohens_d"]) > 1.5 and first["p"] < 1e-6
    # On the later axes the group means coincide by construction: no figure
    # that would read as "no difference", but NaN and the reason.
    np.testing.assert_allclose(rest["mean_a"] - rest["mean_b"], 0.0, atol=1e-12)
    assert rest[["difference", "cohens_d", "p", "p_permutation", "d_heldout"]].isna().all(axis=None)
    assert rest["note"].str.contains("coincide on .* by construction").all()
    profiles = model.connection_weights
    in_a = (model.units["condition"] == "protocol").to_numpy()
    difference = profiles[in_a].mean() - profiles[~in_a].mean()
    assert cosine(model.rotation["MR1"], difference) == pytest.approx(1.0, abs=1e-12)
    # The named axis carries eigenvalue 0; its variance is reported apart.
    assert model.eigenvalues["eigenvalue"].iloc[0] == 0.0
    assert model.eigenvalues["variance"].iloc[0] > 0.0


def test_generalized_rotation_on_a_two_group_target_finds_the_group_axis(example_accumulation,
                                                                         example_model):
    model = wexa.fit(example_accumulation, wexa.GeneralizedRotation("condition"))
    assert model.rotation_kind == "generalized"
    assert model.dimensions[:3] == ["GMR1", "SVD2", "SVD3"]
    assert cosine(model.rotation["GMR1"], example_model.rotation["MR1"]) == pytest.approx(1.0, abs=1e-9)


def test_generalized_rotation_on_a_numeric_target_follows_its_covariance(example_accumulation):
    units = example_accumulation.units
    # A unit-level score: the protocol units score higher, plus unit noise.
    score = (units["condition"] == "protocol") * 2.0 + np.linspace(0.0, 1.0, len(units))
    acc = _with_unit_column(example_accumulation, "score", score.to_numpy())
    model = wexa.fit(acc, wexa.GeneralizedRotation("score"))
    profiles = acc.normalized().to_numpy()
    centred = profiles - profiles.mean(axis=0)
    expected = centred.T @ (score - score.mean()).to_numpy()
    axis = model.rotation["GMR1"].to_numpy()
    assert cosine(axis, expected) == pytest.approx(1.0, abs=1e-9)
    assert np.dot(axis, expected) > 0  # oriented so that the score rises along it


def test_generalized_rotation_with_covariates(example_accumulation, example_model):
    units = example_accumulation.units
    team_size = units.groupby("team")["speaker"].transform("count").to_numpy(dtype=float)
    acc = _with_unit_column(example_accumulation, "team_size", team_size)
    model = wexa.fit(acc, wexa.GeneralizedRotation("condition", covariates=("team_size", "team")))
    assert model.dimensions[:2] == ["GMR1", "SVD2"]
    axis = model.rotation["GMR1"].to_numpy()
    assert np.linalg.norm(axis) == pytest.approx(1.0)
    # The adjustment moves the axis away from the plain group difference, but
    # it still separates the conditions.
    assert 0.5 < cosine(axis, example_model.rotation["MR1"]) < 1 - 1e-6
    compared = wexa.separation(model, "condition", "protocol", "control", permutations=19)
    assert abs(compared["cohens_d"].iloc[0]) > 1.0
    # Each relabelling refits the Lasso-adjusted axis; none separates as well.
    assert compared["permutations"].iloc[0] == 19 and compared["p_permutation"].iloc[0] == pytest.approx(0.05)


def _with_unit_column(acc, name, values):
    from dataclasses import replace

    return replace(acc, units=acc.units.assign(**{name: values}))


def test_ordered_models_place_nodes_from_directed_weights(example_table):
    setup = wexa.EXAMPLE
    acc = wexa.accumulate(example_table, units=list(setup.units), conversation="team",
                          codes=list(setup.codes), window=3, ordered=True)
    assert acc.connection_weights.shape == (66, 64)
    model = wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control"))
    assert model.nodes.shape == (8, 2)
    assert (model.goodness_of_fit["r"] > 0.8).all()


@pytest.mark.parametrize("mode", ["equal", "radial"])
def test_unit_circle_moves_nodes_for_display_only(example_accumulation, example_model, mode):
    moved = wexa.fit(example_accumulation, wexa.MeansRotation("condition", "protocol", "control"),
                     unit_circle=mode)
    radius = np.linalg.norm(example_model.nodes.to_numpy(), axis=1).max()
    np.testing.assert_allclose(np.linalg.norm(moved.nodes.to_numpy(), axis=1), radius, rtol=1e-12)
    pd.testing.assert_frame_equal(moved.goodness_of_fit, example_model.goodness_of_fit)
    pd.testing.assert_frame_equal(moved.points, example_model.points)
    assert moved.unit_circle == mode


def fit_error(acc, rotation="svd", **kwargs):
    with pytest.raises(wexa.WexaError) as caught:
        wexa.fit(acc, rotation, **kwargs)
    assert "\n" not in str(caught.value)
    return str(caught.value)


def test_fit_reports_bad_groups_and_targets(example_accumulation):
    acc = example_accumulation
    assert fit_error(acc, wexa.MeansRotation("condition", "protocol", "nope")) == (
        "group value 'nope' does not occur in column 'condition' (values: control, protocol)")
    assert fit_error(acc, wexa.MeansRotation("mood", "a", "b")).startswith(
        "group column 'mood' is not a unit column; it must exist and have one value per unit "
        "(unit columns: condition, team, speaker)")
    assert fit_error(acc, wexa.MeansRotation("condition", "control", "control")) == (
        "the two groups must differ, got 'control' twice")
    assert fit_error(acc, wexa.GeneralizedRotation("line")).startswith("column 'line' is not a unit column")
    same = _with_unit_column(acc, "constant", np.ones(acc.n_units))
    assert fit_error(same, wexa.GeneralizedRotation("constant")) == (
        "target 'constant' has a single value: there is nothing to explain")
    assert fit_error(acc, "pca") == (
        "rotation must be 'svd', MeansRotation(...) or GeneralizedRotation(...), got 'pca'")
    assert fit_error(acc, dims=29) == "dims = 29 exceeds the number of connections (28)"
    assert fit_error(acc, dims=0) == "dims must be a whole number >= 1, got 0"
    assert fit_error(acc, unit_circle="round") == (
        "unit_circle must be None, 'equal' or 'radial', got 'round'")


def test_fit_needs_enough_units_and_separable_groups():
    table = pd.DataFrame({"u": ["a", "b", "a", "b"], "g": ["x", "y", "x", "y"], "c": [1, 1, 1, 1],
                          "A": [1, 1, 0, 1], "B": [1, 0, 1, 1], "C": [0, 1, 1, 1]})
    two = wexa.accumulate(table, units="u", conversation="c", codes=["A", "B", "C"], window=1)
    assert fit_error(two) == "too few units for a rotation: 2 (at least 3 are needed)"
    table = pd.concat([table, table.assign(u=table["u"] + "2")], ignore_index=True)
    same = wexa.accumulate(table.assign(B=1, C=1, A=1), units="u", conversation="c", codes=["A", "B", "C"],
                           window=1)
    assert fit_error(same, wexa.MeansRotation("g", "x", "y")) == (
        "groups 'x' and 'y' of 'g' have the same mean connection profile: there is no axis between them")


def test_group_values_given_as_text_match_numeric_columns(example_accumulation):
    acc = _with_unit_column(example_accumulation, "arm",
                            (example_accumulation.units["condition"] == "protocol").astype(int).to_numpy())
    by_text = wexa.fit(acc, wexa.MeansRotation("arm", "1", "0"))
    by_number = wexa.fit(acc, wexa.MeansRotation("arm", 1, 0))
    pd.testing.assert_frame_equal(by_text.goodness_of_fit, by_number.goodness_of_fit)


# Reference values of Student's t from scipy.stats.t (ppf at 0.6, 0.975,
# 0.999; cdf at -30, 0.7, 5).
T_REFERENCE = {
    1: ([0.32491969623290634, 12.706204736174694, 318.30883898555015],
        [0.010606402405535426, 0.6944001122142147, 0.9371670418109987]),
    2.5: ([0.2814595127485477, 3.5746548420036817, 13.82219311086596],
          [0.00014553235457869768, 0.728297528405226, 0.9882744050145691]),
    4: ([0.2707222947075976, 2.7764451051977934, 7.173182219782307],
        [3.6764280488306595e-06, 0.7387499172032749, 0.9962547830593628]),
    30: ([0.2556053649519128, 2.0422724563012378, 3.3851848668293045],
         [3.125895815304445e-24, 0.7553397782501642, 0.9999883516572665]),
    1000: ([0.25341451583949876, 1.9623390808264083, 3.0984021639129233],
           [7.687343722021547e-142, 0.7579549430036988, 0.9999996616371818]),
}


@pytest.mark.parametrize("df", [1, 2.5, 7.3, 29.9, 400, 1e5])
def test_t_distribution_matches_scipy(df):
    from scipy import stats

    for p in (1e-6, 0.01, 0.3, 0.5, 0.8, 0.975, 0.999999):
        assert t_quantile(p, df) == pytest.approx(stats.t.ppf(p, df), rel=1e-9, abs=1e-12)
    for t in (-40.0, -2.0, -0.1, 0.0, 1.3, 6.0):
        assert t_cdf(t, df) == pytest.approx(stats.t.cdf(t, df), rel=1e-9, abs=1e-300)


@pytest.mark.parametrize("df", sorted(T_REFERENCE))
def test_t_distribution_matches_reference_values(df):
    quantiles, cdfs = T_REFERENCE[df]
    for p, expected in zip((0.6, 0.975, 0.999), quantiles):
        assert t_quantile(p, df) == pytest.approx(expected, rel=1e-9)
        assert t_quantile(1 - p, df) == pytest.approx(-expected, rel=1e-9)
    for t, expected in zip((-30.0, 0.7, 5.0), cdfs):
        assert t_cdf(t, df) == pytest.approx(expected, rel=1e-9)
    assert t_quantile(0.5, df) == 0.0
    assert math.isnan(t_quantile(1.0, df)) and math.isnan(t_cdf(math.nan, df))
