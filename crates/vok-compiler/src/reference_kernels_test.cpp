#include "vok_compiler/reference_kernels.hpp"

#include <gtest/gtest.h>

#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_testing/test_support.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vok_compiler::tests {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint64_t kHuge = std::uint64_t{1} << 33;  // kHuge * kHuge overflows 64 bits



struct MatmulCase {
  std::string name;
  std::vector<float> left;
  std::vector<float> right;
  std::uint64_t rows;
  std::uint64_t inner;
  std::uint64_t columns;
  std::vector<float> expected;
};

TEST(ReferenceKernelsTest, MatmulExamples) {
  const std::vector<MatmulCase> cases = {
      {"2x2 product", {1, 2, 3, 4}, {5, 6, 7, 8}, 2, 2, 2, {19, 22, 43, 50}},
      // [1 2 3; 4 5 6] times the column [1; 10; 100].
      {"2x3 times 3x1", {1, 2, 3, 4, 5, 6}, {1, 10, 100}, 2, 3, 1, {321, 654}},
      // [1 2] times [1 2 3; 4 5 6].
      {"1x2 times 2x3", {1, 2}, {1, 2, 3, 4, 5, 6}, 1, 2, 3, {9, 12, 15}},
      {"inner 0 gives +0.0", {}, {}, 2, 0, 3, {0, 0, 0, 0, 0, 0}},
      {"rows 0 gives nothing", {}, {1, 2}, 0, 1, 2, {}},
      {"columns 0 gives nothing", {1, 2}, {}, 2, 1, 0, {}},
      // The sum starts at +0.0, so a single -0.0 product still gives +0.0.
      {"sum starts at +0.0", {-0.0f}, {1}, 1, 1, 1, {0.0f}},
      // Ascending k: (1e8 + 1) rounds back to 1e8, then - 1e8 gives 0; another order gives 1.
      {"ascending accumulation", {1e8f, 1, -1e8f}, {1, 1, 1}, 1, 3, 1, {0}},
      {"longer arrays: excess ignored", {1, 2, 3, 4, 99}, {5, 6, 7, 8, 99, 99}, 2, 2, 2,
       {19, 22, 43, 50}},
      {"infinity times zero", {kInfinity}, {0}, 1, 1, 1, {kNaN}},
  };
  for (const MatmulCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> result = matmul(c.left, c.right, c.rows, c.inner, c.columns);
    ASSERT_EQ(result.size(), c.expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(result[i])) << "element " << i;
      } else {
        EXPECT_EQ(bits(result[i]), bits(c.expected[i])) << "element " << i << ": " << result[i];
      }
    }
  }
}

