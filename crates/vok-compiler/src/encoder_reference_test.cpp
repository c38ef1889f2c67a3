/*
 * Tests the deterministic weight matrices and the single-precision encoder forward pass, largely
 * by exact comparison, because the order and precision of the float operations are part of what is
 * being fixed. The weight tests recompute elements from the formula and probe how each dimension
 * affects them. The forward-pass tests feed generated inputs through run(), which turns an error
 * into a test failure, and compare results with stored numbers, with repeated runs or with a
 * second implementation that keeps whole matrices. Error cases call encoder_reference directly to
 * see which check fires first. The last test bounds the peak memory of one pass.
 */
#include <gtest/gtest.h>

#include "allocation_hook.hpp"
#include "vok_testing/test_support.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "vok_compiler/encoder.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler::tests {
namespace {

// The configuration of the reference self-test.
constexpr EncoderConfig kSmall{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};


// Element i is (i - 9) / 16: -0.5625 to 1.375 in steps of 0.0625, all exact.
std::vector<float> ramp_input(std::uint64_t count) {
  std::vector<float> input(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Integers up to 2^24 convert to float exactly and dividing by 16 only moves the exponent, so
    // the input itself brings no rounding into the exact checksum test.
    input[i] = (static_cast<float>(i) - 9.0f) / 16.0f;
  }
  return input;
}

// Element i is (((7 i) mod 13) - 6) / 8, which makes the attention weights non-uniform.
std::vector<float> scrambled_input(std::uint64_t count) {
  std::vector<float> input(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The residues run 0, 7, 1, 8, 2, 9, 3, 10 and then 4, 11, 5 and so on, so rows of 8 differ in
    // shape and not only in height. Element 0 is (0 - 6) / 8 = -0.75 and element 1 is (7 - 6) / 8
    // = 0.125.
    const auto residue = static_cast<float>((7 * i) % 13);
    input[i] = (residue - 6.0f) / 8.0f;
  }
  return input;
}

// The single-precision sum in ascending order, starting from -0.0.
float checksum(std::span<const float> values) {
  // Adding any value to -0.0 gives that value unchanged, its zero sign included, whereas a start
  // of +0.0 would turn a sum of only negative zeros into +0.0. An empty span gives -0.0. The order
  // of additions matters, as float addition is not associative.
  float sum = -0.0f;
  for (const float value : values) {
    sum = sum + value;
  }
  return sum;
}

// Runs a configuration that is expected to succeed. An error is recorded as a non-fatal failure
// and an empty vector comes back, so a caller must assert the size before it indexes the result.
std::vector<float> run(EncoderConfig config, std::span<const float> input,
                       const EncoderWeights& weights) {
  const Result<std::vector<float>> result = encoder_reference(config, input, weights);
  EXPECT_TRUE(result.has_value()) << testing::PrintToString(result);
  return result.value_or(std::vector<float>{});
}

// ---- Deterministic weights ----------------------------------------------------------

// Element `index` of a matrix with salt `salt` over `divisor`, worked out independently.
float expected_weight(std::uint64_t index, std::uint64_t salt, float divisor) {
  // The residue becomes a signed int before 50 is taken off, since an unsigned subtraction would
  // wrap for residues below 50. For index 5 and salt 1: 85 + 31 = 116, mod 101 is 15, so the
  // numerator is -35.
  const auto numerator = static_cast<float>(static_cast<int>((index * 17 + salt * 31) % 101) - 50);
  return numerator / divisor;
}

// Pins the divisors that the tests below write as literals. A matrix divides by the root of 50
// times its row count, so 64 rows give sqrt(3200), 256 rows sqrt(12800) and 8 rows exactly 20.
TEST(EncoderWeightsTest, DivisorsAreTheSingleRoundedSquareRoots) {
  // sqrt(50 * 64) and sqrt(50 * 256), each correctly rounded to single precision.
  EXPECT_EQ(std::sqrt(64.0f * 50.0f), 56.56854248046875f);
  EXPECT_EQ(std::sqrt(256.0f * 50.0f), 113.1370849609375f);
  EXPECT_EQ(std::sqrt(8.0f * 50.0f), 20.0f);
}

// Checks every element of all six matrices. The element counts also fix the default dimensions:
// 4096 is 64 x 64 and 16384 is 64 x 256. Only w2 has 256 rows, hence its different divisor.
TEST(EncoderWeightsTest, DefaultConfigurationMatchesTheFormula) {
  const EncoderWeights weights = EncoderWeights::deterministic(EncoderConfig{});
  struct Matrix {
    std::string name;
    // A reference, so the weights object must outlive the table that points into it.
    const std::vector<float>& values;
    std::uint64_t salt;
    std::uint64_t elements;
    float divisor;
  };
  const std::vector<Matrix> matrices = {
      {"wq", weights.wq, 1, 4096, 56.56854248046875f},
      {"wk", weights.wk, 2, 4096, 56.56854248046875f},
      {"wv", weights.wv, 3, 4096, 56.56854248046875f},
      {"wo", weights.wo, 4, 4096, 56.56854248046875f},
      {"w1", weights.w1, 5, 16384, 56.56854248046875f},
      {"w2", weights.w2, 6, 16384, 113.1370849609375f},
  };
  for (const Matrix& m : matrices) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(m.values.size(), m.elements);
    for (std::uint64_t i = 0; i < m.elements; ++i) {
      // Comparing bit patterns is stricter than comparing floats, since it also tells +0.0 from
      // -0.0. The fatal form stops at the first wrong element instead of reporting thousands.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(m.values[i]),
                std::bit_cast<std::uint32_t>(expected_weight(i, m.salt, m.divisor)))
          << "element " << i;
    }
  }
}

