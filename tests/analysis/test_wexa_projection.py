from dataclasses import replace

import numpy as np
import pytest

import wexa
from wexa.projection import project


def subset(acc, rows):
    """The accumulation restricted to some units (their lines still counted
    in everyone's windows, as when selecting after accumulating)."""
    return replace(acc, units=acc.units.iloc[rows].reset_index(drop=True),
                   connection_weights=acc.connection_weights.iloc[rows].reset_index(drop=True))


@pytest.mark.parametrize("ordered, rotation, options", [
    (False, wexa.MeansRotation("condition", "protocol", "control"), {}),
    (False, "svd", {"dims": 3}),
    (False, "svd", {"unit_circle": "equal"}),
    (True, wexa.MeansRotation("condition", "protocol", "control"), {}),
])
def test_projecting_the_fitted_units_reproduces_their_points_and_centroids(example_table, ordered, rotation,
                                                                           options):
    setup = wexa.EXAMPLE
    acc = wexa.accumulate(example_table, units=list(setup.units), conversation="team", codes=list(setup.codes),
                          window=3, ordered=ordered)
    model = wexa.fit(acc, rotation, **options)
    placed = model.project(acc)
    np.testing.assert_allclose(placed.point_matrix(), model.point_matrix(), rtol=0, atol=1e-12)
    fitted = list(model.nodes.columns)
    np.testing.assert_allclose(placed.centroids[fitted].to_numpy(), model.centroids[fitted].to_numpy(),
                               rtol=0, atol=1e-12)
    assert list(placed.points.columns) == list(model.points.columns)
    assert placed.units.equals(model.units)


def test_held_out_units_are_placed_by_the_fitted_centring_rotation_and_nodes(example_accumulation):
    acc = example_accumulation
    train, held_out = np.arange(0, acc.n_units, 2), np.arange(1, acc.n_units, 2)
    model = wexa.fit(subset(acc, train), wexa.MeansRotation("condition", "protocol", "control"))
    new = subset(acc, held_out)
    placed = project(model, new)

    # By hand: unit-length profiles, minus the training units' mean profile,
    # times the rotation; centroids from node weights that give each code
    # half of every connection it is part of, rows summing to one.
    profiles = new.connection_weights.to_numpy()
    profiles = profiles / np.linalg.norm(profiles, axis=1, keepdims=True)
    train_profiles = model.connection_weights.to_numpy()
    expected = (profiles - train_profiles.mean(axis=0)) @ model.rotation.to_numpy()
    np.testing.assert_allclose(placed.point_matrix(), expected, atol=1e-12)
    node_weights = np.zeros((len(profiles), len(acc.codes)))
    np.add.at(node_weights.T, acc.connection_from, profiles.T)
    np.add.at(node_weights.T, acc.connection_to, profiles.T)
    node_weights /= node_weights.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(placed.centroids[["MR1", "SVD2"]].to_numpy(),
                               node_weights @ model.nodes.to_numpy(), atol=1e-12)
    # Refitting with the held-out units would have moved the space; the
    # projection must not.
    assert not np.allclose(wexa.fit(acc, wexa.MeansRotation("condition", "protocol", "control")).nodes,
                           model.nodes)


def test_projection_needs_the_models_codes_mode_and_window(example_table, example_model):
    setup = wexa.EXAMPLE
    base = dict(units=list(setup.units), conversation="team", window=3)
    cases = [
        (wexa.accumulate(example_table, codes=list(setup.codes)[:5], **base),
         "the accumulation has other codes than the model: Question, Idea, Evidence, Critique, Plan instead of "),
        (wexa.accumulate(example_table, codes=list(setup.codes), ordered=True, **base),
         "the accumulation was made with ordered = True, the model with ordered = False"),
        (wexa.accumulate(example_table, codes=list(setup.codes), binary=False, **base),
         "the accumulation was made with binary = False, the model with binary = True"),
        (wexa.accumulate(example_table, codes=list(setup.codes), **{**base, "window": 5}),
         "the accumulation was made with window = 5, the model with window = 3"),
    ]
    for acc, message in cases:
        with pytest.raises(wexa.WexaError) as caught:
            example_model.project(acc)
        assert str(caught.value).startswith(message) and "\n" not in str(caught.value)
    with pytest.raises(wexa.WexaError, match="^project needs the Accumulation"):
        example_model.project(example_model)


def test_reprs_are_short_summaries(example_accumulation, example_model):
    for shown, needles in ((repr(example_accumulation), ["66 units x 28 connections", "window 3", "Question"]),
                           (repr(example_model), ["means rotation (condition: protocol vs control)", "MR1 r = 0.9"]),
                           (repr(example_model.project(example_accumulation)), ["66 units"])):
        assert len(shown.splitlines()) <= 4 and len(shown) < 400
        for needle in needles:
            assert needle in shown
