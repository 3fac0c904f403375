"""The binding frame's promises: argument kinds, array conversions both ways,
exception translation and the module's surface; the promises every function
keeps are checked once, over the table of representative calls."""
import numpy as np
import pytest

import _libwexa as w
from representative_calls import SUCCEEDING, arrays_in, as_comparable, present, with_arrays


def test_every_public_name_is_a_function():
    public = [n for n in dir(w) if not n.startswith("_")]
    assert all(callable(getattr(w, n)) for n in public)


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(np.float32).astype(np.float64).astype(np.float32),
        lambda a: np.repeat(np.repeat(a, 2, axis=0), 2, axis=1)[::2, ::2],
        lambda a: a.astype(np.int64),
    ],
    ids=["fortran", "float32", "strided", "int64"],
)
def test_any_convertible_array_gives_the_result_of_its_c_float64_copy(make, rng):
    base = np.round(rng.normal(size=(7, 4)) * 8)  # exactly representable in float32
    arg = make(base)
    ref = np.ascontiguousarray(arg, dtype=np.float64)
    got = w.wexa_svd(arg)
    want = w.wexa_svd(ref)
    np.testing.assert_array_equal(got["rotation"], want["rotation"])
    np.testing.assert_array_equal(got["eigenvalues"], want["eigenvalues"])


def _read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def _other_layout(a):
    # The same values in Fortran order (matrices) or as a strided view.
    if a.ndim == 2 and a.dtype == np.float64:
        return np.asfortranarray(a)
    return np.repeat(a, 2, axis=0)[::2]


@pytest.mark.parametrize("name,args,kwargs", present(SUCCEEDING), ids=lambda x: x if isinstance(x, str) else "")
def test_every_function_keeps_the_frames_promises(name, args, kwargs):
    function = getattr(w, name)
    want = as_comparable(function(*args, **kwargs))

    # Read-only arguments are accepted and left as they were.
    frozen_args, frozen_kwargs = with_arrays(args, _read_only), with_arrays(kwargs, _read_only)
    before = as_comparable((frozen_args, frozen_kwargs))
    result = function(*frozen_args, **frozen_kwargs)
    assert as_comparable(result) == want
    assert as_comparable((frozen_args, frozen_kwargs)) == before

    # Results are fresh, writeable, C-contiguous arrays that share memory with
    # nothing: neither an argument, nor each other, nor a later call's result.
    outputs = arrays_in(result)
    inputs = arrays_in((frozen_args, frozen_kwargs))
    for i, out in enumerate(outputs):
        assert out.dtype in (np.float64, np.int64)
        assert out.flags.c_contiguous and out.flags.writeable
        assert not any(np.shares_memory(out, other) for other in inputs + outputs[:i])
    for out in outputs:
        out[...] = 7
    assert as_comparable(function(*args, **kwargs)) == want

    # The memory layout of an argument does not change the result.
    moved = function(*with_arrays(args, _other_layout), **with_arrays(kwargs, _other_layout))
    assert as_comparable(moved) == want


def test_dict_keys_in_record_order(rng):
    r = w.wexa_svd(rng.normal(size=(4, 2)))
    assert list(r) == ["rotation", "eigenvalues", "column_names"]
    assert isinstance(r["column_names"], list)


@pytest.mark.parametrize(
    "call",
    [
        lambda: w.wexa_svd(None),
        lambda: w.deflate(np.zeros((2, 2)), None),
        lambda: w.wexa_svd(np.zeros(3)),  # wrong number of dimensions
        lambda: w.deflate(np.zeros((2, 2)), np.zeros((2, 1))),
        lambda: w.wexa_svd(points=np.zeros((2, 2)), extra=1),
        lambda: w.wexa_svd(),
        lambda: w.wexa_svd(np.array([["a", "b"]])),
    ],
)
def test_argument_mismatches_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_calls_in_any_order(rng):
    data = rng.normal(size=(4, 3))
    axis = np.array([0.0, 1.0, 0.0])
    np.testing.assert_array_equal(w.deflate(axis=axis, data=data), w.deflate(data, axis))
    assert w.wexa_svd(points=data)["column_names"] == ["SVD1", "SVD2", "SVD3"]


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_arrays_round_trip_with_their_shape(shape):
    data = np.zeros(shape)
    axis = np.zeros(shape[1])
    assert w.deflate(data, axis).shape == shape


REGISTRATION_ORDER = [
    "wexa_correlation", "node_positions", "directed_node_positions", "directed_node_positions_combine_pairs",
    "move_nodes_to_unit_circle", "undirected_connection_key", "directed_connection_key", "node_weights_by_key",
    "node_positions_by_key", "node_centroids_by_key", "move_nodes_to_unit_circle_by_key", "wexa_svd", "deflate",
    "orthogonal_svd", "complete_rotation", "means_rotation", "generalized_means_rotation", "ccd_window",
    "accumulate_stanza",
]


def test_functions_are_registered_in_the_fixed_order():
    registered = [name for name in vars(w) if not name.startswith("_")]
    assert registered == [name for name in REGISTRATION_ORDER if name in registered]
    assert set(registered) <= set(REGISTRATION_ORDER)


CODES = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0]])


@pytest.mark.parametrize(
    "call",
    [
        lambda: w.undirected_connection_key(None),
        lambda: w.undirected_connection_key(3, None),
        lambda: w.accumulate_stanza(CODES, None),
        lambda: w.accumulate_stanza(CODES, 1, None),
        lambda: w.accumulate_stanza(CODES, 1, 0, None),
        lambda: w.accumulate_stanza(CODES, 1, 0, True, None),
        lambda: w.undirected_connection_key(3.0),
        lambda: w.accumulate_stanza(CODES, window_back=2.0),
        lambda: w.accumulate_stanza(CODES, window_forward=np.float64(1.0)),
        lambda: w.directed_connection_key(2**31),
        lambda: w.directed_connection_key(-(2**31) - 1),
        lambda: w.accumulate_stanza(CODES, window_back=2**31),
        lambda: w.undirected_connection_key(3, 1),
        lambda: w.undirected_connection_key(3, np.bool_(True)),
        lambda: w.accumulate_stanza(CODES, binary=0),
        lambda: w.accumulate_stanza(CODES, ordered=np.bool_(False)),
        lambda: w.undirected_connection_key("3"),
    ],
)
def test_int_and_bool_parameters_reject_other_objects(call):
    with pytest.raises(TypeError):
        call()


def test_int_parameters_take_bools_and_numpy_integers():
    for n in (True, np.int64(1), np.int32(1), np.uint8(1)):
        frm, to = w.undirected_connection_key(n, diagonal=True)
        np.testing.assert_array_equal(frm, [0])
    np.testing.assert_array_equal(w.directed_connection_key(np.int16(2))[0], [0, 1, 0, 1])
    np.testing.assert_array_equal(
        w.accumulate_stanza(CODES, np.int64(2), True, False), w.accumulate_stanza(CODES, 2, 1, False)
    )