TEST(EncoderWeightsTest, DefaultLeadingElements) {
  const EncoderWeights weights = EncoderWeights::deterministic(EncoderConfig{});
  const float hidden_divisor = 56.56854248046875f;
  const float feed_divisor = 113.1370849609375f;

  // Numerators for salt 1, climbing by 17 and dropping by 84 when the residue wraps: 31 - 50 =
  // -19, then -2, 15, 32, 49, and 49 + 17 - 101 = -35.
  const std::vector<float> wq_numerators = {-19, -2, 15, 32, 49, -35, -18, -1};
  const std::vector<float> wq_approximate = {-0.33587572f, -0.035355341f, 0.26516503f,
                                             0.56568545f,  0.86620581f,   -0.61871845f,
                                             -0.31819806f, -0.01767767f};
  for (std::size_t i = 0; i < wq_numerators.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "wq[" << i << "]");
    // The quotient has to match exactly, while the decimal literals are held only to the few units
    // in the last place that EXPECT_FLOAT_EQ allows.
    EXPECT_EQ(weights.wq[i], wq_numerators[i] / hidden_divisor);
    EXPECT_FLOAT_EQ(weights.wq[i], wq_approximate[i]);
  }

  const std::vector<float> wk_numerators = {12, 29, 46, -38};
  const std::vector<float> wk_approximate = {0.21213204f, 0.5126524f, 0.81317282f, -0.67175144f};
  // Salt 6 starts at 186 mod 101 = 85, so the first numerator is 35; the next residue is 102 mod
  // 101 = 1, which gives -49.
  const std::vector<float> w2_numerators = {35, -49, -32, -15};
  const std::vector<float> w2_approximate = {0.30935922f, -0.43310291f, -0.28284273f,
                                             -0.13258252f};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "element " << i);
    EXPECT_EQ(weights.wk[i], wk_numerators[i] / hidden_divisor);
    EXPECT_FLOAT_EQ(weights.wk[i], wk_approximate[i]);
    EXPECT_EQ(weights.w2[i], w2_numerators[i] / feed_divisor);
    EXPECT_FLOAT_EQ(weights.w2[i], w2_approximate[i]);
  }

  // The largest magnitude is 50 / sqrt(3200).
  for (const float value : weights.wq) {
    EXPECT_LE(std::fabs(value), 50.0f / hidden_divisor);
  }
}

