"""CCD window analysis: lag cross-covariances of conversations, the chance
correction, the peak lag and the window size."""
import numpy as np
import pytest

import _libwexa as w

KEYS = ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]


def period_four(turns):
    return np.array([[1, 0], [1, 0], [0, 1], [0, 1]] * (turns // 4 + 1), dtype=float)[:turns]


def test_single_code_worked_example():
    r = w.ccd_window([np.array([[1.0], [2.0], [3.0], [4.0]])], max_window=2, min_overlap=2)
    assert list(r) == KEYS
    assert type(r["window_size"]) is int and type(r["peak_lag"]) is int
    for key in KEYS[2:]:
        assert r[key].dtype == np.float64 and r[key].shape == (3,)
    np.testing.assert_array_equal(r["lag"], [0, 1, 2])
    np.testing.assert_allclose(r["frob"], [1.25, 2 / 3, 0.25], rtol=1e-14)
    np.testing.assert_allclose(r["frob_sq_unbiased"], [125 / 144, 1 / 9, -1 / 16], rtol=1e-14)
    np.testing.assert_allclose(r["frob_unbiased_signed"], [np.sqrt(125 / 144), 1 / 3, -0.25], rtol=1e-14)
    np.testing.assert_array_equal(r["total_weight"], [4, 3, 2])
    assert r["peak_lag"] == 1 and r["window_size"] == 2


def test_period_four_pattern_peaks_at_half_the_period():
    r = w.ccd_window([period_four(10)], 4, 3)
    np.testing.assert_array_equal(r["total_weight"], [10, 9, 8, 7, 6])
    assert r["peak_lag"] == 2 and r["window_size"] == 3


def test_no_conversations_or_no_columns_give_the_initial_record():
    for conversations in ([], [np.zeros((5, 0)), np.zeros((0, 0))]):
        r = w.ccd_window(conversations)
        assert r["window_size"] == 1 and r["peak_lag"] == 0
        np.testing.assert_array_equal(r["lag"], np.arange(21.0))
        for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
            assert np.all(np.isnan(r[key]))
        np.testing.assert_array_equal(r["total_weight"], np.zeros(21))


@pytest.mark.parametrize("max_window", [0, -1, -(2**31)])
def test_no_positive_max_window_leaves_only_lag_zero(max_window, rng):
    r = w.ccd_window([rng.normal(size=(30, 3))], max_window, 5)
    np.testing.assert_array_equal(r["lag"], [0.0])
    assert r["total_weight"][0] == 30 and np.isfinite(r["frob"][0])
    assert r["window_size"] == 1 and r["peak_lag"] == 0


def test_total_weight_counts_the_pairs_of_the_conversations_long_enough(rng):
    lengths = [12, 25, 7, 40, 13]
    conversations = [rng.normal(size=(t, 4)) for t in lengths]
    r = w.ccd_window(conversations, 30, 6)
    want = [sum(t - lag for t in lengths if t - lag >= 6) for lag in range(31)]
    np.testing.assert_array_equal(r["total_weight"], want)
    # Lags that no conversation reaches keep NaN; every other lag has values.
    reached = np.array(want) > 0
    assert np.all(np.isfinite(r["frob"][reached])) and np.all(np.isnan(r["frob"][~reached]))
    assert np.all(np.isnan(r["frob_unbiased_signed"][~reached]))


def test_a_conversation_takes_part_from_exactly_lag_plus_min_overlap_rows(rng):
    x = rng.normal(size=(9, 2))
    r = w.ccd_window([x], 5, 4)
    np.testing.assert_array_equal(r["total_weight"], [9, 8, 7, 6, 5, 4])
    shorter = w.ccd_window([x[:8]], 5, 4)
    np.testing.assert_array_equal(shorter["total_weight"], [8, 7, 6, 5, 4, 0])
    assert np.isnan(shorter["frob"][5]) and np.isfinite(shorter["frob"][4])


def test_statistics_follow_their_definitions(rng):
    conversations = [(rng.random((t, 5)) < 0.3).astype(float) for t in (40, 60, 33)]
    r = w.ccd_window(conversations, 8, 10)
    u = r["frob_sq_unbiased"]
    np.testing.assert_array_equal(r["frob_unbiased_signed"], np.sign(u) * np.sqrt(np.abs(u)))
    # The chance term only ever lowers the squared norm.
    assert np.all(u <= r["frob"] ** 2)
    # Lag 0 by hand: the pooled covariance of each conversation with itself.
    s = sum(len(x) * np.cov(x.T, bias=True) for x in conversations)
    np.testing.assert_allclose(r["frob"][0], np.linalg.norm(s / sum(map(len, conversations))), rtol=1e-13)


def test_window_is_the_last_finite_lag_when_never_halved(rng):
    # A slowly drifting code stays associated across every lag.
    x = np.cumsum(rng.normal(size=(400, 1)), axis=0)
    r = w.ccd_window([x], 6, 10)
    assert r["peak_lag"] == 1 and r["window_size"] == 6


def test_single_turn_overlap_gives_nan_chance_term():
    x = np.array([[0.0, 1.0], [2.0, 1.0], [1.0, 5.0]])
    r = w.ccd_window([x], 2, 1)
    assert r["total_weight"][2] == 1 and np.isfinite(r["frob"][2])
    assert np.isnan(r["frob_sq_unbiased"][2]) and np.isnan(r["frob_unbiased_signed"][2])
    assert np.all(np.isfinite(r["frob_sq_unbiased"][:2]))


def test_nan_spreads_to_every_lag_its_conversation_takes_part_in(rng):
    x = rng.normal(size=(20, 2))
    x[3, 1] = np.nan
    other = rng.normal(size=(30, 2))
    r = w.ccd_window([x, other], 15, 8)
    with_x = np.arange(16) <= 12
    assert np.all(np.isnan(r["frob"][with_x])) and np.all(np.isfinite(r["frob"][~with_x]))


@pytest.mark.parametrize(
    "conversations, max_window, min_overlap, error, message",
    [
        (lambda r: [r.normal(size=(20, 3)), r.normal(size=(20, 2))], 4, 5, RuntimeError,
         "addition: incompatible matrix dimensions: 3x3 and 2x2"),
        (lambda r: [np.zeros((4, 0)), r.normal(size=(9, 2)), np.zeros((9, 0))], 4, 5, RuntimeError,
         "addition: incompatible matrix dimensions: 2x2 and 0x0"),
        (lambda r: [r.normal(size=(9, 2)), r.normal(size=(3, 2))], 5, 0, IndexError,
         "Mat::rows(): indices out of bounds or incorrectly used"),
        (lambda r: [np.zeros((0, 2))], 1, -1, IndexError, "Mat::rows(): indices out of bounds or incorrectly used"),
    ],
    ids=["other-columns", "no-columns", "too-short-min-overlap-0", "empty-negative-min-overlap"],
)
def test_failures(conversations, max_window, min_overlap, error, message, rng):
    with pytest.raises(error) as e:
        w.ccd_window(conversations(rng), max_window, min_overlap)
    assert str(e.value) == message


def test_odd_conversations_that_never_take_part_are_harmless(rng):
    x = rng.normal(size=(30, 3))
    r = w.ccd_window([x, rng.normal(size=(4, 7)), np.zeros((2, 0))], 5, 5)
    np.testing.assert_array_equal(r["frob"], w.ccd_window([x], 5, 5)["frob"])


def test_every_element_is_converted_before_any_computation(rng):
    # The size mismatch of the second conversation would fail at lag 0; the
    # unconvertible third element is reported instead.
    conversations = [rng.normal(size=(20, 3)), rng.normal(size=(20, 2)), np.zeros(3)]
    with pytest.raises(RuntimeError) as e:
        w.ccd_window(conversations)
    assert "incompatible" not in str(e.value)


@pytest.mark.parametrize("element", ["abc", np.zeros(4), np.zeros((2, 2, 2)), object()])
def test_unconvertible_elements_raise_runtime_error(element):
    with pytest.raises(RuntimeError):
        w.ccd_window([np.zeros((12, 2)), element])


def test_convertible_elements_are_accepted(rng):
    x = np.round(rng.normal(size=(15, 3)) * 4)
    want = w.ccd_window([x], 4, 5)
    for other in (x.astype(np.float32), np.asfortranarray(x), x.astype(np.int64), np.repeat(x, 2, axis=1)[:, ::2]):
        got = w.ccd_window([other], 4, 5)
        np.testing.assert_array_equal(got["frob"], want["frob"])


def test_registration():
    x = period_four(10)
    assert w.ccd_window(min_overlap=3, conversations=[x], max_window=4)["peak_lag"] == 2
    for call in (
        lambda: w.ccd_window((x,)),
        lambda: w.ccd_window([x], 2**31),
        lambda: w.ccd_window([x], 4, 3.0),
        lambda: w.ccd_window([x], None),
        lambda: w.ccd_window(conversations=[x], window=3),
    ):
        with pytest.raises(TypeError):
            call()
    assert w.ccd_window([x], True, 3)["lag"].shape == (2,)


def test_list_is_not_modified_and_results_are_independent(rng):
    x = rng.normal(size=(20, 2))
    conversations = [x]
    keep = x.copy()
    a = w.ccd_window(conversations, 3, 4)
    a["frob"][...] = 0.0
    b = w.ccd_window(conversations, 3, 4)
    assert conversations == [x] and np.array_equal(x, keep) and np.all(b["frob"] > 0)
