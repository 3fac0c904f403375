#include "bindings.hpp"
#include "frame.hpp"

#include "rotation/means_rotation.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wexa::bindings {

namespace {

constexpr const char* means_rotation_doc = R"doc(Means rotation matching wexa.rotate.by.mean.

For each group pair, computes a normalized mean-difference axis on
the progressively-deflated data and finishes with orthogonal_svd.
The input is column-centered first, matching Dorvale's
  scale(data, scale=F, center=T)
at the top of wexa.rotate.by.mean.

Parameters
----------
points      : ndarray (n_units × n_dims)
group_pairs : list of length k; each element is (a, b) where a and
              b are 0-based integer index sequences into `points`.

Returns RotationResult with column_names = ['MR1', ..., 'MRk',
'SVD{k+1}', ..., 'SVDp'].)doc";

Py_ssize_t sequence_length(nb::handle sequence) {
  const Py_ssize_t n = PySequence_Size(sequence.ptr());
  if (n < 0) nb::raise_python_error();
  return n;
}

nb::object sequence_item(nb::handle sequence, Py_ssize_t i) {
  PyObject* item = PySequence_GetItem(sequence.ptr(), i);
  if (item == nullptr) nb::raise_python_error();
  return nb::steal(item);
}

// One group (side 0 for a, 1 for b) of pair i: the reported length sizes the
// index vector; an iterator that yields more items runs into its bounds
// check. One that yields fewer is refused: the unfilled entries would read
// as row 0, silently added to the group.
IndexVec group_indices(nb::handle group, Py_ssize_t i, int side) {
  const nb::sequence sequence = nb::cast<nb::sequence>(group);
  const Py_ssize_t length = sequence_length(sequence);
  IndexVec indices(static_cast<arma::uword>(length), arma::fill::zeros);
  arma::uword j = 0;
  for (nb::handle item : sequence) {
    const std::uint64_t index = nb::cast<std::uint64_t>(item);
    indices(j) = index;
    ++j;
  }
  if (j < indices.n_elem) {
    throw std::runtime_error("group_pairs[" + std::to_string(i) + "][" + std::to_string(side) +
                             "] yielded fewer items than its length (" + std::to_string(j) + " of " +
                             std::to_string(length) + ")");
  }
  return indices;
}

// Walks the list by position with owned references, so that Python code run
// by a conversion (a __len__ or __iter__ of the caller's) cannot pull an
// element out from under us.
std::vector<GroupPair> group_pairs_from_list(const nb::list& list) {
  std::vector<GroupPair> pairs;
  for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i) {
    const nb::object element = nb::borrow(PyList_GetItem(list.ptr(), i));
    const nb::sequence pair = nb::cast<nb::sequence>(element);
    if (sequence_length(pair) != 2) {
      throw std::runtime_error("group_pairs[" + std::to_string(i) + "] must be a length-2 sequence (a, b)");
    }
    GroupPair converted;
    converted.a = group_indices(sequence_item(pair, 0), i, 0);
    converted.b = group_indices(sequence_item(pair, 1), i, 1);
    pairs.push_back(std::move(converted));
  }
  return pairs;
}

}  // namespace

void bind_means_rotation(nb::module_& m) {
  m.def(
      "means_rotation",
      [](const MatrixArg& points, const nb::list& group_pairs) {
        // A malformed list is reported before any numeric work.
        const std::vector<GroupPair> pairs = group_pairs_from_list(group_pairs);
        return rotation_result_dict(wexa::means_rotation(matrix_from_array(points), pairs));
      },
      nb::arg("points"), nb::arg("group_pairs"), means_rotation_doc);
}

}  // namespace wexa::bindings