TEST(ReferenceKernelsTest, MatmulRefusesShortArraysAndOverflow) {
  const std::vector<float> four = {1, 2, 3, 4};
  const std::vector<float> three = {1, 2, 3};
  const std::vector<float> none;
  struct Case {
    std::string name;
    std::span<const float> left;
    std::span<const float> right;
    std::uint64_t rows, inner, columns;
  };
  const std::vector<Case> cases = {
      {"left one short", three, four, 2, 2, 2},
      {"right one short", four, three, 2, 2, 2},
      {"both empty", none, none, 2, 2, 2},
      {"rows x inner overflows", none, none, kHuge, kHuge, 0},
      {"inner x columns overflows", none, none, 0, kHuge, kHuge},
      // Neither operand needs an element, but the output cannot be sized.
      {"rows x columns overflows", none, none, kHuge, 0, kHuge},
      {"largest sizes", none, none, UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(matmul(c.left, c.right, c.rows, c.inner, c.columns).empty());
  }
}

TEST(ReferenceKernelsTest, LayerNormExamples) {
  // Mean 2.5, population variance 1.25: (x - 2.5) / sqrt(1.25 + 1e-5).
  const std::vector<float> ramp = layer_norm(std::vector<float>{1, 2, 3, 4}, 1, 4, 1e-5f);
  ASSERT_EQ(ramp.size(), 4u);
  EXPECT_FLOAT_EQ(ramp[0], -1.3416355f);
  EXPECT_FLOAT_EQ(ramp[1], -0.44721183f);
  EXPECT_FLOAT_EQ(ramp[2], 0.44721183f);
  EXPECT_FLOAT_EQ(ramp[3], 1.3416355f);
  // The row is symmetric about its mean, and every step is rounded the same way.
  EXPECT_EQ(ramp[0], -ramp[3]);
  EXPECT_EQ(ramp[1], -ramp[2]);

  std::vector<float> ramp_twice = ramp;
  ramp_twice.insert(ramp_twice.end(), ramp.begin(), ramp.end());

  struct Case {
    std::string name;
    std::vector<float> input;
    std::uint64_t rows, columns;
    std::vector<float> expected;  // padded with +0.0 to the input's length
  };
  const std::vector<Case> cases = {
      {"row of zeros", {0, 0, 0}, 1, 3, {0, 0, 0}},
      {"constant row", {5, 5, 5, 5}, 1, 4, {0, 0, 0, 0}},
      {"one column", {7, -3}, 2, 1, {0, 0}},
      {"excess element stays 0", {1, 2, 3, 4, 9}, 1, 4, ramp},
      {"rows 0 gives zeros", {1, 2}, 0, 2, {0, 0}},
      {"columns 0 gives zeros", {1, 2}, 3, 0, {0, 0}},
      {"empty", {}, 0, 0, {}},
      // Rows are normalised independently: the second row is the first plus 10.
      {"two rows", {1, 2, 3, 4, 11, 12, 13, 14}, 2, 4, ramp_twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> result = layer_norm(c.input, c.rows, c.columns, 1e-5f);
    ASSERT_EQ(result.size(), c.input.size());
    std::vector<float> expected = c.expected;
    expected.resize(c.input.size(), 0.0f);
    EXPECT_EQ(bits(result), bits(expected));
  }
}

TEST(ReferenceKernelsTest, LayerNormExcessElementIsZero) {
  const std::vector<float> result = layer_norm(std::vector<float>{1, 2, 3, 4, 5}, 1, 4, 1e-5f);
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(bits(result[4]), bits(0.0f));
}

TEST(ReferenceKernelsTest, LayerNormRefusesShortInputAndOverflow) {
  const std::vector<float> three = {1, 2, 3};
  EXPECT_TRUE(layer_norm(three, 1, 4, 1e-5f).empty());
  EXPECT_TRUE(layer_norm(three, 2, 2, 1e-5f).empty());
  EXPECT_TRUE(layer_norm(three, kHuge, kHuge, 1e-5f).empty());
  EXPECT_TRUE(layer_norm(three, UINT64_MAX, 2, 1e-5f).empty());
}

TEST(ReferenceKernelsTest, SoftmaxExamples) {
  std::vector<float> ramp = {1, 2, 3};
  softmax_rows(ramp, 1, 3);
  EXPECT_FLOAT_EQ(ramp[0], 0.090030573f);
  EXPECT_FLOAT_EQ(ramp[1], 0.24472848f);
  EXPECT_FLOAT_EQ(ramp[2], 0.66524094f);

  struct Case {
    std::string name;
    std::vector<float> values;
    std::uint64_t rows, columns;
    std::vector<float> expected;  // NaN where the result must be NaN
  };
  const std::vector<Case> cases = {
      // exp(0) = 1 everywhere, the total is 4, and 1 / 4 is exact.
      {"equal values", {7, 7, 7, 7}, 1, 4, {0.25f, 0.25f, 0.25f, 0.25f}},
      // exp(-1000) underflows to 0, exp(0) = 1, the total is 1.
      {"[-1000, 0]", {-1000, 0}, 1, 2, {0, 1}},
      {"-infinity element", {-kInfinity, 0}, 1, 2, {0, 1}},
      {"single column", {-3, 12}, 2, 1, {1, 1}},
      {"columns 0 unchanged", {4, 5}, 2, 0, {4, 5}},
      {"rows 0 unchanged", {4, 5}, 0, 2, {4, 5}},
      {"excess untouched", {0, 0, 9}, 1, 2, {0.5f, 0.5f, 9}},
      // NaN never becomes the maximum, but it still makes the total, and so the row, NaN.
      {"NaN element", {1, kNaN, 2}, 1, 3, {kNaN, kNaN, kNaN}},
      {"leading NaN", {kNaN, 1}, 1, 2, {kNaN, kNaN}},
      // infinity - infinity is NaN.
      {"+infinity element", {1, kInfinity}, 1, 2, {kNaN, kNaN}},
      // Rows are independent: a NaN row leaves the next row alone.
      {"NaN row then finite row", {kNaN, 1, 3, 3}, 2, 2, {kNaN, kNaN, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = c.values;
    softmax_rows(values, c.rows, c.columns);
    ASSERT_EQ(values.size(), c.expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(values[i])) << "element " << i << ": " << values[i];
      } else {
        EXPECT_EQ(bits(values[i]), bits(c.expected[i])) << "element " << i << ": " << values[i];
      }
    }
  }
}

TEST(ReferenceKernelsTest, SoftmaxRefusesShortValuesAndOverflow) {
  const std::vector<float> original = {1, 2, 3};
  struct Case {
    std::string name;
    std::uint64_t rows, columns;
  };
  const std::vector<Case> cases = {
      {"one short", 1, 4},
      {"two rows short", 2, 2},
      {"overflow", kHuge, kHuge},
      {"largest rows", UINT64_MAX, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = original;
    softmax_rows(values, c.rows, c.columns);
    EXPECT_EQ(bits(values), bits(original));
  }
}

TEST(ReferenceKernelsTest, GeluExamples) {
  struct Case {
    float input;
    float expected;
    bool exact;  // compare bit patterns, else within 4 units in the last place
  };
  const std::vector<Case> cases = {
      {0.0f, 0.0f, true},
      {-0.0f, -0.0f, true},
      {1.0f, 0.84119201f, false},
      {-1.0f, -0.15880799f, false},
      {-3.0f, -0.0036374331f, false},
      // tanh rounds to 1: 0.5 * 10 * 2.
      {10.0f, 10.0f, true},
      // tanh rounds to -1, so 1 + tanh is +0.0 and -5 * +0.0 is -0.0.
      {-10.0f, -0.0f, true},
      // The cube overflows to infinity and the tangent saturates.
      {1e20f, 1e20f, true},
      {-1e20f, -0.0f, true},
      {std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), true},
      {std::numeric_limits<float>::lowest(), -0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gelu(" << c.input << ")");
    const float result = gelu(c.input);
    if (c.exact) {
      EXPECT_EQ(bits(result), bits(c.expected)) << result;
      EXPECT_EQ(std::signbit(result), std::signbit(c.expected));
    } else {
      EXPECT_FLOAT_EQ(result, c.expected);
    }
  }
  EXPECT_TRUE(std::signbit(gelu(-10.0f)));
  EXPECT_FALSE(std::signbit(gelu(0.0f)));
  EXPECT_TRUE(std::signbit(gelu(-0.0f)));
  EXPECT_TRUE(std::isnan(gelu(kNaN)));
}

// The element-wise activations at exact values: signed zeros, infinities, NaN, values
// where a naive form overflows or loses its sign, and a few ordinary points (these within
// 1e-5 of the true value relatively: 1 + erf(x) cancels for negative x).
TEST(ReferenceKernelsTest, ActivationExamples) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kLowest = std::numeric_limits<float>::lowest();
  struct Case {
    const char* kernel;
    float (*function)(float);
    float input;
    float expected;
    bool exact;  // compare bit patterns (NaN: any NaN), else within 1e-5 relatively
  };
  const auto leaky = [](float x) { return leaky_relu(x, 0.01f); };
  const auto leaky_zero = [](float x) { return leaky_relu(x, 0.0f); };
  const auto leaky_negative = [](float x) { return leaky_relu(x, -0.5f); };
  const std::vector<Case> cases = {
      {"relu", relu, 0.0f, 0.0f, true},
      {"relu", relu, -0.0f, 0.0f, true},  // +0, not -0
      {"relu", relu, 1.5f, 1.5f, true},
      {"relu", relu, -2.0f, 0.0f, true},
      {"relu", relu, kInfinity, kInfinity, true},
      {"relu", relu, -kInfinity, 0.0f, true},
      {"relu", relu, kMax, kMax, true},
      {"relu", relu, kNaN, kNaN, true},
      {"sigmoid", sigmoid, 0.0f, 0.5f, true},
      {"sigmoid", sigmoid, -0.0f, 0.5f, true},
      {"sigmoid", sigmoid, 1.0f, 0.7310585786f, false},
      {"sigmoid", sigmoid, -1.0f, 0.2689414214f, false},
      {"sigmoid", sigmoid, 100.0f, 1.0f, true},
      // exp(-100) / (1 + exp(-100)) keeps the tiny value; 1 / (1 + exp(100)) would be 0.
      {"sigmoid", sigmoid, -100.0f, 3.7200760e-44f, false},
      {"sigmoid", sigmoid, -200.0f, 0.0f, true},
      {"sigmoid", sigmoid, kInfinity, 1.0f, true},
      {"sigmoid", sigmoid, -kInfinity, 0.0f, true},
      {"sigmoid", sigmoid, kLowest, 0.0f, true},
      {"sigmoid", sigmoid, kNaN, kNaN, true},
      {"silu", silu, 0.0f, 0.0f, true},
      {"silu", silu, -0.0f, -0.0f, true},
      {"silu", silu, 1.0f, 0.7310585786f, false},
      {"silu", silu, -1.0f, -0.2689414214f, false},
      {"silu", silu, 1e30f, 1e30f, true},
      {"silu", silu, -80.0f, -1.4438811e-33f, false},
      {"silu", silu, -200.0f, -0.0f, true},  // the sigmoid underflows; the sign stays
      {"silu", silu, kInfinity, kInfinity, true},
      {"silu", silu, -kInfinity, -0.0f, true},  // the limit, not -inf times 0
      {"silu", silu, kNaN, kNaN, true},
      {"tanh", vok_compiler::tanh, 0.0f, 0.0f, true},
      {"tanh", vok_compiler::tanh, -0.0f, -0.0f, true},
      {"tanh", vok_compiler::tanh, 0.5f, 0.4621171573f, false},
      {"tanh", vok_compiler::tanh, -0.5f, -0.4621171573f, false},
      {"tanh", vok_compiler::tanh, 20.0f, 1.0f, true},
      {"tanh", vok_compiler::tanh, -20.0f, -1.0f, true},
      {"tanh", vok_compiler::tanh, kInfinity, 1.0f, true},
      {"tanh", vok_compiler::tanh, -kInfinity, -1.0f, true},
      {"tanh", vok_compiler::tanh, kNaN, kNaN, true},
      {"leaky_relu 0.01", leaky, 2.0f, 2.0f, true},
      {"leaky_relu 0.01", leaky, -2.0f, -0.02f, true},
      {"leaky_relu 0.01", leaky, 0.0f, 0.0f, true},
      {"leaky_relu 0.01", leaky, -0.0f, -0.0f, true},
      {"leaky_relu 0.01", leaky, kInfinity, kInfinity, true},
      {"leaky_relu 0.01", leaky, -kInfinity, -kInfinity, true},
      {"leaky_relu 0.01", leaky, kLowest, 0.01f * kLowest, true},
      {"leaky_relu 0.01", leaky, kNaN, kNaN, true},
      {"leaky_relu 0", leaky_zero, -3.0f, -0.0f, true},
      {"leaky_relu 0", leaky_zero, -kInfinity, kNaN, true},
      {"leaky_relu -0.5", leaky_negative, -3.0f, 1.5f, true},
      {"leaky_relu -0.5", leaky_negative, 3.0f, 3.0f, true},
      {"gelu_erf", gelu_erf, 0.0f, 0.0f, true},
      {"gelu_erf", gelu_erf, -0.0f, -0.0f, true},
      {"gelu_erf", gelu_erf, 1.0f, 0.8413447461f, false},
      {"gelu_erf", gelu_erf, -1.0f, -0.1586552539f, false},
      {"gelu_erf", gelu_erf, -3.0f, -0.004049694f, false},
      // erf rounds to 1: 5 * 2; to -1: -5 * +0 = -0.
      {"gelu_erf", gelu_erf, 10.0f, 10.0f, true},
      {"gelu_erf", gelu_erf, -10.0f, -0.0f, true},
      {"gelu_erf", gelu_erf, kMax, kMax, true},
      {"gelu_erf", gelu_erf, kLowest, -0.0f, true},
      {"gelu_erf", gelu_erf, kInfinity, kInfinity, true},
      {"gelu_erf", gelu_erf, -kInfinity, -0.0f, true},  // the limit, not -inf times 0
      {"gelu_erf", gelu_erf, kNaN, kNaN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kernel << "(" << c.input << ")");
    const float result = c.function(c.input);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(result)) << result;
    } else if (c.exact) {
      EXPECT_EQ(bits(result), bits(c.expected)) << result;
    } else {
      EXPECT_NEAR(result, c.expected, std::fabs(c.expected) * 1e-5f);
    }
  }
}

