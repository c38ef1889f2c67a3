#include "vok_compiler/half_float.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vok_compiler {
namespace {

struct HalfCase {
  std::string label;
  float value;
  std::uint16_t f16;
  std::uint16_t bf16;
};

// Bits written out by hand from the formats' definitions.
TEST(HalfFloat, EdgeCasesRoundToNearestEven) {
  const float inf = std::numeric_limits<float>::infinity();
  const HalfCase cases[] = {
      {"+0", 0.0F, 0x0000, 0x0000},
      {"-0", -0.0F, 0x8000, 0x8000},
      {"one", 1.0F, 0x3C00, 0x3F80},
      {"minus two", -2.0F, 0xC000, 0xC000},
      {"f16 max finite", 65504.0F, 0x7BFF, 0x4780},
      {"just under the f16 overflow tie", 65519.996F, 0x7BFF, 0x4780},
      {"f16 overflow tie goes to infinity", 65520.0F, 0x7C00, 0x4780},
      {"f32 max", std::numeric_limits<float>::max(), 0x7C00, 0x7F80},
      {"-f32 max", -std::numeric_limits<float>::max(), 0xFC00, 0xFF80},
      {"+inf", inf, 0x7C00, 0x7F80},
      {"-inf", -inf, 0xFC00, 0xFF80},
      // 1 + 2^-11 lies half-way between 1 and the next half: even (1) wins; 1 + 3 * 2^-11
      // lies half-way between two odd-even neighbours: even (1 + 2^-9) wins.
      {"f16 tie to even down", 1.0F + 0x1p-11F, 0x3C00, 0x3F80},
      {"f16 tie to even up", 1.0F + 3 * 0x1p-11F, 0x3C02, 0x3F80},
      {"f16 above a tie", 1.0F + 0x1p-11F + 0x1p-20F, 0x3C01, 0x3F80},
      // The same for bf16, whose unit in the last place at 1 is 2^-7.
      {"bf16 tie to even down", 1.0F + 0x1p-8F, 0x3C04, 0x3F80},
      {"bf16 tie to even up", 1.0F + 3 * 0x1p-8F, 0x3C0C, 0x3F82},
      {"bf16 above a tie", 1.0F + 0x1p-8F + 0x1p-20F, 0x3C04, 0x3F81},
      {"f16 smallest normal", 0x1p-14F, 0x0400, 0x3880},
      {"f16 largest subnormal", 1023 * 0x1p-24F, 0x03FF, 0x3880},
      {"f16 subnormal rounds up into the normals", 0x1p-14F - 0x1p-26F, 0x0400, 0x3880},
      {"f16 smallest subnormal", 0x1p-24F, 0x0001, 0x3380},
      {"half the smallest f16 subnormal ties to zero", 0x1p-25F, 0x0000, 0x3300},
      {"just above that rounds up", 0x1p-25F + 0x1p-40F, 0x0001, 0x3300},
      {"three halves of it ties to two", 3 * 0x1p-25F, 0x0002, 0x33C0},
      {"-smallest f16 subnormal", -0x1p-24F, 0x8001, 0xB380},
      {"f32 subnormal", 0x1p-140F, 0x0000, 0x0000},
      {"bf16 subnormal", 0x1p-127F, 0x0000, 0x0040},
      {"f32 smallest subnormal", 0x1p-149F, 0x0000, 0x0000},
      {"bf16 carry into the exponent", 0x1.FFp0F, 0x3FFC, 0x4000},
      {"bf16 overflow to infinity", 0x1.FFFFp127F, 0x7C00, 0x7F80},
  };
  for (const HalfCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(f16_bits(c.value), c.f16);
    EXPECT_EQ(bf16_bits(c.value), c.bf16);
  }
}

TEST(HalfFloat, NaNStaysNaNAndQuiet) {
  for (const std::uint32_t bits : {0x7FC00000U, 0x7F800001U, 0xFFC00000U, 0xFF800001U, 0x7FBFFFFFU}) {
    SCOPED_TRACE(bits);
    const float nan = std::bit_cast<float>(bits);
    const std::uint16_t h = f16_bits(nan);
    const std::uint16_t b = bf16_bits(nan);
    EXPECT_EQ(h & 0x7E00U, 0x7E00U);  // exponent all ones and the quiet bit
    EXPECT_EQ(b & 0x7FC0U, 0x7FC0U);
    EXPECT_EQ(h >> 15, bits >> 31);
    EXPECT_EQ(b >> 15, bits >> 31);
    EXPECT_TRUE(std::isnan(f16_value(h)));
    EXPECT_TRUE(std::isnan(bf16_value(b)));
    EXPECT_TRUE(std::isnan(stored_value(DType::F16, nan)));
    EXPECT_TRUE(std::isnan(stored_value(DType::BF16, nan)));
  }
}

// Every 16-bit pattern that is not a NaN reads back to a float that converts to the same
// bits; the values of the F16 patterns follow the format's formula.
TEST(HalfFloat, EveryPatternRoundTrips) {
  for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
    const auto half = static_cast<std::uint16_t>(bits);
    const float h = f16_value(half);
    const float b = bf16_value(half);
    if (!std::isnan(h)) {
      ASSERT_EQ(f16_bits(h), half) << bits;
      const int exponent = static_cast<int>((bits >> 10) & 0x1F);
      const double fraction = bits & 0x3FF;
      const double magnitude = exponent == 0    ? std::ldexp(fraction, -24)
                               : exponent == 31 ? std::numeric_limits<double>::infinity()
                                                : std::ldexp(1024 + fraction, exponent - 25);
      ASSERT_EQ(static_cast<double>(h), (bits & 0x8000) != 0 ? -magnitude : magnitude) << bits;
    }
    if (!std::isnan(b)) {
      ASSERT_EQ(bf16_bits(b), half) << bits;
    }
  }
}

// The float nearest `value` with `fraction_bits` bits after the point, exponents down to
// `lowest` (below it: the subnormal grid), ties to even, infinity from `overflow` up:
// an independent statement of the rounding in double arithmetic.
double rounded(double value, int fraction_bits, int lowest, double overflow) {
  if (std::fabs(value) >= overflow) return std::copysign(std::numeric_limits<double>::infinity(), value);
  if (value == 0) return value;
  const int exponent = std::max(std::ilogb(value), lowest);
  const double step = std::ldexp(1.0, exponent - fraction_bits);
  return std::copysign(std::nearbyint(value / step) * step, value);
}

// A sweep over floats of every exponent against that statement.
TEST(HalfFloat, SweepMatchesTheRoundingRule) {
  const double f16_overflow = 65520.0;
  const double bf16_overflow = std::ldexp(0x1.FFp0, 127);  // half-way above the largest bf16
  for (std::uint64_t bits = 0; bits < 0x7F800000U; bits += 1237) {
    for (const std::uint32_t sign : {0U, 0x80000000U}) {
      const float value = std::bit_cast<float>(static_cast<std::uint32_t>(bits) | sign);
      ASSERT_EQ(static_cast<double>(stored_value(DType::F16, value)), rounded(value, 10, -14, f16_overflow))
          << value;
      ASSERT_EQ(static_cast<double>(stored_value(DType::BF16, value)), rounded(value, 7, -126, bf16_overflow))
          << value;
    }
  }
  EXPECT_EQ(stored_value(DType::F32, 0.1F), 0.1F);
  EXPECT_EQ(stored_value(DType::I32, 3.0F), 3.0F);
}

}  // namespace
}  // namespace vok_compiler
