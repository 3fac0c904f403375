#include "fit/correlation.hpp"

#include "foundations/counts.hpp"
#include "foundations/errors.hpp"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace wexa {

namespace {

// Neumaier's compensated sum: the running error of each addition is kept
// apart, so a sum over a million terms stays accurate to a few ulps.
struct CompensatedSum {
  double sum = 0.0;
  double carry = 0.0;

  void add(double v) {
    const double t = sum + v;
    if (std::fabs(sum) >= std::fabs(v)) {
      carry += (sum - t) + v;
    } else {
      carry += (v - t) + sum;
    }
    sum = t;
  }

  double value() const { return sum + carry; }
};

// Centre for column x of n values. Anchored at the first value so that a
// constant column gets exactly that value back (its differences, and so the
// sums below, are then exactly 0, as they are for the pairs themselves); the
// compensated mean of the offsets puts it near the middle of the data.
double column_centre(const double* x, arma::uword n) {
  const double anchor = x[0];
  CompensatedSum offsets;
  for (arma::uword i = 0; i < n; ++i) offsets.add(x[i] - anchor);
  return anchor + offsets.value() / static_cast<double>(n);
}

// Pearson's r between the differences x_i - x_k and y_i - y_k over all pairs
// i < k of n >= 3 units, from sums over units. With a, b the centred
// values and w_i = n - 1 - 2i (how often unit i comes first minus how often
// it comes second), the pair sums are
//   sum d = sum w a,   sum d^2 = n sum a^2 - (sum a)^2,
//   sum d e = n sum a b - sum a sum b,
// and the co-moments about the pair means subtract (sum d)(sum e) / M.
// Shifting x or y does not change any difference, so centring only serves
// accuracy: sum a is then tiny and nothing large cancels.
double pairwise_difference_correlation(const double* x, const double* y, arma::uword n, double pairs) {
  const double cx = column_centre(x, n);
  const double cy = column_centre(y, n);
  CompensatedSum sa, sb, saa, sbb, sab, swa, swb;
  for (arma::uword i = 0; i < n; ++i) {
    const double a = x[i] - cx;
    const double b = y[i] - cy;
    // Exact in double for any n that fits in memory (|w| < 2^53).
    const double weight = static_cast<double>(n - 1) - 2.0 * static_cast<double>(i);
    sa.add(a);
    sb.add(b);
    saa.add(a * a);
    sbb.add(b * b);
    sab.add(a * b);
    swa.add(weight * a);
    swb.add(weight * b);
  }
  const double units = static_cast<double>(n);
  const double sum_d = swa.value();
  const double sum_e = swb.value();
  const double sum_dd = units * saa.value() - sa.value() * sa.value();
  const double sum_ee = units * sbb.value() - sb.value() * sb.value();
  const double sum_de = units * sab.value() - sa.value() * sb.value();

  // Co-moments about the means of the pair differences, divisor M - 1 as a
  // sample correlation of the M differences takes them.
  const double divisor = pairs - 1.0;
  const double cov = (sum_de - sum_d * sum_e / pairs) / divisor;
  const double sd_d = std::sqrt((sum_dd - sum_d * sum_d / pairs) / divisor);
  const double sd_e = std::sqrt((sum_ee - sum_e * sum_e / pairs) / divisor);
  return cov / (sd_d * sd_e);
}

// N (N - 1) / 2 in 64 bits; halving the even factor first keeps the product
// in range up to N of about 6e9.
std::uint64_t unit_pair_count(arma::uword n) {
  if (n < 2) return 0;
  return n % 2 == 0 ? checked_product("wexa_correlation", n / 2, n - 1)
                    : checked_product("wexa_correlation", n, (n - 1) / 2);
}

// Row j = [r, lower, upper] of the Fisher-z interval with half-width w.
void set_interval_row(Matrix& result, arma::uword j, double r, double half_width) {
  const double zr = std::atanh(r);
  result(j, 0) = r;
  result(j, 1) = std::tanh(zr - half_width);
  result(j, 2) = std::tanh(half_width + zr);
}

// At most one pair (N <= 2): the direct definition through Armadillo's cor(),
// which reads a difference matrix of a single row as a vector across the
// dimensions. The outcomes that follow from that (a single NaN row for
// p = q = 1, the errors for every other shape) are long-standing behaviour,
// and at this size forming the pair costs nothing.
Matrix few_pairs_correlation(const Matrix& points, const Matrix& centroids, double half_width) {
  IndexVec first, second;
  if (points.n_rows == 2) {
    first = IndexVec{0};
    second = IndexVec{1};
  }
  const Matrix pd = points.rows(first) - points.rows(second);
  const Matrix cd = centroids.rows(first) - centroids.rows(second);
  const Matrix k = arma::cor(pd, cd);
  Matrix result(points.n_cols, 3, arma::fill::zeros);
  for (arma::uword j = 0; j < points.n_cols; ++j) set_interval_row(result, j, k(j, j), half_width);
  return result;
}

// Acklam's published coefficients.
constexpr double central_num[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double central_den[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01,  -1.328068155288572e+01};
constexpr double tail_num[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double tail_den[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                3.754408661907416e+00};

// The lower-tail formula at q = sqrt(-2 log x).
double acklam_tail(double x) {
  const double q = std::sqrt(-2.0 * std::log(x));
  const double num = ((((tail_num[0] * q + tail_num[1]) * q + tail_num[2]) * q + tail_num[3]) * q + tail_num[4]) * q +
                     tail_num[5];
  const double den = (((tail_den[0] * q + tail_den[1]) * q + tail_den[2]) * q + tail_den[3]) * q + 1.0;
  return num / den;
}

}  // namespace

double acklam_normal_quantile(double x) {
  constexpr double low = 0.02425;
  constexpr double high = 0.97575;
  if (x < low) return acklam_tail(x);
  if (x <= high) {
    const double q = x - 0.5;
    const double r = q * q;
    const double num =
        (((((central_num[0] * r + central_num[1]) * r + central_num[2]) * r + central_num[3]) * r + central_num[4]) * r +
         central_num[5]) *
        q;
    const double den =
        ((((central_den[0] * r + central_den[1]) * r + central_den[2]) * r + central_den[3]) * r + central_den[4]) * r +
        1.0;
    return num / den;
  }
  // Upper tail, and NaN, which no comparison above admits.
  return -acklam_tail(1.0 - x);
}

Matrix wexa_correlation(const Matrix& points, const Matrix& centroids, double conf_level) {
  const arma::uword n = points.n_rows;
  const arma::uword p = points.n_cols;
  const double pairs = static_cast<double>(unit_pair_count(n));
  const double z = acklam_normal_quantile((conf_level + 1.0) * 0.5);
  const double half_width = 1.0 / std::sqrt(pairs - 3.0) * z;

  // The error of selecting the centroid rows of every pair. Raised here, not
  // by Armadillo: its row selection leaks the rows it has copied when it
  // throws from a constructor.
  if (n >= 2 && centroids.n_cols > 0 && centroids.n_rows < n) {
    throw_selection_out_of_bounds();
  }
  if (n <= 2) return few_pairs_correlation(points, centroids, half_width);
  // The error of reading the diagonal of the p x q correlation matrix.
  if (centroids.n_cols < p) throw_element_out_of_bounds();

  Matrix result(p, 3, arma::fill::zeros);
  for (arma::uword j = 0; j < p; ++j) {
    const double r = pairwise_difference_correlation(points.colptr(j), centroids.colptr(j), n, pairs);
    set_interval_row(result, j, r, half_width);
  }
  return result;
}

}  // namespace wexa
