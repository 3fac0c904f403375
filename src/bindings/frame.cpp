#include "frame.hpp"

#include "foundations/transpose.hpp"

#include <memory>

namespace wexa::bindings {

namespace {

template <typename Owned>
nb::capsule owning_capsule(Owned* owned) {
  return nb::capsule(owned, [](void* p) noexcept { delete static_cast<Owned*>(p); });
}

}  // namespace

Matrix matrix_from_array(const MatrixArg& a) {
  const arma::uword r = a.shape(0);
  const arma::uword c = a.shape(1);
  if (r == 0 || c == 0) return Matrix(r, c, arma::fill::zeros);
  // The row-major r x c buffer is the column-major c x r matrix; one blocked
  // transpose copies it into the core's layout.
  return transposed_copy(a.data(), c, r);
}

Matrix matrix_from_array(const MatrixArg& a, bool& finite) {
  return transposed_copy(a.data(), a.shape(1), a.shape(0), finite);
}

Matrix transposed_view_of_array(const MatrixArg& a) {
  const arma::uword r = a.shape(0);
  const arma::uword c = a.shape(1);
  if (r == 0 || c == 0) return Matrix(c, r);
  // Strict: the view can never reallocate, so it cannot leave the buffer.
  return Matrix(const_cast<double*>(a.data()), c, r, /*copy_aux_mem=*/false, /*strict=*/true);
}

Matrix transposed_copy_of_array(const MatrixArg& a) {
  // Copied from a named view: moving the temporary view would hand over the
  // caller's buffer itself.
  const Matrix view = transposed_view_of_array(a);
  return Matrix(view);
}

ColVec vector_from_array(const VectorArg& a) {
  const arma::uword n = a.shape(0);
  if (n == 0) return ColVec();
  return ColVec(a.data(), n);
}

MatrixResult array_from_matrix(const Matrix& m) {
  return array_adopting_transposed(transposed_copy(m.memptr(), m.n_rows, m.n_cols));
}

MatrixResult array_adopting_transposed(Matrix&& transposed) {
  const std::size_t rows = transposed.n_cols;
  const std::size_t cols = transposed.n_rows;
  auto owned = std::make_unique<Matrix>(std::move(transposed));
  double* data = owned->memptr();
  nb::capsule owner = owning_capsule(owned.get());
  owned.release();
  return MatrixResult(data, {rows, cols}, owner);
}

VectorResult array_from_vector(const ColVec& v) {
  auto owned = std::make_unique<ColVec>(v);
  double* data = owned->memptr();
  const std::size_t n = owned->n_elem;
  nb::capsule owner = owning_capsule(owned.get());
  owned.release();
  return VectorResult(data, {n}, owner);
}

IndexResult array_from_index_vector(IndexVec&& v) {
  auto owned = std::make_unique<IndexVec>(std::move(v));
  // The signed view of unsigned storage, which the aliasing rules allow.
  auto* data = reinterpret_cast<std::int64_t*>(owned->memptr());
  const std::size_t n = owned->n_elem;
  nb::capsule owner = owning_capsule(owned.get());
  owned.release();
  return IndexResult(data, {n}, owner);
}

nb::dict rotation_result_dict(RotationResult&& r) {
  nb::dict d;
  d["rotation"] = array_from_matrix(r.rotation);
  d["eigenvalues"] = array_from_vector(r.eigenvalues);
  nb::list names;
  for (const std::string& name : r.column_names) names.append(nb::str(name.c_str(), name.size()));
  d["column_names"] = names;
  return d;
}

}  // namespace wexa::bindings