// With 8 rows the divisor is sqrt(400) = 20 without rounding, so each weight is a single correctly
// rounded division. For example -19 / 20 gives the same float as the literal -0.95f, which allows
// a comparison of bits against plain decimals.
TEST(EncoderWeightsTest, SelfTestConfigurationDividesByTwenty) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  EXPECT_EQ(weights.wq.size(), 64u);
  EXPECT_EQ(weights.wk.size(), 64u);
  EXPECT_EQ(weights.wv.size(), 64u);
  EXPECT_EQ(weights.wo.size(), 64u);
  EXPECT_EQ(weights.w1.size(), 128u);
  EXPECT_EQ(weights.w2.size(), 128u);
  // Each the nearest single-precision value of the decimal fraction.
  const std::vector<float> expected = {-0.95f, -0.1f, 0.75f, 1.6f, 2.45f, -1.75f, -0.9f, -0.05f};
  const std::vector<float> leading(weights.wq.begin(), weights.wq.begin() + 8);
  EXPECT_EQ(bits(leading), bits(expected));
  // w2 has 16 rows: sqrt(800) is not exact, but the formula still holds element by element.
  for (std::uint64_t i = 0; i < weights.w2.size(); ++i) {
    EXPECT_EQ(weights.w2[i], expected_weight(i, 6, std::sqrt(800.0f))) << "element " << i;
  }
}

// The numerator depends on the index only through index * 17 mod 101. As 101 is prime and does not
// divide 17, 101 consecutive indices visit every residue once and then start over, whatever the
// row length.
TEST(EncoderWeightsTest, RepeatsWithPeriod101) {
  const EncoderWeights weights = EncoderWeights::deterministic(EncoderConfig{});
  for (const std::vector<float>* matrix : {&weights.wq, &weights.w1, &weights.w2}) {
    // The offset is added to i rather than taken from the size, so the unsigned arithmetic cannot
    // wrap below zero for a short matrix.
    for (std::size_t i = 0; i + 101 < matrix->size(); ++i) {
      ASSERT_EQ((*matrix)[i + 101], (*matrix)[i]) << "element " << i;
    }
    // All 101 numerators occur within one period, so no shorter period exists.
    for (std::size_t period = 1; period < 101; ++period) {
      bool repeats = true;
      // Two full periods are enough to refute a shorter one, and the loop stops at the first
      // difference. The matrices must hold at least 202 elements for these reads to stay in range.
      for (std::size_t i = 0; i + period < 202 && repeats; ++i) {
        repeats = (*matrix)[i + period] == (*matrix)[i];
      }
      EXPECT_FALSE(repeats) << "period " << period;
    }
  }
}

// The weights are built from the hidden and feed-forward widths alone. Zero heads is therefore
// accepted here, although encoder_reference rejects it, because nothing in the weight formula
// divides by the head count.
TEST(EncoderWeightsTest, SequenceAndHeadsDoNotMatter) {
  const EncoderWeights base = EncoderWeights::deterministic(EncoderConfig{});
  EXPECT_EQ(EncoderWeights::deterministic(EncoderConfig{.sequence = 1, .heads = 1}), base);
  EXPECT_EQ(EncoderWeights::deterministic(EncoderConfig{.sequence = 1000, .heads = 64}), base);
  EXPECT_EQ(EncoderWeights::deterministic(EncoderConfig{.sequence = 0, .heads = 0}), base);
  EXPECT_EQ(EncoderWeights::deterministic(EncoderConfig{}), base);
}

TEST(EncoderWeightsTest, FeedForwardChangesOnlyW1AndW2) {
  const EncoderWeights base = EncoderWeights::deterministic(EncoderConfig{});
  const EncoderWeights half = EncoderWeights::deterministic(EncoderConfig{.feed_forward = 128});
  EXPECT_EQ(half.wq, base.wq);
  EXPECT_EQ(half.wk, base.wk);
  EXPECT_EQ(half.wv, base.wv);
  EXPECT_EQ(half.wo, base.wo);
  // w1 keeps its 64 rows, so its flat pattern is a prefix of the wider one.
  ASSERT_EQ(half.w1.size(), 8192u);
  // An element's value depends on its flat index, the salt and the row count, not on the column
  // count. The three-iterator form of std::equal needs the second range to be at least as long,
  // which holds with 16384 elements against 8192.
  EXPECT_TRUE(std::equal(half.w1.begin(), half.w1.end(), base.w1.begin()));
  // w2 now has 128 rows: its divisor is sqrt(6400) = 80.
  ASSERT_EQ(half.w2.size(), 8192u);
  // The numerator for index 0 stays 35 and only the divisor moves, from sqrt(12800) to 80, so
  // every nonzero element of w2 changes along with the row count.
  EXPECT_EQ(half.w2[0], 35.0f / 80.0f);
  EXPECT_NE(half.w2[0], base.w2[0]);
}