// Broadcasting binary operations and rms_norm.
TEST(ReferenceKernelsTest, BroadcastBinaryExamples) {
  using enum BinaryOperation;
  struct Case {
    const char* name;
    BinaryOperation operation;
    std::vector<float> left;
    Shape left_shape;
    std::vector<float> right;
    Shape right_shape;
    std::vector<float> expected;  // compared bit for bit (NaN: any NaN)
  };
  const std::vector<Case> cases = {
      {"add equal shapes", add, {1, 2, 3, 4}, {2, 2}, {10, 20, 30, 40}, {2, 2}, {11, 22, 33, 44}},
      {"sub bias over the last axis", sub, {1, 2, 3, 4, 5, 6}, {2, 3}, {10, 20, 30}, {3},
       {-9, -18, -27, -6, -15, -24}},
      {"mul a column over the rows", mul, {1, 2, 3, 4, 5, 6}, {2, 3}, {2, -1}, {2, 1}, {2, 4, 6, -4, -5, -6}},
      {"div by a scalar", div, {1, 2, 3, 4}, {2, 2}, {2}, {1}, {0.5f, 1, 1.5f, 2}},
      // A mask [b, 1, t] over scores [b, s, t]: element (a, b, c) meets right (a, 0, c).
      {"add mask over the middle axis", add, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 2, 2}, {100, 200, 300, 400}, {2, 1, 2},
       {100, 201, 102, 203, 304, 405, 306, 407}},
      // A per-channel [C, 1, 1] over [N, C, H, W].
      {"mul per channel", mul, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 2, 2}, {1, 10}, {2, 1, 1},
       {1, 2, 3, 4, 50, 60, 70, 80}},
      {"sub with 1s on both sides", sub, {5, 6}, {1, 2}, {1}, {1, 1}, {4, 5}},
      {"scalar shapes", mul, {3}, {}, {-2}, {}, {-6}},
      // IEEE division: 9 / 10 is the float nearest 0.9, while 9 * (1 / 10) is one ulp above.
      {"div is division, not the reciprocal's product", div, {9, 1, -1, 0, 1}, {5}, {10, 0, 0, 0, -0.0f}, {5},
       {0.9f, kInfinity, -kInfinity, kNaN, -kInfinity}},
      {"sub of infinities and zeros", sub, {kInfinity, -0.0f, 0.0f, kNaN}, {4}, {kInfinity, 0.0f, 0.0f, 1},
       {4}, {kNaN, -0.0f, 0.0f, kNaN}},
      {"add overflows to infinity", add, {3e38f, -3e38f}, {2}, {3e38f}, {1}, {kInfinity, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> result = broadcast_binary(c.operation, c.left, c.left_shape, c.right, c.right_shape);
    ASSERT_EQ(result.size(), c.expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      SCOPED_TRACE(i);
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(result[i])) << result[i];
      } else {
        EXPECT_EQ(bits(result[i]), bits(c.expected[i])) << result[i];
      }
    }
  }
  EXPECT_NE(bits(broadcast_binary(div, std::vector<float>{9}, Shape{1}, std::vector<float>{10}, Shape{1})[0]),
            bits(9.0f * (1.0f / 10.0f)));
}

