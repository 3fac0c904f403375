// Helpers shared by the C++ tests.
#pragma once

#include <armadillo>

#include <cmath>
#include <cstring>
#include <string>

namespace test_support {

// Same shape and the same bits in every element (signed zeros and NaN
// payloads included).
inline bool bitwise_equal(const arma::mat& a, const arma::mat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         (a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0);
}

// Same shape, every element within `relative` of the largest magnitude in
// `want`, and exact zeros in the same places: for results whose arithmetic
// may round differently (an association or a blocking of the library's
// choice) but must not move further.
inline bool rounding_equal(const arma::mat& got, const arma::mat& want, double relative = 1e-12) {
  if (got.n_rows != want.n_rows || got.n_cols != want.n_cols) return false;
  if (want.n_elem == 0) return true;
  const double scale = arma::abs(want).max();
  for (arma::uword i = 0; i < want.n_elem; ++i) {
    if (std::abs(got(i) - want(i)) > relative * scale) return false;
    if ((got(i) == 0.0) != (want(i) == 0.0)) return false;
  }
  return true;
}

// The message of the exception of the given type that `call` throws, or a
// text that cannot match any expected message.
template <typename Exception, typename Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception of the expected type";
}

}  // namespace test_support
