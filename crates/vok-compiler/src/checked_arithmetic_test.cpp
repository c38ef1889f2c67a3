// Size arithmetic at the edges of 64 bits: where each operation still fits, where it
// just overflows, and the zero cases that must not count as overflow.
#include "vok_compiler/checked_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vok_compiler::tests {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
constexpr std::optional<std::uint64_t> kOverflow = std::nullopt;

struct BinaryCase {
  char op;  // '*' or '+'
  std::uint64_t a;
  std::uint64_t b;
  std::optional<std::uint64_t> expected;
};

TEST(CheckedArithmetic, MultiplyAndAddAtTheEdges) {
  const BinaryCase cases[] = {
      {'*', 0, kMax, 0},
      {'*', 1, kMax, kMax},
      {'*', kTwo32, kTwo32 - 1, kMax - kTwo32 + 1},
      {'*', kTwo32, kTwo32, kOverflow},                   // exactly 2^64
      {'*', 3, 6148914691236517205ULL, kMax},              // 3 * (2^64 - 1) / 3
      {'*', 3, 6148914691236517206ULL, kOverflow},
      {'*', kMax, 2, kOverflow},
      {'+', 0, kMax, kMax},
      {'+', kMax - 1, 1, kMax},
      {'+', kMax, 1, kOverflow},
      {'+', kMax / 2 + 1, kMax / 2 + 1, kOverflow},        // exactly 2^64
      {'+', kMax / 2, kMax / 2 + 1, kMax},
  };
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ' ' << c.op << ' ' << c.b);
    const bool mul = c.op == '*';
    // Both operand orders give the same answer.
    for (const auto& [x, y] : {std::pair{c.a, c.b}, std::pair{c.b, c.a}}) {
      EXPECT_EQ(mul ? checked_mul(x, y) : checked_add(x, y), c.expected);
      EXPECT_EQ(mul ? saturating_mul(x, y) : saturating_add(x, y), c.expected.value_or(kMax));
    }
  }
}

TEST(CheckedArithmetic, ElementCountOfShapes) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {{}, 1},                              // a scalar
      {{7}, 7},
      {{2, 3, 4}, 24},
      {{kTwo32, kTwo32 - 1}, kMax - kTwo32 + 1},
      {{kTwo32, kTwo32}, kOverflow},
      {{kTwo32, kTwo32, 0}, 0},             // a zero dimension wins over an overflow before it
      {{0, kMax, kMax}, 0},
      {{2, 2, kMax / 4 + 1}, kOverflow},    // overflows only at the last step
      {{2, 2, kMax / 4}, kMax / 4 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.shape.size() << " dimensions, first "
                                    << (c.shape.empty() ? 0 : c.shape.front()));
    EXPECT_EQ(element_count(c.shape), c.expected);
  }
}

TEST(CheckedArithmetic, AlignUpAndDivideUp) {
  struct Case {
    std::uint64_t value;
    std::uint64_t alignment;
    std::optional<std::uint64_t> aligned;
    std::uint64_t quotient;  // divide_up(value, alignment)
  };
  const Case cases[] = {
      {0, 16, 0, 0},
      {1, 16, 16, 1},
      {16, 16, 16, 1},
      {17, 16, 32, 2},
      {17, 24, 24, 1},                           // not a power of two
      {25, 24, 48, 2},
      {5, 1, 5, 5},
      {kMax - 15, 16, kMax - 15, kMax / 16},     // already aligned at the top
      {kMax - 14, 16, kOverflow, kMax / 16 + 1},  // the next multiple is 2^64
      {kMax, kMax, kMax, 1},
      {kMax, 2, kOverflow, kMax / 2 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " to " << c.alignment);
    EXPECT_EQ(checked_align_up(c.value, c.alignment), c.aligned);
    EXPECT_EQ(divide_up(c.value, c.alignment), c.quotient);
  }
}

TEST(CheckedArithmetic, AlignUpForTileAddresses) {
  // The range align_up is meant for: sums of two 32-bit numbers, 32-bit alignments.
  const std::uint64_t top = 2 * (kTwo32 - 1);
  const struct {
    std::uint64_t value;
    std::uint64_t alignment;
    std::uint64_t expected;
  } cases[] = {
      {0, 16, 0},
      {0x52001, 16, 0x52010},
      {top, 16, top + 2},
      {top, kTwo32 - 1, top},
      {top - 1, kTwo32 - 1, top},
      {top, 24, 0x200000010ULL},  // 24 * 357913942 = 2^33 + 16
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " to " << c.alignment);
    EXPECT_EQ(align_up(c.value, c.alignment), c.expected);
    EXPECT_EQ(checked_align_up(c.value, c.alignment), c.expected);
  }
}

}  // namespace
}  // namespace vok_compiler::tests
