// Checks shared by the tests of the rotations onto named axes.
#pragma once

#include <gtest/gtest.h>

#include <armadillo>

#include <cstring>
#include <string>

namespace rotation_checks {

inline bool bitwise_equal(const arma::mat& a, const arma::mat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0;
}

inline void expect_orthonormal(const arma::mat& r, double tol) {
  EXPECT_LT(arma::abs(r.t() * r - arma::eye(r.n_cols, r.n_cols)).max(), tol);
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

}  // namespace rotation_checks
