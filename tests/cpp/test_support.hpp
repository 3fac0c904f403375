// Helpers shared by the C++ tests.
#pragma once

#include <armadillo>

#include <cstring>
#include <string>

namespace test_support {

// Same shape and the same bits in every element (signed zeros and NaN
// payloads included).
inline bool bitwise_equal(const arma::mat& a, const arma::mat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         (a.n_elem == 0 || std::memcmp(a.memptr(), b.memptr(), a.n_elem * sizeof(double)) == 0);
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