TEST(ReferenceKernelsTest, BroadcastBinaryRefusals) {
  const std::vector<float> six = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    Shape left_shape;
    std::span<const float> right;
    Shape right_shape;
  };
  const std::vector<Case> cases = {
      {"right of higher rank", {6}, six, {1, 6}},
      {"dimension neither equal nor 1", {2, 3}, six, {2, 1, 3}},
      {"left 1 does not stretch", {1, 6}, six, {2, 3}},
      {"last axis differs", {2, 3}, std::span(six).first(2), {2}},
      {"short left", {2, 4}, std::span(six).first(4), {4}},
      {"short right", {2, 3}, std::span(six).first(2), {3}},
      {"left shape overflows", {kHuge, kHuge}, six, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(broadcast_binary(BinaryOperation::add, six, c.left_shape, c.right, c.right_shape).empty());
  }
  // No elements: nothing to compute, not a refusal.
  EXPECT_TRUE(broadcast_binary(BinaryOperation::add, {}, Shape{0, 3}, six, Shape{3}).empty());
}

TEST(ReferenceKernelsTest, RmsNormExamples) {
  struct Case {
    const char* name;
    std::vector<float> input;
    std::uint64_t rows, columns;
    float epsilon;
    std::vector<float> expected;  // bit for bit (NaN: any NaN); padded with +0.0
    bool near = false;            // within 2 ulps instead
  };
  // 1e4 squared is 1e8, where the float spacing is 8: summed in ascending index every 1
  // after it is lost, so the sum is 1e8 (from the end it would be 1e8 + 8).
  const float large_first = 1.0f / std::sqrt(1e8f / 9.0f);
  const std::vector<Case> cases = {
      // mean of squares 12.5: 3 / sqrt(12.5), 4 / sqrt(12.5).
      {"3 4", {3, 4}, 1, 2, 0.0f, {0.84852814f, 1.1313709f}, true},
      {"exact", {-2, 2, -2, 2}, 1, 4, 0.0f, {-1, 1, -1, 1}},
      {"rows are independent", {-2, 2, 6, -6}, 2, 2, 0.0f, {-1, 1, 1, -1}},
      // mean 30 / 4 = 7.5: 1 / sqrt(7.5 + 1e-5) = 0.36514813.
      {"epsilon inside the root", {1, 2, 3, 4}, 1, 4, 1e-5f, {0.36514813f, 0.73029625f, 1.0954444f, 1.4605925f}, true},
      {"row of zeros with epsilon", {0, 0, 0}, 1, 3, 1.0f, {0, 0, 0}},
      {"row of zeros without epsilon is 0 times infinity", {0, 0}, 1, 2, 0.0f, {kNaN, kNaN}},
      {"negative zero keeps its sign", {-0.0f, 2}, 1, 2, 0.0f, {-0.0f, 1.4142135f}, true},
      {"ascending sum", {1e4f, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 9, 0.0f,
       {1e4f * large_first, large_first, large_first, large_first, large_first, large_first, large_first,
        large_first, large_first}},
      {"an infinity zeroes the row", {kInfinity, 1}, 1, 2, 0.0f, {kNaN, 0}},
      {"squares overflow", {1e20f, 1e20f}, 1, 2, 0.0f, {0, 0}},
      {"NaN spreads over its row only", {kNaN, 1, 3, 4}, 2, 2, 0.0f, {kNaN, kNaN, 0.84852814f, 1.1313709f}, true},
      {"excess element stays 0", {-2, 2, 9}, 1, 2, 0.0f, {-1, 1, 0}},
      {"columns 0 gives zeros", {1, 2}, 3, 0, 0.0f, {0, 0}},
      {"empty", {}, 0, 0, 0.0f, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> result = rms_norm(c.input, c.rows, c.columns, c.epsilon);
    ASSERT_EQ(result.size(), c.input.size());
    std::vector<float> expected = c.expected;
    expected.resize(c.input.size(), 0.0f);
    for (std::size_t i = 0; i < result.size(); ++i) {
      SCOPED_TRACE(i);
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(result[i])) << result[i];
      } else if (c.near) {
        EXPECT_FLOAT_EQ(result[i], expected[i]);
        EXPECT_EQ(std::signbit(result[i]), std::signbit(expected[i]));
      } else {
        EXPECT_EQ(bits(result[i]), bits(expected[i])) << result[i];
      }
    }
  }
}

