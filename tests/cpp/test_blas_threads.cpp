// BLAS on the calling thread while the core works, and OpenBLAS's
// process-wide thread count left exactly as it was found, however holds
// nest, overlap on several threads or end in an exception.
#include <gtest/gtest.h>

#include "foundations/blas_threads.hpp"
#include "nodes/node_positions.hpp"
#include "rotation/svd_rotation.hpp"
#include "test_support.hpp"

#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

// Sets OpenBLAS's count to 3 (not the machine's default, so that a hold
// which restores a default instead of what it found is caught), and back to
// what it was at the end of the test.
class BlasThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = wexa::blas_thread_count();
    if (before_ == 0 || openblas_set_num_threads == nullptr) GTEST_SKIP() << "Armadillo's BLAS is not OpenBLAS";
    openblas_set_num_threads(3);
    if (wexa::blas_thread_count() != 3) GTEST_SKIP() << "a single-threaded OpenBLAS";
  }
  void TearDown() override {
    if (before_ > 0 && openblas_set_num_threads != nullptr) openblas_set_num_threads(before_);
  }
  int before_ = 0;
};

TEST_F(BlasThreads, NestedHoldsRunBlasSeriallyAndRestoreTheCountFound) {
  {
    const wexa::SerialBlas outer;
    EXPECT_EQ(wexa::blas_thread_count(), 1);
    {
      const wexa::SerialBlas inner;
      EXPECT_EQ(wexa::blas_thread_count(), 1);
    }
    EXPECT_EQ(wexa::blas_thread_count(), 1);
  }
  EXPECT_EQ(wexa::blas_thread_count(), 3);
}

TEST_F(BlasThreads, OverlappingHoldsOnTwoThreadsRestoreTheCountFound) {
  // The order that breaks a hold which saves and restores on its own: the
  // second begins after the first (and saves its 1), the first ends before
  // the second.
  std::mutex m;
  std::condition_variable changed;
  int step = 0;
  auto wait_for = [&](int s) {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return step >= s; });
  };
  auto advance = [&] {
    const std::lock_guard<std::mutex> lock(m);
    ++step;
    changed.notify_all();
  };
  int seen_by_second = 0;
  std::thread first([&] {
    {
      const wexa::SerialBlas hold;
      advance();  // 1: the first holds
      wait_for(2);
    }
    advance();  // 3: the first has ended
  });
  std::thread second([&] {
    wait_for(1);
    const wexa::SerialBlas hold;
    advance();  // 2: both hold
    wait_for(3);
    seen_by_second = wexa::blas_thread_count();
  });
  first.join();
  second.join();
  EXPECT_EQ(seen_by_second, 1);
  EXPECT_EQ(wexa::blas_thread_count(), 3);
}

TEST_F(BlasThreads, CoreCallsLeaveTheCountAsFoundOnSuccessAndOnError) {
  const arma::mat points = arma::randn(200, 6, arma::distr_param(0.0, 1.0));
  EXPECT_NO_THROW(wexa::wexa_svd(points));
  EXPECT_EQ(wexa::blas_thread_count(), 3);
  arma::mat bad = points;
  bad(3, 2) = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(wexa::wexa_svd(bad), std::invalid_argument);
  EXPECT_EQ(wexa::blas_thread_count(), 3);
  // Fewer point columns than dimensions: the library's bound error, thrown
  // from inside the hold.
  const arma::mat weights = arma::randu(200, 4);
  EXPECT_THROW(wexa::fit_node_positions(weights, points.head_cols(2), 3), std::out_of_range);
  EXPECT_EQ(wexa::blas_thread_count(), 3);
}

}  // namespace
