// The lag statistics of ccd_window for codes that are all 0 or 1, from bit
// counts. With one bit per line and code, the cross-products of a lag are
// the numbers of set bits in the AND of one code's bits with another code's
// bits shifted by the lag, 64 lines to a machine word; the centring and
// chance terms need only each conversation's code totals, which no shuffle
// within it changes, and the lines at its two ends.
#pragma once

#include "ccd/ccd_window.hpp"
#include "foundations/matrix.hpp"

#include <cstdint>
#include <vector>

namespace wexa {

// Lines whose codes are all 0 or 1, one bit per code: line j is words
// j * words .. j * words + words - 1, and code a is bit a % 64 of its word
// a / 64.
struct BinaryLines {
  arma::uword codes = 0;
  arma::uword words = 0;  // per line, ceil(codes / 64)
  arma::uword count = 0;  // lines
  std::vector<std::uint64_t> bits;
};

// Packs `lines` (codes x n: column j is line j). Returns false, with `out`
// left empty, when there are no codes or some value is not exactly 0 or 1
// (-0 counts as 0; NaN is neither).
bool pack_binary_lines(const Matrix& lines, BinaryLines& out);

// frob, frob_sq_unbiased, frob_unbiased_signed and total_weight of
// ccd_window, to rounding, for the conversations of `lines` (bounds: C + 1
// offsets from 0 to lines.count, strictly increasing; the caller checks
// them) with their lines in any order within each conversation, lags 0 ..
// last_lag (>= 0), a conversation of T lines taking part at lag L when T - L
// >= min_overlap (>= 1). Built once for many orders: it keeps the
// conversations' totals and the working memory of one evaluation.
//
// The cross-products are exact integer counts; the centring term is
// sum_c s_E s_L^T / n over the conversations, in chunks whose size depends
// only on the number of codes and lags, so that one order always gives the
// same bits. A conversation with n = 1 makes the chance term NaN, as in
// ccd_window.
//
// Time per order O(lines K^2 (last_lag + 1) / 64) for the counts, plus
// O(C K^2 (last_lag + 1)) for the centring; memory O(lines K / 64 +
// (last_lag + 1) K^2) words. Fails only by std::bad_alloc.
class BinaryLagStatistics {
 public:
  BinaryLagStatistics(const BinaryLines& lines, const std::vector<std::int64_t>& bounds, std::int64_t last_lag,
                      std::int64_t min_overlap);

  // `arranged`: lines.count * lines.words words, the lines in the order to
  // evaluate, packed as in BinaryLines, each conversation's block holding
  // that conversation's lines. Writes entries 0 .. last_lag of `result`
  // (which has at least last_lag + 1) where some conversation takes part,
  // as ccd_lag_statistics does; leaves the others alone.
  void operator()(const std::uint64_t* arranged, CcdWindowResult& result);

 private:
  void transpose_into_planes(const std::uint64_t* arranged);
  void count_lag_pairs();
  void centre(const std::uint64_t* arranged);

  arma::uword codes_, words_, lines_, plane_words_;
  std::int64_t last_lag_, min_overlap_;
  std::vector<std::int64_t> begin_, length_;  // per conversation
  Matrix totals_;                              // codes x C: each conversation's code sums
  std::vector<double> squares_;                // per conversation: its set bits
  arma::uword chunk_;                          // conversations per centring product

  std::vector<std::uint64_t> planes_;     // code a's bits: words a * plane_words_ ..
  std::vector<std::uint64_t> shifted_;    // one block of every code's bits, shifted by a lag
  std::vector<std::uint64_t> mask_;       // one block: the lines whose lag partner counts
  std::vector<std::uint64_t> counts_;     // (last_lag + 1) x K x K
  std::vector<double> earlier_, later_;   // (last_lag + 1) x chunk_ x K: s_E, and s_L / n
  std::vector<arma::uword> filled_;       // per lag: conversations of the chunk in them
  arma::Cube<double> centring_;           // K x K x (last_lag + 1)
  std::vector<double> weight_, chance_;   // per lag
};

}  // namespace wexa
