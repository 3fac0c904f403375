"""One successful and a few failing calls per function, shared by the frame,
leak and thread checks. Each entry: (function name, args, kwargs)."""
import numpy as np

import _libwexa as w

rng = np.random.default_rng(5)
POINTS = rng.normal(size=(30, 4))
POINTS -= POINTS.mean(axis=0)
CODES = (rng.random((40, 5)) < 0.4).astype(float)
LW_UNDIRECTED = rng.random((30, 10))  # 5 codes
LW_DIRECTED = rng.random((30, 25))
NODES = rng.normal(size=(5, 4))
UFROM = [a for b in range(5) for a in range(b)]
UTO = [b for b in range(5) for a in range(b)]
CONVERSATIONS = [(rng.random((60, 3)) < 0.5).astype(float) for _ in range(4)]
MODEL = np.column_stack([np.repeat([1.0, 0.0], 15), rng.normal(size=(30, 2))])
TARGET = np.repeat([1.0, 0.0], 15)

SUCCEEDING = [
    ("wexa_svd", (POINTS,), {}),
    ("deflate", (POINTS, np.array([0.6, 0.8, 0.0, 0.0])), {}),
    ("accumulate_stanza", (CODES,), {"window_back": 4}),
    ("accumulate_stanza", (CODES,), {"window_back": 3, "ordered": True, "binary": False}),
    ("undirected_connection_key", (6,), {}),
    ("directed_connection_key", (6,), {}),
    ("orthogonal_svd", (POINTS, np.eye(4)[:, :1], ["A"]), {}),
    ("complete_rotation", (POINTS, np.eye(4)[:, :2], ["A", "B"]), {}),
    ("means_rotation", (POINTS, [(list(range(10)), list(range(10, 30)))]), {}),
    ("generalized_means_rotation", (POINTS, MODEL, TARGET, [0], False, 2, [], False,
                                    np.zeros((0, 0)), np.zeros(0), [], False, 0), {"n_lambda": 5}),
    ("node_weights_by_key", (LW_UNDIRECTED, UFROM, UTO, 5), {}),
    ("node_positions", (LW_UNDIRECTED, POINTS, 2), {}),
    ("directed_node_positions", (LW_DIRECTED, POINTS, 2), {}),
    ("directed_node_positions_combine_pairs", (LW_DIRECTED, POINTS[:, :2], 2), {}),
    ("node_positions_by_key", (LW_UNDIRECTED, POINTS, 2, UFROM, UTO, 5), {}),
    ("node_centroids_by_key", (LW_UNDIRECTED, NODES, UFROM, UTO), {}),
    ("move_nodes_to_unit_circle", (LW_UNDIRECTED, NODES), {}),
    ("move_nodes_to_unit_circle_by_key", (LW_UNDIRECTED, NODES, 0, 1, "radial", UFROM, UTO), {}),
    ("wexa_correlation", (POINTS, POINTS + 0.1 * rng.normal(size=POINTS.shape)), {}),
    ("ccd_window", (CONVERSATIONS,), {"max_window": 6, "min_overlap": 5}),
]

FAILING = [
    ("wexa_svd", (np.full((3, 3), np.nan),), {}),
    ("deflate", (POINTS, np.ones(3)), {}),
    ("accumulate_stanza", (CODES,), {"window_back": -1}),
    ("orthogonal_svd", (POINTS, np.eye(3), ["A"] * 3), {}),
    ("complete_rotation", (POINTS, np.eye(4)[:, :2], ["A"]), {}),
    ("means_rotation", (POINTS, [([0], [1], [2])]), {}),
    ("means_rotation", (POINTS, [([0], [99])]), {}),
    # Index errors in selections of more than 16 entries, which Armadillo
    # copies into heap memory before it meets the bad index.
    ("means_rotation", (POINTS, [(list(range(10)) + [99], list(range(10, 30)))]), {}),
    ("generalized_means_rotation", (POINTS, MODEL, TARGET, [0], True, 1, [], False,
                                    np.zeros((0, 0)), np.zeros(0), [], False, 0), {}),
    ("generalized_means_rotation", (POINTS, MODEL, TARGET, [0], False, 2, list(range(10)) + [99], False,
                                    np.zeros((0, 0)), np.zeros(0), [], False, 0), {"n_lambda": 5}),
    ("generalized_means_rotation", (POINTS, MODEL, np.r_[TARGET, TARGET], [0], True, 2, [], False,
                                    np.zeros((0, 0)), np.zeros(0), [], False, 0), {"n_lambda": 5}),
    ("undirected_connection_key", (-1,), {}),
    ("directed_connection_key", (-1,), {}),
    ("node_weights_by_key", (LW_UNDIRECTED, UFROM, UTO, 0), {}),
    ("node_positions", (LW_UNDIRECTED, POINTS, 9), {}),
    ("directed_node_positions", (LW_UNDIRECTED, POINTS, 2), {}),
    ("directed_node_positions_combine_pairs", (LW_DIRECTED[:5], POINTS[:5], 2), {}),
    ("node_positions_by_key", (LW_UNDIRECTED, POINTS, 2, [0, -1], [1, 2], 5), {}),
    ("node_centroids_by_key", (LW_UNDIRECTED, NODES, UFROM, UTO[:-1]), {}),
    ("move_nodes_to_unit_circle", (LW_UNDIRECTED, NODES), {"mode": "Equal"}),
    ("move_nodes_to_unit_circle_by_key", (LW_UNDIRECTED, NODES, 0, 0, "equal", UFROM, UTO), {}),
    ("wexa_correlation", (POINTS, POINTS[:3]), {}),
    ("ccd_window", ([np.zeros((30, 2)), np.zeros((30, 3))],), {"max_window": 2, "min_overlap": 5}),
    ("ccd_window", ([np.zeros((3, 2)), "x"],), {}),
]


def present(calls):
    # A renamed or missing function must fail the checks, not drop out of them.
    missing = sorted({c[0] for c in calls if not hasattr(w, c[0])})
    assert not missing, f"representative calls name functions the module lacks: {missing}"
    return calls


def as_comparable(result):
    """The result with every array as (bytes, shape, dtype): equal exactly when bit-identical."""
    if isinstance(result, dict):
        return {k: as_comparable(v) for k, v in result.items()}
    if isinstance(result, (tuple, list)):
        return type(result)(as_comparable(v) for v in result)
    if isinstance(result, np.ndarray):
        return result.tobytes(), result.shape, result.dtype.str
    return result


def arrays_in(obj):
    """Every numpy array inside nested tuples, lists and dicts."""
    if isinstance(obj, np.ndarray):
        return [obj]
    if isinstance(obj, dict):
        obj = list(obj.values())
    if isinstance(obj, (tuple, list)):
        return [a for item in obj for a in arrays_in(item)]
    return []


def with_arrays(obj, change):
    """obj with every numpy array replaced by change(array)."""
    if isinstance(obj, np.ndarray):
        return change(obj)
    if isinstance(obj, dict):
        return {k: with_arrays(v, change) for k, v in obj.items()}
    if isinstance(obj, (tuple, list)):
        return type(obj)(with_arrays(v, change) for v in obj)
    return obj