// A matrix with no rows or no columns is returned empty before any division. Hidden 0 empties all
// six, as each has H as a dimension; feed-forward 0 empties only w1 and w2.
TEST(EncoderWeightsTest, ZeroDimensionsGiveEmptyMatrices) {
  const EncoderWeights no_hidden = EncoderWeights::deterministic(EncoderConfig{.hidden = 0});
  EXPECT_EQ(no_hidden, EncoderWeights{});
  const EncoderWeights no_feed = EncoderWeights::deterministic(EncoderConfig{.feed_forward = 0});
  EXPECT_TRUE(no_feed.w1.empty());
  EXPECT_TRUE(no_feed.w2.empty());
  EXPECT_EQ(no_feed.wq.size(), 4096u);
}

// ---- Reference forward pass ---------------------------------------------------------

TEST(EncoderReferenceTest, RampInputMatchesTheStoredChecksum) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  const std::vector<float> input = ramp_input(32);
  // The end points (0 - 9) / 16 and (31 - 9) / 16 confirm the input before the stored results are
  // blamed on the forward pass.
  EXPECT_EQ(input.front(), -0.5625f);
  EXPECT_EQ(input.back(), 1.375f);

  const std::vector<float> result = run(kSmall, input, weights);
  ASSERT_EQ(result.size(), 32u);
  for (const float value : result) {
    EXPECT_TRUE(std::isfinite(value)) << value;
  }
  EXPECT_FLOAT_EQ(result[0], 17.354069f);
  EXPECT_FLOAT_EQ(result[1], 8.073391f);
  EXPECT_FLOAT_EQ(result[2], 5.5447779f);
  EXPECT_FLOAT_EQ(result[3], -26.392069f);
  // Exact: any other operation order or precision misses it in the last bits.
  EXPECT_EQ(checksum(result), 107.4642333984375f);
  EXPECT_LT(std::fabs(checksum(result) + -107.46423f), 0.0001f);
}

// Each row of the ramp is the same climb at a different height, which layer normalisation maps to
// the same row, so every position attends equally. The scrambled rows differ in shape, so this
// case exercises unequal scores and the softmax.
TEST(EncoderReferenceTest, ScrambledInputGivesNonUniformAttention) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  const std::vector<float> input = scrambled_input(32);
  const std::vector<float> result = run(kSmall, input, weights);
  ASSERT_EQ(result.size(), 32u);
  for (const float value : result) {
    EXPECT_TRUE(std::isfinite(value)) << value;
  }
  // The stored decimals carry about six significant digits, so the tolerance is wider for the
  // values near 25 than for the smaller ones.
  EXPECT_NEAR(result[0], -24.5313f, 1e-3);
  EXPECT_NEAR(result[1], 1.69147f, 1e-4);
  EXPECT_NEAR(result[2], -6.98280f, 1e-4);
  EXPECT_NEAR(result[3], 25.9262f, 1e-3);
  EXPECT_NEAR(checksum(result), -48.2633f, 1e-3);
}

TEST(EncoderReferenceTest, RepeatedRunsAreBitIdentical) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  for (const std::vector<float>& input : {ramp_input(32), scrambled_input(32)}) {
    const std::vector<float> first = run(kSmall, input, weights);
    const std::vector<float> second = run(kSmall, input, weights);
    ASSERT_EQ(first.size(), second.size());
    // Comparing raw bytes needs equal sizes first, which the assertion above guarantees. It
    // separates zeros of different sign, which a float comparison would treat as equal.
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
    EXPECT_EQ(bits(first), bits(second));
  }
  // The default configuration too, with weights made afresh for the second run.
  const EncoderConfig config{};
  const std::vector<float> input = scrambled_input(config.sequence * config.hidden);
  const std::vector<float> first = run(config, input, EncoderWeights::deterministic(config));
  const std::vector<float> second = run(config, input, EncoderWeights::deterministic(config));
  ASSERT_EQ(first.size(), 2048u);
  EXPECT_EQ(bits(first), bits(second));
}

