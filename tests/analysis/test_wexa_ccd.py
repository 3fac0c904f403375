import os

import numpy as np
import pandas as pd
import pytest

import wexa
from wexa._ccd import _lag_list, familywise_p, lags_in_window

CODES = ["A", "B", "C", "D"]


def independent_lines(seed, conversations=6, lines=100):
    """Codes drawn afresh for every line: no line depends on another."""
    rng = np.random.default_rng(seed)
    n = conversations * lines
    return pd.DataFrame({"conv": np.repeat([f"c{i}" for i in range(conversations)], lines),
                         **{code: (rng.random(n) < 0.3).astype(int) for code in CODES}})


def episodes(seed, conversations=6, lines=100, stay=0.8):
    """Each line keeps the previous line's codes with probability `stay`, so
    the coded state carries over a few lines."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(conversations):
        state = rng.random(len(CODES)) < 0.3
        for _ in range(lines):
            if rng.random() > stay:
                state = rng.random(len(CODES)) < 0.3
            rows.append({"conv": f"c{c}", **dict(zip(CODES, state.astype(int)))})
    return pd.DataFrame(rows)


def copied_at_lags(seed, copies, conversations=10, lines=200):
    """Independent lines, except that code `to` copies code `source` of the
    line `lag` lines before with probability `rate`, for each (source, to,
    lag, rate) in `copies`."""
    rng = np.random.default_rng(seed)
    frames = []
    for c in range(conversations):
        x = (rng.random((lines, len(CODES))) < 0.3).astype(int)
        for source, to, lag, rate in copies:
            copy = rng.random(lines - lag) < rate
            x[lag:, to] = np.where(copy, x[:-lag, source], x[lag:, to])
        frames.append(pd.DataFrame(x, columns=CODES).assign(conv=f"c{c}"))
    return pd.concat(frames, ignore_index=True)


def test_time_independent_codes_give_a_window_of_one_line():
    # The half-peak rule alone picks a long window from noise here.
    result = wexa.ccd(independent_lines(seed=1), conversation="conv", codes=CODES)
    assert result.stated_window_size > 3
    assert result.window_size == 1
    assert "no dependency between lines, window 1 line" in result.remark
    assert not result.lags["beats_null"].iloc[1] and not result.lags["in_window"].any()
    assert (result.lags["p_familywise"].iloc[1:] > 0.05).all()


def test_a_dependency_at_lag_two_alone_gives_a_window_of_three_lines():
    # Lag 1 carries nothing; a rule that needs an unbroken run from lag 1
    # would deny the dependency.
    result = wexa.ccd(copied_at_lags(0, [(0, 1, 2, 0.6)]), conversation="conv", codes=CODES)
    lags = result.lags
    assert result.window_size == 3
    assert lags["in_window"].tolist() == [lag == 2 for lag in range(21)]
    assert not lags.loc[1, "beats_null"] and lags.loc[2, "p_familywise"] == pytest.approx(0.01)
    assert result.remark == ("lag 2 beats lines shuffled within conversations (family-wise p <= 0.05 over "
                             "20 lags): window 3 lines")


def test_a_weak_dependency_beats_the_null_but_stays_out_of_the_window():
    # Many lines make a weak lag-5 echo significant; it is far below half
    # the lag-1 association, so the window must not reach it.
    table = copied_at_lags(1, [(0, 1, 1, 0.8), (2, 3, 5, 0.15)], conversations=20, lines=500)
    result = wexa.ccd(table, conversation="conv", codes=CODES, max_window=8)
    lags = result.lags
    assert lags.loc[5, "p_familywise"] <= 0.05 and not lags.loc[5, "in_window"]
    assert result.window_size == 2
    assert result.remark.endswith("; lag 5 also beats it, with less than 0.5 of the lag-1 association: "
                                  "window 2 lines")
    # With a lower share it counts, and the window reaches over the lags between.
    lower = wexa.ccd(table, conversation="conv", codes=CODES, max_window=8, share=0.1)
    assert lower.window_size == 6 and lower.share == 0.1
    assert lower.remark.startswith("lags 1 and 5 beat lines shuffled within conversations")


def test_dependent_codes_extend_the_window_over_the_lags_that_beat_the_null():
    result = wexa.ccd(episodes(seed=3), conversation="conv", codes=CODES, max_window=10,
                      null_permutations=49)
    lags = result.lags
    assert result.window_size > 2
    # The window ends at the last lag in it; every lag in it beats the null
    # family-wise, which is never easier than beating it alone.
    assert lags["in_window"].iloc[result.window_size - 1] and not lags["in_window"].iloc[result.window_size:].any()
    assert (lags.loc[lags["in_window"], "p_familywise"] <= 0.05).all()
    assert (lags["p_familywise"].iloc[1:] >= lags["p_null"].iloc[1:]).all()
    assert lags.loc[1, "p_null"] == pytest.approx(1 / 50)
    assert lags.loc[1, "frob_unbiased_signed"] > lags.loc[1, "null_upper"] > lags.loc[1, "null_mean"]
    # Lag 0 compares lines with themselves: no test.
    assert np.isnan(lags.loc[0, "p_null"]) and not lags.loc[0, "beats_null"]
    assert np.isnan(lags.loc[0, "p_familywise"]) and not lags.loc[0, "in_window"]
    assert result.remark.startswith("lags 1 to ") and result.remark.endswith(f"window {result.window_size} lines")
    assert (result.null_permutations, result.seed, result.alpha) == (49, 0, 0.05)


def test_null_reference_follows_the_seed_not_the_row_order():
    table = episodes(seed=4, conversations=4, lines=60)
    first = wexa.ccd(table, conversation="conv", codes=CODES, max_window=6, null_permutations=19)
    # Interleave the conversations differently, each still in time order.
    order = np.argsort(np.tile(np.arange(60), 4) * 4 + np.repeat([3, 1, 2, 0], 60), kind="stable")
    shuffled = wexa.ccd(table.iloc[order].reset_index(drop=True), conversation="conv", codes=CODES,
                        max_window=6, null_permutations=19)
    pd.testing.assert_frame_equal(first.lags, shuffled.lags)
    other = wexa.ccd(table, conversation="conv", codes=CODES, max_window=6, null_permutations=19, seed=7)
    assert not np.allclose(other.lags["null_mean"], first.lags["null_mean"])
    pd.testing.assert_frame_equal(other.lags.iloc[:, :5], first.lags.iloc[:, :5])


@pytest.mark.parametrize("observed, beats, in_window", [
    ([0.5, 0.1, 0.2, 0.05], [False, False, True, False], [False, False, True, False]),  # lag 1 fails: lag 2 counts
    ([0.5, 0.2, 0.15, 0.09, 0.08], [False, True, True, True, True], [False, True, True, False, False]),
    ([0.5, 0.2, 0.4, 0.3, 0.1], [False, True, True, True, False], [False, True, True, True, False]),  # 0.2: half
    ([0.5, 0.19, 0.4, 0.3, 0.1], [False, True, True, True, False], [False, False, True, True, False]),
    # A lag that does not beat the null sets no peak, however large.
    ([0.5, 0.9, 0.2, 0.15], [False, False, True, True], [False, False, True, True]),
    ([0.5, 0.1], [False, False], [False, False]),
])
def test_the_window_takes_every_lag_that_beats_the_null_with_half_the_peak(observed, beats, in_window):
    assert lags_in_window(np.array(observed), np.array(beats), 0.5).tolist() == in_window


@pytest.mark.parametrize("lags, named", [
    ([2], "lag 2"), ([1, 2], "lags 1 and 2"), ([1, 2, 5], "lags 1, 2 and 5"), ([3, 4, 5, 6], "lags 3 to 6"),
    ([1, 3, 4, 5, 9, 10], "lags 1, 3 to 5, 9 and 10"),
])
def test_remarks_name_lags_with_runs_as_ranges(lags, named):
    assert _lag_list(np.array(lags)) == named


def test_familywise_p_standardises_each_lag_by_its_shuffles():
    rng = np.random.default_rng(0)
    # Lag 0 of this table has a null ten times as wide as lag 1: raw values
    # would let it win every maximum, and lag 1 could never beat the null.
    null = rng.normal(size=(99, 3)) * [10.0, 1.0, 1.0]
    observed = np.array([15.0, 3.5, 0.0])
    p = familywise_p(observed, null)
    assert p[1] < 0.05 < p[0] and p[2] > 0.5
    # Never smaller than the lag's own p, and ordered as the standardised
    # observed values are.
    alone = (1 + (null >= observed).sum(axis=0)) / 100
    assert (p >= alone).all()
    # Lags whose shuffles all agree: a tie is no evidence.
    flat = np.ones((19, 2))
    np.testing.assert_array_equal(familywise_p(np.array([1.0, 1.0]), flat), [1.0, 1.0])


@pytest.mark.parametrize("kwargs, message", [
    (dict(null_permutations=10), "null_permutations = 10 is too few for alpha = 0.05: a lag can beat the "
                                 "null only with at least 19"),
    (dict(null_permutations=0), "null_permutations must be a whole number between 1 and 1000000, got 0"),
    (dict(seed=-1), "seed must be a whole number between 0 and"),
    (dict(null_permutations=1_000_000, max_window=200), "null_permutations x (max_window + 1) = 201000000 "
                                                        "null values is too many"),
    (dict(alpha=0.0), "alpha must lie above 0 and at most 0.5, got 0.0"),
    (dict(share=1.5), "share must lie between 0 and 1, got 1.5"),
    (dict(table=independent_lines(0).assign(B=lambda t: -t["B"])),
     "code column 'B' has a negative value, -1 (data row"),
])
def test_ccd_rejects_bad_null_settings_and_negative_codes(kwargs, message):
    args = dict(table=independent_lines(0), conversation="conv", codes=CODES)
    args.update(kwargs)
    with pytest.raises(wexa.WexaError) as caught:
        wexa.ccd(args.pop("table"), **args)
    assert str(caught.value).startswith(message)


def test_lines_that_are_all_alike_never_beat_their_shuffles():
    # Every shuffle gives the observed curve exactly; a rounding difference
    # between the two would make lags "beat" the null with p = 1/(B + 1).
    table = pd.DataFrame({"conv": np.repeat(["a", "b"], 40), "A": 1, "B": 0, "C": 2, "D": 1})
    result = wexa.ccd(table, conversation="conv", codes=CODES, max_window=5, null_permutations=19)
    assert (result.lags["p_null"].iloc[1:] == 1.0).all()
    assert (result.lags["p_familywise"].iloc[1:] == 1.0).all()
    assert result.window_size == 1


def test_null_curves_engine_shapes_and_errors():
    lines = np.random.default_rng(0).integers(0, 2, (50, 3)).astype(float)
    observed, null = wexa._engine.ccd_null_curves(lines, np.array([0, 20, 50]), 4, 5, 6, 9)
    assert observed.shape == (5,) and null.shape == (6, 5)
    again, more = wexa._engine.ccd_null_curves(lines, np.array([0, 20, 50]), 4, 5, 8, 9)
    np.testing.assert_array_equal(more[:6], null)
    with pytest.raises(ValueError, match="boundaries must end at the number of lines 50, got 49"):
        wexa._engine.ccd_null_curves(lines, np.array([0, 20, 49]), 4, 5, 6, 9)
    with pytest.raises(ValueError, match="min_overlap must be >= 1"):
        wexa._engine.ccd_null_curves(lines, np.array([0, 50]), 4, 0, 6, 9)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two cores to compare with one")
def test_null_curves_do_not_depend_on_the_number_of_cores():
    lines = episodes(seed=5, conversations=5, lines=80)[CODES].to_numpy(dtype=float)
    bounds = np.arange(0, 401, 80)
    all_cores = wexa._engine.ccd_null_curves(lines, bounds, 6, 10, 9, 3)
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        one_core = wexa._engine.ccd_null_curves(lines, bounds, 6, 10, 9, 3)
    finally:
        os.sched_setaffinity(0, allowed)
    for a, b in zip(all_cores, one_core):
        np.testing.assert_array_equal(a, b)


def _lines_and_bounds(kind):
    rng = np.random.default_rng(3)
    if kind == "one conversation":
        return (rng.random((150, 3)) < 0.3).astype(float), np.array([0, 150])
    lengths = {"0/1 codes": [80, 5, 64, 130], "weighted codes": [80, 5, 64, 130],
               "shorter than the lags": [9, 12, 7]}[kind]
    lines = (rng.random((sum(lengths), 4)) < 0.3).astype(float)
    if kind == "weighted codes":
        lines *= rng.choice([0.5, 1.0, 2.0], size=lines.shape)
    return lines, np.concatenate(([0], np.cumsum(lengths))).astype(np.int64)


@pytest.mark.parametrize("kind", ["0/1 codes", "weighted codes", "shorter than the lags", "one conversation"])
def test_window_with_null_is_ccd_window_and_the_null_curves_in_one_pass(kind):
    import _libwexa
    lines, bounds = _lines_and_bounds(kind)
    got = wexa._engine.ccd_window_with_null(lines, bounds, 12, 5, 7, 4)
    want = _libwexa.ccd_window(np.split(lines, bounds[1:-1]), 12, 5)
    assert sorted(got) == sorted([*want, "null"])
    assert (got["window_size"], got["peak_lag"]) == (want["window_size"], want["peak_lag"])
    np.testing.assert_array_equal(got["lag"], want["lag"])
    np.testing.assert_array_equal(got["total_weight"], want["total_weight"])
    np.testing.assert_allclose(got["frob"], want["frob"], rtol=1e-13)
    # frob_sq_unbiased is a difference of nearly equal terms: its rounding
    # is on the scale of frob at that lag times frob at lag 0.
    scale = want["frob"] * want["frob"][0]
    known = np.isfinite(want["frob"])
    np.testing.assert_array_equal(np.isnan(got["frob_unbiased_signed"]), ~known)
    assert np.all(np.abs(got["frob_sq_unbiased"][known] - want["frob_sq_unbiased"][known]) <= 1e-13 * scale[known])
    observed, null = wexa._engine.ccd_null_curves(lines, bounds, 12, 5, 7, 4)
    np.testing.assert_array_equal(got["null"], null)
    np.testing.assert_array_equal(got["frob_unbiased_signed"], observed)
