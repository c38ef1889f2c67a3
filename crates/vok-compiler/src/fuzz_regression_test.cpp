// Inputs the fuzz targets found faults with, kept so that the faults stay fixed. Each
// case names the fault it guards against.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "vok_compiler/lib.hpp"

namespace vok_compiler::tests {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(FuzzRegression, MatmulWithAnEmptyResultReturnsAtOnce) {
  // Found as a hang: rows = 2^64 - 1 with columns = 0 asked for an empty result, yet the
  // kernel walked every one of the 2^64 - 1 rows.
  for (const std::uint64_t rows : {kMax64, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(rows);
    EXPECT_TRUE(matmul({}, {}, rows, 0, 0).empty());
  }
  const std::vector<float> one = {2.0F};
  // A non-empty result is still computed.
  EXPECT_EQ(matmul(one, one, 1, 1, 1), std::vector<float>{4.0F});
}

TEST(FuzzRegression, EncoderWithoutHiddenColumnsReturnsAnEmptyResultAtOnce) {
  // Found as an out-of-memory abort: with hidden = 0 the input and the result are empty,
  // but the feed-forward branch still built a sequence x feed_forward matrix, 8 GiB for
  // a sequence of 2^31.
  struct Case {
    EncoderConfig config;
  };
  const std::vector<Case> cases = {
      {{.sequence = std::uint64_t{1} << 31, .hidden = 0, .heads = 1, .feed_forward = 1}},
      {{.sequence = std::uint64_t{1} << 31, .hidden = 0, .heads = 3, .feed_forward = 1 << 20}},
      {{.sequence = 0, .hidden = 5, .heads = 2, .feed_forward = 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.sequence);
    const EncoderWeights weights = EncoderWeights::deterministic(
        {.sequence = 1, .hidden = c.config.hidden, .heads = 1, .feed_forward = c.config.feed_forward});
    const Result<std::vector<float>> result = encoder_reference(c.config, {}, weights);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->empty());
  }
  // The checks still come first: no heads is refused even when nothing would be computed.
  const Result<std::vector<float>> no_heads = encoder_reference(
      {.sequence = std::uint64_t{1} << 31, .hidden = 0, .heads = 0, .feed_forward = 1}, {},
      EncoderWeights{});
  ASSERT_FALSE(no_heads);
  EXPECT_EQ(no_heads.error(), CompileError::graph("invalid encoder heads"));
}

}  // namespace
}  // namespace vok_compiler::tests