TEST(EncoderReferenceTest, LargerWeightMatricesAreReadByTheirLeadingElements) {
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  EncoderWeights padded = weights;
  for (std::vector<float>* matrix :
       {&padded.wq, &padded.wk, &padded.wv, &padded.wo, &padded.w1, &padded.w2}) {
    // Weight vectors may be longer than needed, as the size check only rejects shorter ones. The
    // appended 1000.0 values are far larger than any real weight, so reading one in place of a
    // leading element would show up in the result.
    matrix->resize(matrix->size() + 7, 1000.0f);
  }
  const std::vector<float> input = scrambled_input(32);
  EXPECT_EQ(bits(run(kSmall, input, padded)), bits(run(kSmall, input, weights)));
}

struct ErrorCase {
  std::string name;
  EncoderConfig config;
  std::vector<float> input;
  EncoderWeights weights;
  std::string message;
};

// Takes the weights by value, so the caller's set stays intact, and drops the last element of the
// one matrix that `field` selects. That matrix must not be empty. The other five keep their full
// size, so the size check gets as far as the shortened one.
EncoderWeights shorten(EncoderWeights weights, std::vector<float> EncoderWeights::* field) {
  (weights.*field).pop_back();
  return weights;
}

// Fixes the order of the checks: dimension overflow, input size, head count, then the weights from
// wq to w2. A case with two faults expects the message of the earlier check.
TEST(EncoderReferenceTest, ReportsErrorsInOrder) {
  // 2^33 squared is 2^66 and 2 * 2^63 is 2^64, both past the 64-bit range. In the S*S, S*F, H*H
  // and H*F cases the zero or small dimensions keep the other products in range, so only the named
  // product can cause the error.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 33;
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const EncoderWeights small = EncoderWeights::deterministic(kSmall);
  const std::vector<float> input = ramp_input(32);

  // Both feed-forward matrices end up one element short, which shows that w1 is reported ahead of
  // w2.
  EncoderWeights w1_and_w2_short = shorten(small, &EncoderWeights::w2);
  w1_and_w2_short.w1.pop_back();

  // In the last entry, weights built for H = 4 hold 16 elements in wq where H = 8 needs 64. The
  // weight check comes before the early return for an empty input, so the error appears although S
  // is 0.
  const std::vector<ErrorCase> cases = {
      // Each product overflows on its own; nothing is read, so empty arrays will do.
      {"S*H overflows", {.sequence = kHuge, .hidden = kHuge, .heads = 1, .feed_forward = 0}, {},
       {}, "encoder dimensions overflow"},
      {"S*S overflows", {.sequence = kHuge, .hidden = 0, .heads = 1, .feed_forward = 0}, {}, {},
       "encoder dimensions overflow"},
      {"S*F overflows", {.sequence = 2, .hidden = 0, .heads = 1, .feed_forward = kHalf}, {}, {},
       "encoder dimensions overflow"},
      {"H*H overflows", {.sequence = 0, .hidden = kHuge, .heads = 1, .feed_forward = 0}, {}, {},
       "encoder dimensions overflow"},
      {"H*F overflows", {.sequence = 0, .hidden = 2, .heads = 1, .feed_forward = kHalf}, {}, {},
       "encoder dimensions overflow"},
      {"overflow before heads", {.sequence = kHuge, .hidden = kHuge, .heads = 0}, {}, {},
       "encoder dimensions overflow"},
      {"input one short", kSmall, ramp_input(31), small, "encoder input size mismatch"},
      {"input one long", kSmall, ramp_input(33), small, "encoder input size mismatch"},
      {"empty input", kSmall, {}, small, "encoder input size mismatch"},
      {"mismatch before heads", {.sequence = 4, .hidden = 8, .heads = 0, .feed_forward = 16},
       ramp_input(31), small, "encoder input size mismatch"},
      {"heads 0", {.sequence = 4, .hidden = 8, .heads = 0, .feed_forward = 16}, input, small,
       "invalid encoder heads"},
      {"heads before weights", {.sequence = 4, .hidden = 8, .heads = 0, .feed_forward = 16},
       input, {}, "invalid encoder heads"},
      {"no weights", kSmall, input, {}, "encoder weight wq too small"},
      {"wq one short", kSmall, input, shorten(small, &EncoderWeights::wq),
       "encoder weight wq too small"},
      {"wk one short", kSmall, input, shorten(small, &EncoderWeights::wk),
       "encoder weight wk too small"},
      {"wv one short", kSmall, input, shorten(small, &EncoderWeights::wv),
       "encoder weight wv too small"},
      {"wo one short", kSmall, input, shorten(small, &EncoderWeights::wo),
       "encoder weight wo too small"},
      {"w1 one short", kSmall, input, shorten(small, &EncoderWeights::w1),
       "encoder weight w1 too small"},
      {"w2 one short", kSmall, input, shorten(small, &EncoderWeights::w2),
       "encoder weight w2 too small"},
      {"w1 before w2", kSmall, input, w1_and_w2_short, "encoder weight w1 too small"},
      // Weights of a narrower block are too small even when no row is computed.
      {"weights checked with S 0", {.sequence = 0, .hidden = 8, .heads = 2, .feed_forward = 16},
       {}, EncoderWeights::deterministic({.hidden = 4, .feed_forward = 16}),
       "encoder weight wq too small"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::vector<float>> result = encoder_reference(c.config, c.input, c.weights);
    // The fatal assertion leaves the test before error() is read from a result that holds a value.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), CompileError::graph(c.message)) << result.error();
  }
}

// S*H is 0, so an empty input has the right size. The weights must still be complete, because they
// are checked before the pass returns its empty result.
TEST(EncoderReferenceTest, EmptySequenceGivesEmptyResult) {
  const EncoderConfig config{.sequence = 0, .hidden = 8, .heads = 2, .feed_forward = 16};
  const Result<std::vector<float>> result =
      encoder_reference(config, {}, EncoderWeights::deterministic(config));
  ASSERT_TRUE(result.has_value()) << testing::PrintToString(result);
  EXPECT_TRUE(result->empty());
}

// Hidden 6 with 4 heads: head_size 1, so heads cover columns 0 to 3 and columns 4 and 5
// of the context stay +0.0. Those columns meet only rows 4 and 5 of wo, each product is
// then a zero and adding a zero changes no sum, so those rows cannot affect the result.
TEST(EncoderReferenceTest, ColumnsPastTheLastHeadGetNoAttention) {
  const EncoderConfig config{.sequence = 3, .hidden = 6, .heads = 4, .feed_forward = 5};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  const std::vector<float> input = scrambled_input(18);
  const std::vector<float> base = run(config, input, weights);
  ASSERT_EQ(base.size(), 18u);
  for (const float value : base) {
    EXPECT_TRUE(std::isfinite(value)) << value;
  }

  EncoderWeights uncovered = weights;
  // Rows 4 and 5 of the 6 x 6 matrix wo are the flat elements 24 to 35. Finite values are needed
  // here: zero times infinity would be NaN and would reach the result.
  for (std::size_t i = 4 * 6; i < 6 * 6; ++i) {
    uncovered.wo[i] = 1000.0f;
  }
  EXPECT_EQ(bits(run(config, input, uncovered)), bits(base));

  // Row 3 of wo meets column 3 of the context, which the last head does write.
  EncoderWeights covered = weights;
  // Flat elements 18 to 23, the row just before the ones changed above, so the two halves of the
  // test mark the exact edge between covered and uncovered columns.
  for (std::size_t i = 3 * 6; i < 4 * 6; ++i) {
    covered.wo[i] = 1000.0f;
  }
  EXPECT_NE(bits(run(config, input, covered)), bits(base));
}

// Hidden 2 with 4 heads: head_size 0, so no context element is written, the projection
// is all +0.0 and the result is the input plus the feed-forward branch.
TEST(EncoderReferenceTest, ZeroHeadWidthAddsOnlyTheFeedForwardBranch) {
  const EncoderConfig config{.sequence = 3, .hidden = 2, .heads = 4, .feed_forward = 5};
  const EncoderWeights weights = EncoderWeights::deterministic(config);
  std::vector<float> input = scrambled_input(6);
  input[1] = -0.0f;  // adding the +0.0 projection turns it into +0.0

  std::vector<float> residual(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // This addition looks redundant but is not: it repeats what the forward pass does with an
    // all-zero projection, turning the -0.0 in element 1 into +0.0. Copying the input would leave
    // a different bit pattern.
    residual[i] = input[i] + 0.0f;
  }
  // The epsilon has to equal the one used by the forward pass, as any other value would change the
  // normalised rows and break the comparison of bits.
  const std::vector<float> norm = layer_norm(residual, 3, 2, 1e-5f);
  std::vector<float> hidden = matmul(norm, weights.w1, 3, 2, 5);
  for (float& value : hidden) {
    value = gelu(value);
  }
  const std::vector<float> down = matmul(hidden, weights.w2, 3, 5, 2);
  std::vector<float> expected(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    expected[i] = residual[i] + down[i];
  }

  const std::vector<float> result = run(config, input, weights);
  EXPECT_EQ(bits(result), bits(expected));
  for (const float value : result) {
    EXPECT_TRUE(std::isfinite(value)) << value;
  }
  // Any number of heads wider than the hidden width gives the same result.
  EXPECT_EQ(bits(run({.sequence = 3, .hidden = 2, .heads = 1000, .feed_forward = 5}, input,
                     weights)),
            bits(expected));
}

// The same weights serve both runs, since they do not depend on the head count. One head of width
// 8 scales its scores by sqrt(8), two heads of width 4 by 2, each with its own softmax. The
// scrambled input matters: the ramp would make attention uniform for either count and hide the
// difference.
TEST(EncoderReferenceTest, HeadCountChangesTheResult) {
  const std::vector<float> input = scrambled_input(32);
  const EncoderWeights weights = EncoderWeights::deterministic(kSmall);
  EncoderConfig one_head = kSmall;
  one_head.heads = 1;
  EXPECT_NE(bits(run(one_head, input, weights)), bits(run(kSmall, input, weights)));
}

}  // namespace
}  // namespace vok_compiler::tests

