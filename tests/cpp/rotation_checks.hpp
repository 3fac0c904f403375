// Checks shared by the tests of the rotations onto named axes.
#pragma once

#include <gtest/gtest.h>

#include <armadillo>

#include "test_support.hpp"

#include <string>

namespace rotation_checks {

using test_support::bitwise_equal;
using test_support::message_of;

inline void expect_orthonormal(const arma::mat& r, double tol) {
  EXPECT_LT(arma::abs(r.t() * r - arma::eye(r.n_cols, r.n_cols)).max(), tol);
}

}  // namespace rotation_checks