TEST(ReferenceKernelsTest, RmsNormRefusesShortInputAndOverflow) {
  const std::vector<float> three = {1, 2, 3};
  EXPECT_TRUE(rms_norm(three, 1, 4, 1e-5f).empty());
  EXPECT_TRUE(rms_norm(three, 2, 2, 1e-5f).empty());
  EXPECT_TRUE(rms_norm(three, kHuge, kHuge, 1e-5f).empty());
}

// Tensor operations, hand-checked: each case one kernel call and the exact result, or
// an empty result where the call is refused.
TEST(ReferenceKernelsTest, TensorOperationExamples) {
  struct Case {
    std::string name;
    std::function<std::vector<float>()> call;
    std::vector<float> expected;
  };
  const std::vector<float> six{1, 2, 3, 4, 5, 6};
  const std::vector<float> left{1, 2, 3, 4, 5, 6, 7, 8};  // two batches of 2 x 2
  const std::vector<float> right{1, 0, 0, 1, 2, 1, 0, -1};  // identity, then [[2, 1], [0, -1]]
  const std::vector<float> a{1, 2, 3, 4};
  const std::vector<float> b{5, 6};
  const std::vector<std::span<const float>> parts{a, b};
  const std::vector<float> table{0, 1, 10, 11, 20, 21};  // 3 rows of 2
  const std::vector<float> cancel{1e8f, 1, -1e8f};
  const std::vector<float> ones{1, 1, 1};
  const std::vector<Case> cases = {
      {"batch_matmul per-batch right", [&] { return batch_matmul(left, right, 2, 2, 2, 2, false); },
       {1, 2, 3, 4, 10, -1, 14, -1}},
      {"batch_matmul shared right", [&] { return batch_matmul(left, right, 2, 2, 2, 2, true); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      // Ascending sum: (1e8 + 1) rounds to 1e8, then - 1e8 gives 0, as matmul gives.
      {"batch_matmul ascending sum", [&] { return batch_matmul(cancel, ones, 1, 1, 3, 1, true); }, {0}},
      {"batch_matmul refuses a short left", [&] { return batch_matmul(std::span(left).first(7), right, 2, 2, 2, 2, false); }, {}},
      {"batch_matmul refuses a short batched right", [&] { return batch_matmul(left, std::span(right).first(4), 2, 2, 2, 2, false); }, {}},
      {"batch_matmul refuses overflow", [&] { return batch_matmul(left, right, kHuge, kHuge, 1, 1, true); }, {}},
      {"slice middle axis", [&] { return slice(six, 1, 3, 2, 1, 3); }, {3, 4, 5, 6}},
      {"slice per outer", [&] { return slice(six, 2, 3, 1, 0, 2); }, {1, 2, 4, 5}},
      {"slice refuses empty", [&] { return slice(six, 2, 3, 1, 1, 1); }, {}},
      {"slice refuses past the end", [&] { return slice(six, 2, 3, 1, 2, 4); }, {}},
      {"slice refuses a short input", [&] { return slice(std::span(six).first(5), 2, 3, 1, 0, 1); }, {}},
      {"concat rows", [&] { return concat(parts, std::vector<std::uint64_t>{2, 1}, 1, 2); }, {1, 2, 3, 4, 5, 6}},
      {"concat columns", [&] { return concat(parts, std::vector<std::uint64_t>{2, 1}, 2, 1); }, {1, 2, 5, 3, 4, 6}},
      {"concat refuses a short part", [&] { return concat(parts, std::vector<std::uint64_t>{2, 2}, 1, 2); }, {}},
      {"concat refuses mismatched lists", [&] { return concat(parts, std::vector<std::uint64_t>{2}, 1, 2); }, {}},
      {"gather_rows", [&] { return gather_rows(table, 3, 2, std::vector<float>{2, 0, 2}); }, {20, 21, 0, 1, 20, 21}},
      {"gather_rows refuses the row count", [&] { return gather_rows(table, 3, 2, std::vector<float>{3}); }, {}},
      {"gather_rows refuses a negative id", [&] { return gather_rows(table, 3, 2, std::vector<float>{-1}); }, {}},
      {"gather_rows refuses a fraction", [&] { return gather_rows(table, 3, 2, std::vector<float>{0.5f}); }, {}},
      {"gather_rows refuses NaN", [&] { return gather_rows(table, 3, 2, std::vector<float>{kNaN}); }, {}},
      {"gather_rows refuses a short table", [&] { return gather_rows(std::span(table).first(5), 3, 2, std::vector<float>{0}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(c.call()), bits(c.expected));
  }
}

// Each batch of batch_matmul is exactly matmul on that batch.
TEST(ReferenceKernelsTest, BatchMatmulIsMatmulPerBatch) {
  std::vector<float> left(3 * 4 * 5), right(3 * 5 * 6);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = std::sin(static_cast<float>(i)) * 3.0f;
  for (std::size_t i = 0; i < right.size(); ++i) right[i] = std::cos(static_cast<float>(i) * 0.7f);
  const std::vector<float> result = batch_matmul(left, right, 3, 4, 5, 6, false);
  std::vector<float> expected;
  for (std::size_t b = 0; b < 3; ++b) {
    const std::vector<float> one = matmul(std::span(left).subspan(b * 20, 20), std::span(right).subspan(b * 30, 30), 4, 5, 6);
    expected.insert(expected.end(), one.begin(), one.end());
  }
  EXPECT_EQ(bits(result), bits(expected));
}

// The vision kernels: hand-worked values and the edges (padding, order of the sums,
// signed zeros, NaN, windows wholly in the padding).
struct VisionCase {
  std::string name;
  std::function<std::vector<float>()> call;
  std::vector<float> expected;  // compared bit for bit (NaN as NaN)
};

TEST(ReferenceKernelsTest, VisionExamples) {
  const std::vector<float> nine{1, 2, 3, 4, 5, 6, 7, 8, 9};  // [1, 1, 3, 3]
  const std::vector<float> taps{1, 2, 3, 4};                 // [1, 1, 2, 2]
  const Shape image{1, 1, 3, 3}, kernel{1, 1, 2, 2};
  const float ninf = -kInfinity;
  const std::vector<VisionCase> cases = {
      // 1*1 + 2*2 + 4*3 + 5*4 = 37, and so on
      {"conv2d plain", [&] { return conv2d(nine, image, taps, kernel, Conv2d{}); }, {37, 47, 67, 77}},
      // padded 5x5, windows at (0,0), (0,2), (2,0), (2,2): 1*4; 2*3 + 3*4; 4*2 + 7*4; 5 + 12 + 24 + 36
      {"conv2d stride 2 padding 1",
       [&] { return conv2d(nine, image, taps, kernel, Conv2d{{2, 2}, {1, 1, 1, 1}, {1, 1}, 1}); }, {4, 18, 36, 77}},
      // taps at the corners: 1*1 + 3*2 + 7*3 + 9*4
      {"conv2d dilation 2", [&] { return conv2d(nine, image, taps, kernel, Conv2d{{1, 1}, {0, 0, 0, 0}, {2, 2}, 1}); },
       {64}},
      // left padding 1, stride (2, 1): one row of windows (the second would pass the
      // bottom), columns -1..0, 0..1, 1..2: 1*2 + 4*4; 1 + 4 + 12 + 20; 2 + 6 + 15 + 24
      {"conv2d asymmetric padding",
       [&] { return conv2d(nine, image, taps, kernel, Conv2d{{2, 1}, {0, 1, 0, 0}, {1, 1}, 1}); }, {18, 37, 47}},
      // two images, two groups of one channel: 3*10, 5*100, 7*10, 11*100
      {"conv2d groups",
       [&] { return conv2d(std::vector<float>{3, 5, 7, 11}, {2, 2, 1, 1}, std::vector<float>{10, 100}, {2, 1, 1, 1},
                           Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 2}); },
       {30, 500, 70, 1100}},
      // one group: each output sums both channels, 3*1 + 5*2 and 3*3 + 5*4
      {"conv2d one group",
       [&] { return conv2d(std::vector<float>{3, 5}, {1, 2, 1, 1}, std::vector<float>{1, 2, 3, 4}, {2, 2, 1, 1},
                           Conv2d{}); },
       {13, 29}},
      // channel first, then kx: ((1e8 + 1) - 1e8) + 1 = 1; kx first would give 2
      {"conv2d sums channels then taps",
       [&] { return conv2d(std::vector<float>{1e8F, 1, -1e8F, 1}, {1, 2, 1, 2}, std::vector<float>{1, 1, 1, 1},
                           {1, 2, 1, 2}, Conv2d{}); },
       {1}},
      // the tap on the padding is skipped, not 0 * inf
      {"conv2d skips padded taps",
       [&] { return conv2d(std::vector<float>{2}, {1, 1, 1, 1}, std::vector<float>{kInfinity, 3}, {1, 1, 1, 2},
                           Conv2d{{1, 1}, {0, 1, 0, 0}, {1, 1}, 1}); },
       {6}},
      // the sum starts at +0: +0 + (-0 * 1) = +0
      {"conv2d sum of -0 is +0",
       [&] { return conv2d(std::vector<float>{-0.0F}, {1, 1, 1, 1}, std::vector<float>{1}, {1, 1, 1, 1}, Conv2d{}); },
       {0.0F}},
      {"conv2d refuses a short input",
       [&] { return conv2d(std::vector<float>(8), image, taps, kernel, Conv2d{}); }, {}},
      {"conv2d refuses a bad shape",
       [&] { return conv2d(nine, image, taps, kernel, Conv2d{{0, 1}, {0, 0, 0, 0}, {1, 1}, 1}); }, {}},
      {"max_pool2d 2x2",
       [&] { return max_pool2d(nine, image, MaxPool2d{{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}); }, {5, 6, 8, 9}},
      // a padded position is left out, not taken as 0
      {"max_pool2d padding is not zero",
       [&] { return max_pool2d(std::vector<float>{-5, -3, -4, -6}, {1, 1, 2, 2}, MaxPool2d{{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}}); },
       {-3, -3, -3, -3}},
      {"max_pool2d window wholly in the padding",
       [&] { return max_pool2d(std::vector<float>{7}, {1, 1, 1, 1}, MaxPool2d{{1, 1}, {1, 1}, {1, 0, 0, 1}, {1, 1}}); },
       {ninf, ninf, 7, ninf}},
      {"max_pool2d first maximum wins",
       [&] { return max_pool2d(std::vector<float>{-0.0F, 0.0F, 0.0F, -0.0F}, {1, 1, 1, 4}, MaxPool2d{{1, 2}, {1, 2}, {0, 0, 0, 0}, {1, 1}}); },
       {-0.0F, 0.0F}},
      {"max_pool2d NaN propagates",
       [&] { return max_pool2d(std::vector<float>{1, kNaN, 5, 2}, {1, 1, 1, 4}, MaxPool2d{{1, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}}); },
       {kNaN, kNaN}},
      // taps x and x + 2: max(1, 2), max(9, 8), max(2, 3)
      {"max_pool2d dilation",
       [&] { return max_pool2d(std::vector<float>{1, 9, 2, 8, 3}, {1, 1, 1, 5}, MaxPool2d{{1, 2}, {1, 1}, {0, 0, 0, 0}, {1, 2}}); },
       {2, 9, 3}},
      {"max_pool2d channels apart",
       [&] { return max_pool2d(std::vector<float>{1, 2, 30, 4}, {1, 2, 1, 2}, MaxPool2d{{1, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}); },
       {2, 30}},
      {"max_pool2d refuses a short input",
       [&] { return max_pool2d(std::vector<float>(3), {1, 1, 2, 2}, MaxPool2d{}); }, {}},
      // ((1e8 + 1) - 1e8 + 1) / 4 in row-major order
      {"global_avg_pool",
       [&] { return global_avg_pool(std::vector<float>{1, 2, 3, 4, 1e8F, 1, -1e8F, 1}, {1, 2, 2, 2}); }, {2.5F, 0.25F}},
      {"global_avg_pool of -0 is +0", [&] { return global_avg_pool(std::vector<float>{-0.0F}, {1, 1, 1, 1}); }, {0.0F}},
      {"global_avg_pool refuses rank 3", [&] { return global_avg_pool(nine, {1, 3, 3}); }, {}},
      {"global_avg_pool refuses a short input", [&] { return global_avg_pool(nine, {1, 1, 3, 4}); }, {}},
  };
  for (const VisionCase& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<float> result = test.call();
    ASSERT_EQ(result.size(), test.expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      SCOPED_TRACE(i);
      if (std::isnan(test.expected[i])) {
        EXPECT_TRUE(std::isnan(result[i])) << result[i];
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(result[i]), std::bit_cast<std::uint32_t>(test.expected[i]))
            << result[i] << " vs " << test.expected[i];
      }
    }
  }
}

// conv2d against the definition written out one output element at a time: equal bit for
// bit on every number (a NaN may come out with another sign: which of two NaNs an
// addition keeps depends on its operands' order in the instruction), over strides,
// asymmetric and wide padding, dilation and groups, with infinities and NaN among the values.
// Strides, paddings and dilations near 2^64: which outputs a tap reaches, and which taps
// of a window land inside the input, are found without wrapping, and a window reaching
// 2^62 rows into the padding costs only its taps inside the input. Checked through the
// reference kernels and through evaluate (its own conv2d on 1 and 2 threads).
TEST(ReferenceKernelsTest, VisionWindowsFarIntoThePadding) {
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  constexpr std::uint64_t kQuarter = std::uint64_t{1} << 62;
  const std::vector<float> row{1, 2, 3};  // [1, 1, 1, 3]
  const std::vector<float> one{5};        // [1, 1, 1, 1]
  struct Case {
    const char* label;
    Shape input;
    std::vector<float> values;
    std::optional<Conv2d> conv;  // with weight [1, 1, 1, 1] = 2; else the pool
    MaxPool2d pool;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      // Rows at padded 0 (padding) and 2^63 (the input row): the first reaching tap is
      // output row ceil(2^63 / 2^63) = 1, which a sum of 2^63 + 2^63 - 1 wrapped to 0.
      {"conv2d stride and top padding of 2^63", {1, 1, 1, 3}, row,
       Conv2d{{kHalf, 1}, {kHalf, 0, 0, 0}, {1, 1}, 1}, {}, {0, 0, 0, 2, 4, 6}},
      // Three output rows 2^63 - 2 apart; only the third, at 2^64 - 4, is the input row.
      {"conv2d stride 2^63 - 2, top padding 2^64 - 4", {1, 1, 1, 3}, row,
       Conv2d{{kHalf - 2, 1}, {~std::uint64_t{0} - 3, 0, 0, 0}, {1, 1}, 1}, {}, {0, 0, 0, 0, 0, 0, 2, 4, 6}},
      // Column strides of 2^63 - 1 with the same padding left and right.
      {"conv2d stride and side padding of 2^63 - 1", {1, 1, 1, 1}, one,
       Conv2d{{1, kHalf - 1}, {0, kHalf - 1, 0, kHalf - 1}, {1, 1}, 1}, {}, {0, 10, 0}},
      // One window of 2^62 rows, all but its last in the padding.
      {"max_pool2d kernel of 2^62 rows", {1, 1, 1, 1}, one, std::nullopt,
       MaxPool2d{{kQuarter, 1}, {1, 1}, {kQuarter - 1, 0, 0, 0}, {1, 1}}, {5}},
      // Two windows of 2^62 columns: the first wholly in the padding, the second over the
      // whole input and 2^62 - 3 padded columns after it.
      {"max_pool2d kernel of 2^62 columns", {1, 1, 1, 3}, row, std::nullopt,
       MaxPool2d{{1, kQuarter}, {1, kQuarter}, {0, kQuarter, 0, kQuarter}, {1, 1}}, {-kInfinity, 3}},
      // The tap that lands inside is the last of 2^61 with dilation 2: found, not walked to.
      {"max_pool2d dilation 2, the last tap inside", {1, 1, 1, 1}, one, std::nullopt,
       MaxPool2d{{std::uint64_t{1} << 61, 1}, {1, 1}, {kQuarter - 2, 0, 0, 0}, {2, 1}}, {5}},
  };
  const std::vector<float> weight{2};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId x = graph.input("x", c.input);
    const TensorId w = graph.weight("w", {1, 1, 1, 1});
    const Result<TensorId> y = c.conv ? graph.conv2d("y", x, w, *c.conv) : graph.max_pool2d("y", x, c.pool);
    ASSERT_TRUE(y) << y.error();
    EXPECT_EQ(graph.tensors[y->value].elements(), c.expected.size());
    graph.mark_output(*y);
    const std::vector<float> reference =
        c.conv ? conv2d(c.values, c.input, weight, {1, 1, 1, 1}, *c.conv) : max_pool2d(c.values, c.input, c.pool);
    EXPECT_EQ(bits(reference), bits(c.expected));
    for (const unsigned threads : {1U, 2U}) {
      const Result<std::vector<std::vector<float>>> result =
          evaluate(graph, TensorValues{{x, c.values}, {w, weight}}, {.threads = threads});
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(bits(result->front()), bits(c.expected)) << threads << " threads";
    }
  }
}

TEST(ReferenceKernelsTest, Conv2dIsItsDefinition) {
  struct Case {
    Shape input, weight;
    Conv2d params;
  };
  const std::vector<Case> cases = {
      {{1, 3, 9, 9}, {4, 3, 3, 3}, Conv2d{}},
      {{2, 4, 11, 7}, {6, 2, 3, 2}, Conv2d{{2, 3}, {0, 2, 3, 1}, {1, 2}, 2}},
      {{1, 4, 6, 6}, {4, 1, 5, 5}, Conv2d{{1, 1}, {4, 4, 4, 4}, {1, 1}, 4}},
      {{1, 2, 10, 10}, {2, 2, 3, 3}, Conv2d{{3, 2}, {1, 0, 0, 2}, {3, 2}, 1}},
  };
  for (const Case& c : cases) {
    std::vector<float> input(*element_count(c.input)), weight(*element_count(c.weight));
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37F) * 9.0F;
    for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = std::cos(static_cast<float>(i) * 0.61F);
    input[input.size() / 2] = kInfinity;
    input[input.size() / 3] = kNaN;
    weight[1] = -kInfinity;
    const Shape out = *conv2d_shape("c", c.input, c.weight, c.params);
    std::vector<float> expected;
    const std::uint64_t group_outputs = c.weight[0] / c.params.groups;
    for (std::uint64_t n = 0; n < out[0]; ++n) {
      for (std::uint64_t o = 0; o < out[1]; ++o) {
        for (std::uint64_t y = 0; y < out[2]; ++y) {
          for (std::uint64_t x = 0; x < out[3]; ++x) {
            float sum = 0.0F;
            for (std::uint64_t ch = 0; ch < c.weight[1]; ++ch) {
              const std::uint64_t channel = o / group_outputs * c.weight[1] + ch;
              for (std::uint64_t ky = 0; ky < c.weight[2]; ++ky) {
                for (std::uint64_t kx = 0; kx < c.weight[3]; ++kx) {
                  const auto row = static_cast<std::int64_t>(y * c.params.stride[0] + ky * c.params.dilation[0]) -
                                   static_cast<std::int64_t>(c.params.padding[0]);
                  const auto column = static_cast<std::int64_t>(x * c.params.stride[1] + kx * c.params.dilation[1]) -
                                      static_cast<std::int64_t>(c.params.padding[1]);
                  if (row < 0 || column < 0 || row >= static_cast<std::int64_t>(c.input[2]) ||
                      column >= static_cast<std::int64_t>(c.input[3])) {
                    continue;
                  }
                  const float value = input[((n * c.input[1] + channel) * c.input[2] + static_cast<std::uint64_t>(row)) *
                                                c.input[3] + static_cast<std::uint64_t>(column)];
                  const float product = value * weight[((o * c.weight[1] + ch) * c.weight[2] + ky) * c.weight[3] + kx];
                  sum = sum + product;
                }
              }
            }
            expected.push_back(sum);
          }
        }
      }
    }
    const std::vector<float> result = conv2d(input, c.input, weight, c.weight, c.params);
    ASSERT_EQ(result.size(), expected.size());
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(result[i])) << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(result[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
      }
    }
  }
}

TEST(ReferenceKernelsTest, RepeatedCallsAreBitIdentical) {
  std::vector<float> input(24);
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = std::sin(static_cast<float>(i) * 0.7f) * 3.0f;
  }
  EXPECT_EQ(bits(matmul(input, input, 4, 6, 4)), bits(matmul(input, input, 4, 6, 4)));
  EXPECT_EQ(bits(layer_norm(input, 4, 6, 1e-5f)), bits(layer_norm(input, 4, 6, 1e-5f)));
  std::vector<float> first = input;
  std::vector<float> second = input;
  softmax_rows(first, 4, 6);
  softmax_rows(second, 4, 6);
  EXPECT_EQ(bits(first), bits(second));
  for (const float value : input) {
    EXPECT_EQ(bits(gelu(value)), bits(gelu(value)));
  }
}

}  // namespace
}  // namespace vok_compiler::tests