namespace vok_compiler::tests {
namespace {

// ---- Row-at-a-time against whole matrices --------------------------------------------

// The forward pass with whole S x S score and S x F feed-forward matrices, the way it
// was first written: the same float operations in the same order, in larger arrays.
std::vector<float> whole_matrix_reference(EncoderConfig config, std::span<const float> input,
                                          const EncoderWeights& weights) {
  // Nothing is validated here. The caller must pass a nonzero head count, an input of S*H elements
  // and weights that are large enough, as encoder_reference would have checked.
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const std::vector<float> norm1 = layer_norm(input, s, h, 1e-5f);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);
  std::vector<float> context(s * h, 0.0f);
  const std::uint64_t head_size = h / config.heads;
  // With more heads than columns the width is 0 and the context keeps its zeros, the same outcome
  // as the early return in attend().
  if (head_size != 0) {
    const float root = std::sqrt(static_cast<float>(head_size));
    for (std::uint64_t head = 0; head < config.heads; ++head) {
      const std::uint64_t first = head * head_size;
      std::vector<float> scores(s * s, 0.0f);
      for (std::uint64_t row = 0; row < s; ++row) {
        for (std::uint64_t column = 0; column < s; ++column) {
          float sum = 0.0f;
          for (std::uint64_t inner = 0; inner < head_size; ++inner) {
            const float product = q[row * h + first + inner] * k[column * h + first + inner];
            // Product and sum are separate statements in ascending column order starting from
            // +0.0, as in attend(). Reordering or merging them here could change the last bits and
            // make the comparison fail for no fault of the forward pass.
            sum = sum + product;
          }
          scores[row * s + column] = sum / root;
        }
      }
      // Normalises all S rows in one call, where attend() passes a single row at a time. The two
      // agree only if softmax_rows treats each row on its own, which the comparison therefore also
      // tests.
      softmax_rows(scores, s, s);
      for (std::uint64_t row = 0; row < s; ++row) {
        for (std::uint64_t inner = 0; inner < head_size; ++inner) {
          float sum = 0.0f;
          for (std::uint64_t column = 0; column < s; ++column) {
            const float product = scores[row * s + column] * v[column * h + first + inner];
            sum = sum + product;
          }
          context[row * h + first + inner] = sum;
        }
      }
    }
  }
  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual1(s * h);
  for (std::uint64_t i = 0; i < s * h; ++i) residual1[i] = input[i] + projected[i];
  const std::vector<float> norm2 = layer_norm(residual1, s, h, 1e-5f);
  std::vector<float> hidden = matmul(norm2, weights.w1, s, h, f);
  for (float& value : hidden) value = gelu(value);
  const std::vector<float> down = matmul(hidden, weights.w2, s, f, h);
  std::vector<float> result(s * h);
  for (std::uint64_t i = 0; i < s * h; ++i) result[i] = residual1[i] + down[i];
  return result;
}

// Compares both implementations bit for bit on both inputs. With H = 12 and 5 heads the head width
// is 2, so columns 10 and 11 belong to no head; with H = 3 and 4 heads the width is 0. A head
// width of 8 gives a root that is not exact, so rounding in the division is covered as well.
TEST(EncoderReferenceTest, RowAtATimeGivesTheWholeMatrixBits) {
  const std::vector<EncoderConfig> configs = {
      kSmall,
      EncoderConfig{},
      {.sequence = 1, .hidden = 1, .heads = 1, .feed_forward = 1},
      {.sequence = 7, .hidden = 12, .heads = 5, .feed_forward = 3},  // columns past the heads
      {.sequence = 9, .hidden = 3, .heads = 4, .feed_forward = 0},   // no head columns, no F
      {.sequence = 33, .hidden = 16, .heads = 2, .feed_forward = 40},
  };
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(testing::PrintToString(std::vector<std::uint64_t>{config.sequence, config.hidden,
                                                                   config.heads, config.feed_forward}));
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    for (const std::vector<float>& input :
         {ramp_input(config.sequence * config.hidden), scrambled_input(config.sequence * config.hidden)}) {
      EXPECT_EQ(bits(run(config, input, weights)), bits(whole_matrix_reference(config, input, weights)));
    }
  }
}

