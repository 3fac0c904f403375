/*
 * Moves fitted nodes onto a circle and returns them with matching centroids, for a standard column
 * layout or for one given by a key. Both entry points check the dimension indices before anything
 * else, then parse the mode, and only afterwards copy the nodes and view the line weights. Bad
 * scalar arguments are therefore refused before any array is converted to a matrix. A mode text
 * with an embedded NUL needs its own way of raising, since the usual translation of exceptions
 * would cut the message short.
 */
#include "bindings.hpp"
#include "frame.hpp"
#include "node_arguments.hpp"

#include "nodes/unit_circle.hpp"

#include <stdexcept>
#include <string>

namespace wexa::bindings {

namespace {

constexpr const char* move_nodes_to_unit_circle_doc =
    R"doc(Post-fit move of the nodes onto a circle in the plane of two dimensions,
with the centroids recomputed for the moved nodes.

The circle's radius is the longest node's length in that plane. mode
'equal' spaces the nodes 2*pi/n apart, keeping their order around the
origin, the longest node fixed; 'radial' moves each node out along its
own ray. Nodes of length zero in the plane, and the other dimensions,
are unchanged. Centroids are the fit's node weights (from the line
weights, as node_positions / directed_node_positions weight them) times
the moved nodes. = Dorvale's move_nodes_to_unit_circle_with_equal_space()
('equal') and move_nodes_to_unit_circle() ('radial').

Parameters
----------
line_weights : ndarray (n_units × n_connections) — the model's line weights;
               choose(n_codes, 2) columns, or n_codes² when directed
nodes        : ndarray (n_codes × n_dims) — the model's node positions
dim_x, dim_y : 0-based columns of nodes spanning the plane
mode         : 'equal' (default) or 'radial'
directed     : ordered (directed) networks

Returns MovedNodes (nodes, centroids).)doc";

constexpr const char* move_nodes_to_unit_circle_by_key_doc =
    "move_nodes_to_unit_circle with centroids from node_centroids_by_key.";

// Nodes and centroids belong together: the centroids are computed from the moved nodes, so they do
// not fit the positions passed in.
nb::dict moved_nodes_dict(MovedNodes&& r) {
  nb::dict d;
  d["nodes"] = array_from_matrix(r.nodes);
  d["centroids"] = array_from_matrix(r.centroids);
  return d;
}

// The core's refusal of a mode repeats the text as passed, but an exception
// message ends at its first NUL on the way to Python. A mode holding one is
// refused with the whole message instead: the text up to the NUL, the rest
// of the mode and the closing quote that the truncation cut off.
UnitCircleMode parsed_mode(const std::string& mode) {
  try {
    // A mode that the core accepts returns here; everything below only serves the error message.
    return unit_circle_mode(mode);
  } catch (const std::invalid_argument& e) {
    const std::size_t nul = mode.find('\0');
    // Built from a C string, this copy stops at the first NUL even if the exception stored more.
    // In the test below, the size comparison comes before the subtraction, which could otherwise
    // wrap around as both are unsigned.
    const std::string shown = e.what();
    // Only a message that shows the mode up to its NUL is completed.
    if (nul == std::string::npos || shown.size() < nul || shown.compare(shown.size() - nul, nul, mode, 0, nul) != 0) {
      // A mode without a NUL also ends here, as its message is already whole.
      throw;
    }
    // For the mode "eq", NUL, "x", the NUL is at index 2 and the shown text ends in eq. The
    // substring from index 2 adds the NUL and the x, and the quote closes the message.
    const std::string message = shown + mode.substr(nul) + "\"";
    // The explicit size carries the text past its NUL. Bytes that are not valid UTF-8 make the
    // call return null with a Python error set, which is then raised instead.
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (text == nullptr) nb::raise_python_error();
    PyErr_SetObject(PyExc_ValueError, text);
    // PyErr_SetObject takes its own reference to the text, so the one created above must be
    // released here or it would leak.
    Py_DECREF(text);
    // This throws and never returns, which is why the catch block needs no return value.
    nb::raise_python_error();
  }
}

// Both moves reject negative column indices before anything else.
void require_dimension_indices(std::int32_t dim_x, std::int32_t dim_y) {
  // The test must see the signed values: after the cast to uword, -1 would be a huge column index
  // and no longer negative.
  if (dim_x < 0 || dim_y < 0) {
    throw std::invalid_argument("move_nodes_to_unit_circle: dimension indices must be >= 0");
  }
}

}  // namespace

void bind_move_nodes_to_unit_circle(nb::module_& m) {
  // If the longest node is (3,4) in the plane, the radius is 5, and in radial mode a node at (0,2)
  // moves to (0,5).
  m.def(
      "move_nodes_to_unit_circle",
      [](const MatrixArg& line_weights, const MatrixArg& nodes, std::int32_t dim_x, std::int32_t dim_y,
         const std::string& mode, bool directed, double self_weight) {
        require_dimension_indices(dim_x, dim_y);
        const UnitCircleMode parsed = parsed_mode(mode);
        const Matrix n = matrix_from_array(nodes);
        const LineWeights lw = line_weights_view(line_weights);
        // The casts to uword cannot change the values here, as negative indices were refused at
        // the top.
        return moved_nodes_dict(wexa::move_nodes_to_unit_circle(lw, n, static_cast<arma::uword>(dim_x),
                                                                static_cast<arma::uword>(dim_y), parsed, directed,
                                                                self_weight));
      },
      nb::arg("line_weights"), nb::arg("nodes"), nb::arg("dim_x") = 0, nb::arg("dim_y") = 1,
      nb::arg("mode") = "equal", nb::arg("directed") = false, nb::arg("self_weight") = 2.0,
      move_nodes_to_unit_circle_doc);
}

void bind_move_nodes_to_unit_circle_by_key(nb::module_& m) {
  m.def(
      "move_nodes_to_unit_circle_by_key",
      [](const MatrixArg& line_weights, const MatrixArg& nodes, std::int32_t dim_x, std::int32_t dim_y,
         const std::string& mode, const IntList& from_, const IntList& to, double self_weight) {
        require_dimension_indices(dim_x, dim_y);
        // The key is made before the mode is parsed, so when both are bad the caller hears about
        // the key.
        const ConnectionKey key = make_connection_key(from_, to);
        const UnitCircleMode parsed = parsed_mode(mode);
        const Matrix n = matrix_from_array(nodes);
        const LineWeights lw = line_weights_view(line_weights);
        // The key takes the place of the directed flag: it alone says which codes a column joins,
        // so its entries must follow the column order of line_weights.
        return moved_nodes_dict(wexa::move_nodes_to_unit_circle_by_key(lw, n, static_cast<arma::uword>(dim_x),
                                                                       static_cast<arma::uword>(dim_y), parsed, key,
                                                                       self_weight));
      },
      nb::arg("line_weights"), nb::arg("nodes"), nb::arg("dim_x"), nb::arg("dim_y"), nb::arg("mode"),
      nb::arg("from_"), nb::arg("to"), nb::arg("self_weight") = 2.0, move_nodes_to_unit_circle_by_key_doc);
}

}  // namespace wexa::bindings