// The pass holds about ten S x H arrays and single rows of S scores and F values, never
// an S x S or S x F matrix: with H = 1 the memory it takes is a few times the input's,
// where whole matrices would have needed S*S*4 or S*F*4 bytes (16 MiB each here).
TEST(EncoderReferenceTest, MemoryGrowsWithTheInputNotWithSTimesSOrSTimesF) {
  const std::vector<EncoderConfig> configs = {
      {.sequence = 2048, .hidden = 1, .heads = 1, .feed_forward = 2},
      {.sequence = 512, .hidden = 2, .heads = 1, .feed_forward = 8192},
  };
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(config.sequence);
    const std::uint64_t count = config.sequence * config.hidden;
    // Weights and input are allocated before the measurement starts, so the peak covers only what
    // the pass itself takes.
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    const std::vector<float> input = scrambled_input(count);
    std::int64_t peak = 0;
    // Declared outside the measured block so that it survives the block and can be checked
    // afterwards.
    Result<std::vector<float>> result;
    {
      const allocation::PeakBytes measure;
      result = encoder_reference(config, input, weights);
      // The peak is read while the measuring object is still alive, and before the assertions
      // below allocate anything of their own.
      peak = measure.peak();
    }
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->size(), count);
    for (const float value : *result) ASSERT_TRUE(std::isfinite(value));
    // Four bytes for each float in twelve S x H arrays, one row of scores, one of feed-forward
    // values and one of output, plus 4096 bytes of slack. The first configuration gives 4 * (24576
    // + 2048 + 2 + 1) + 4096 = 110604 bytes, the second 88072.
    const auto bound = static_cast<std::int64_t>(
        4 * (12 * count + config.sequence + config.feed_forward + config.hidden) + 4096);
    EXPECT_LE(peak, bound);
    // An eighth of the larger whole matrix, 2 MiB in both configurations. This limit does not
    // depend on how many S x H arrays the pass keeps, so it still catches a whole matrix if the
    // bound above is ever loosened.
    EXPECT_LT(peak, static_cast<std::int64_t>(4 * config.sequence * std::max(config.sequence, config.feed_forward) / 8));
  }
}

}  // namespace
}  // namespace vok_compiler::tests
