// Element types and storage precision: the types a graph accepts where, the sizes they
// give every share, transfer and block, and evaluation that rounds every stored value.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_graphs.hpp"
#include "vok_compiler/compile.hpp"
#include "vok_compiler/encoder.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/fit.hpp"
#include "vok_compiler/half_float.hpp"
#include "vok_compiler/layout.hpp"
#include "vok_compiler/reference_kernels.hpp"
#include "vok_testing/check_schedule.hpp"
#include "vok_testing/test_support.hpp"

namespace vok_compiler::tests {
namespace {

// SizesAndNames indexes its size and name tables by position in this list, so a type added or
// moved here must be added or moved there too.
constexpr DType kEveryType[] = {DType::F32, DType::I32, DType::F16, DType::BF16,
                                DType::I8,  DType::U8,  DType::I64, DType::Bool};

TEST(ElementTypes, SizesAndNames) {
  const std::uint64_t sizes[] = {4, 4, 2, 2, 1, 1, 8, 1};
  const char* names[] = {"f32", "i32", "f16", "bf16", "i8", "u8", "i64", "bool"};
  for (std::size_t i = 0; i < std::size(kEveryType); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(size(kEveryType[i]), sizes[i]);
    EXPECT_EQ(dtype_name(kEveryType[i]), names[i]);
    EXPECT_EQ(dtype_from_name(names[i]), kEveryType[i]);
    Graph graph;
    // 15 elements of each type: 60 bytes as f32, 15 as i8, 120 as i64.
    EXPECT_EQ(graph.tensors[graph.input("t", {3, 5}, kEveryType[i]).value].checked_bytes(), 15 * sizes[i]);
  }
  // Names match exactly: neither another case nor a longer alias is accepted.
  EXPECT_EQ(dtype_from_name("F32"), std::nullopt);
  EXPECT_EQ(dtype_from_name("float32"), std::nullopt);
  // The values the types had before the others were appended.
  EXPECT_EQ(static_cast<int>(DType::F32), 0);
  EXPECT_EQ(static_cast<int>(DType::I32), 1);
  for (const Precision precision : {Precision::F32, Precision::F16, Precision::BF16}) {
    EXPECT_EQ(precision_from_name(precision_name(precision)), precision);
  }
  EXPECT_EQ(precision_from_name("i32"), std::nullopt);
  // Precision replaces F32 only. A tensor that already has a 16-bit type keeps it even when the
  // other 16-bit format is asked for, and integers are left as they are.
  EXPECT_EQ(stored_dtype(DType::F32, Precision::BF16), DType::BF16);
  EXPECT_EQ(stored_dtype(DType::F16, Precision::BF16), DType::F16);
  EXPECT_EQ(stored_dtype(DType::I64, Precision::F16), DType::I64);
}

// Inputs take every type; weights and computed tensors only the float types; operands
// of an operation are floats (but gather_rows' ids).
TEST(ElementTypes, WhereValidationAndTheBuilderTakeEachType) {
  for (const DType dtype : kEveryType) {
    SCOPED_TRACE(std::string(dtype_name(dtype)));
    const bool floating = dtype == DType::F32 || dtype == DType::F16 || dtype == DType::BF16;
    {
      Graph graph;
      graph.mark_output(graph.input("x", {2}, dtype));
      EXPECT_TRUE(graph.validate().has_value());
    }
    {
      Graph graph;
      // No operation reads w, so the verdict depends on the declared type of the weight alone.
      graph.weight("w", {2}, dtype);
      graph.mark_output(*graph.relu("r", graph.input("x", {2})));
      EXPECT_EQ(graph.validate().has_value(), floating);
    }
    {
      Graph graph;
      const TensorId x = graph.input("x", {2});
      const TensorId r = *graph.relu("r", x);
      graph.mark_output(r);
      // The builder gave r a float type, so the type is overwritten directly in the graph;
      // validate() has to notice it without the builder's help.
      graph.tensors[r.value].dtype = dtype;
      EXPECT_EQ(graph.validate().has_value(), floating);
    }
    {
      Graph graph;
      const TensorId x = graph.input("x", {2, 2}, dtype);
      const TensorId w = graph.weight("w", {2, 2});
      // The operand under test is on the right and w is f32, so a 16-bit x also shows that mixed
      // float operands are taken and the result is F32.
      const Result<TensorId> y = graph.matmul("y", w, x);
      if (floating) {
        ASSERT_TRUE(y.has_value()) << y.error();
        EXPECT_EQ(graph.tensors[y->value].dtype, DType::F32);
      } else {
        EXPECT_EQ(y.error(), CompileError::graph("y: x is not f32"));
        // A refused operation leaves the graph as it was: just x and w, with no tensor for y.
        EXPECT_EQ(graph.tensors.size(), 2U);
      }
    }
  }
}

// Every tensor no operation produces, with one value of each kind.
Graph one_input(DType dtype) {
  // The one tensor is both input and output, so evaluate returns the value as stored with no
  // kernel in between. Being the first tensor added, it has id 0, which the test below relies on.
  Graph graph;
  graph.mark_output(graph.input("v", {1}, dtype));
  return graph;
}

// Values are handed over as floats whatever the tensor's type, so range and wholeness are checked
// when they are read. For i64 the cases bracket a magnitude limit: -2^24 is accepted, while 2^25
// is refused as not an integer, since floats that large no longer tell neighbouring integers
// apart. A fraction is fine for F16, which is not an integer type.
TEST(ElementTypes, IntegerValuesAreCheckedAgainstTheirType) {
  struct Case {
    DType dtype;
    float value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {DType::I8, -128.0F, ""},
      {DType::I8, 127.0F, ""},
      {DType::I8, 128.0F, "tensor v value 128 at 0 is out of range for i8"},
      {DType::I8, -129.0F, "tensor v value -129 at 0 is out of range for i8"},
      {DType::U8, 255.0F, ""},
      {DType::U8, -1.0F, "tensor v value -1 at 0 is out of range for u8"},
      {DType::Bool, 1.0F, ""},
      {DType::Bool, 2.0F, "tensor v value 2 at 0 is out of range for bool"},
      {DType::I64, -16777216.0F, ""},
      {DType::I64, 1.5F, "tensor v value 1.5 at 0 is not an integer"},
      {DType::I64, 33554432.0F, "tensor v value 33554432 at 0 is not an integer"},
      {DType::I8, std::numeric_limits<float>::quiet_NaN(), "tensor v value nan at 0 is not an integer"},
      {DType::F16, 1.5F, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(dtype_name(c.dtype)) + " " + std::to_string(c.value));
    const Graph graph = one_input(c.dtype);
    const Result<std::vector<std::vector<float>>> result = evaluate(graph, TensorValues{{TensorId{0}, {c.value}}});
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      // An accepted value must come back unchanged, down to its bits.
      EXPECT_EQ(bits((*result)[0][0]), bits(c.value));
    } else {
      EXPECT_EQ(result.error(), CompileError::graph(c.error));
    }
  }
}

// Applies the storage rounding element by element; the expected results below call it wherever
// evaluate would store a tensor.
std::vector<float> rounded(DType dtype, std::vector<float> values) {
  for (float& value : values) value = stored_value(dtype, value);
  return values;
}

// A network through the main kernels: under F16 and BF16 storage the results equal the
// reference kernels composed by hand with every input, weight and result rounded to the
// storage type, bit for bit on every thread count, borrowing or taking the values.
TEST(ElementTypes, EvaluateRoundsEveryStoredValue) {
  constexpr std::uint64_t kRows = 24;
  constexpr std::uint64_t kWidth = 40;
  constexpr std::uint64_t kHidden = 96;
  Graph graph;
  const TensorId x = graph.input("x", {kRows, kWidth});
  const TensorId w1 = graph.weight("w1", {kWidth, kHidden});
  const TensorId w2 = graph.weight("w2", {kHidden, kWidth});
  const TensorId norm = *graph.layer_norm("norm", x, 1e-5F);
  const TensorId hidden = *graph.gelu("act", *graph.matmul("up", norm, w1));
  const TensorId residual = *graph.add("residual", x, *graph.matmul("down", hidden, w2));
  const TensorId flat = *graph.reshape("flat", residual, {kRows * kWidth});
  graph.mark_output(*graph.softmax("y", *graph.reshape("back", flat, {kRows, kWidth}), 1));
  // Outputs are returned in the order they were marked: y is result 0 and the activation result 1.
  // Marking `hidden` also exposes a value from the middle of the network, so a mismatch can be
  // placed before or after it.
  graph.mark_output(hidden);

  std::vector<float> input(kRows * kWidth);
  std::vector<float> first(kWidth * kHidden);
  std::vector<float> second(kHidden * kWidth);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37F) * 3.0F;
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = std::cos(static_cast<float>(i) * 0.11F) * 0.2F;
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::sin(static_cast<float>(i) * 0.05F) * 0.1F;
  const TensorValues values = {{x, input}, {w1, first}, {w2, second}};

  std::vector<std::uint32_t> f16_bits_of_y;
  for (const Precision precision : {Precision::F16, Precision::BF16}) {
    const DType type = stored_dtype(DType::F32, precision);
    // From here each kernel reads operands that are already rounded, and its result is rounded
    // before the next one reads it. Rounding only at the end would give other bits.
    const std::vector<float> xs = rounded(type, input);
    const std::vector<float> normed = rounded(type, layer_norm(xs, kRows, kWidth, 1e-5F));
    std::vector<float> up = rounded(type, matmul(normed, rounded(type, first), kRows, kWidth, kHidden));
    // `up` is rounded twice, once as the product and once as the activation, because the graph
    // stores both as tensors. After this loop it holds the expected second output.
    for (float& value : up) value = stored_value(type, gelu(value));
    const std::vector<float> down = rounded(type, matmul(up, rounded(type, second), kRows, kHidden, kWidth));
    std::vector<float> expected_y(xs.size());
    // The residual adds the stored input, not the normalised one. The two reshapes in the graph
    // have no counterpart here, since they move no values and rounding a rounded value changes
    // nothing.
    for (std::size_t i = 0; i < xs.size(); ++i) expected_y[i] = stored_value(type, xs[i] + down[i]);
    softmax_rows(expected_y, kRows, kWidth);
    expected_y = rounded(type, expected_y);

    for (const unsigned threads : {1U, 2U, 3U}) {
      for (const bool take : {false, true}) {
        SCOPED_TRACE(std::string(precision_name(precision)) + ", threads " + std::to_string(threads) +
                     (take ? ", values taken over" : ""));
        // A fresh copy for each run, because the run that takes the values over may consume it;
        // `values` itself must survive for the later runs.
        TensorValues copy = values;
        const EvaluateOptions options{.threads = threads, .precision = precision};
        const Result<std::vector<std::vector<float>>> result =
            take ? evaluate(graph, std::move(copy), options) : evaluate(graph, values, options);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(bits((*result)[0]), bits(expected_y));
        EXPECT_EQ(bits((*result)[1]), bits(up));
      }
    }
    // Without a precision option the same network is evaluated in F32. If this matched the rounded
    // result, the comparisons above would pass even with no rounding at all.
    const std::vector<float> plain = evaluate(graph, values).value()[0];
    EXPECT_NE(bits(plain), bits(expected_y));  // the rounding shows
    if (precision == Precision::F16) f16_bits_of_y = bits(expected_y);
  }
  // A graph whose tensors are F16 themselves is stored as F16 under every precision.
  Graph typed = graph;
  // No precision is passed for this graph, so the F16 rounding can come only from the tensors' own
  // type. The inputs are still given unrounded and must end up with the same bits.
  for (Tensor& tensor : typed.tensors) tensor.dtype = DType::F16;
  EXPECT_EQ(bits(evaluate(typed, values).value()[0]), f16_bits_of_y);
}

// Overflow, NaN and what each format keeps of a sum.
TEST(ElementTypes, EvaluateOverflowsAndKeepsNaN) {
  Graph graph;
  const TensorId a = graph.input("a", {4});
  const TensorId b = graph.input("b", {4});
  graph.mark_output(*graph.add("s", a, b));
  const TensorId unread = graph.input("c", {4});
  graph.mark_output(unread);  // an input no operation reads, returned as stored
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The last pair, 1 and about 2^-30, adds up to 1 in each format, F32 included.
  const std::vector<float> left{40000.0F, 1.0F, nan, 1.0F};
  const std::vector<float> right{40000.0F, 0x1p-12F, 1.0F, 0x1.2345p-30F};
  struct Case {
    Precision precision;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {Precision::F32, {80000.0F, 1.0F + 0x1p-12F, nan, 1.0F}},
      // 80000 is past the largest half; 1 + 2^-12 is below half a unit of a half at 1.
      {Precision::F16, {inf, 1.0F, nan, 1.0F}},
      // bf16 keeps 8 significant bits: 80000 becomes 79872 (0x1.38p16).
      {Precision::BF16, {79872.0F, 1.0F, nan, 1.0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(precision_name(c.precision)));
    const TensorValues given{{a, left}, {b, right}, {unread, right}};  // borrowed, not taken over
    const Result<std::vector<std::vector<float>>> result =
        evaluate(graph, given, EvaluateOptions{.precision = c.precision});
    ASSERT_TRUE(result) << result.error();
    // The unread input shows the storage rounding without any arithmetic: 0x1.2345p-30 becomes
    // zero in F16, whose smallest nonzero value is 2^-24, and 0x1.24p-30 in bf16.
    EXPECT_EQ(bits((*result)[1]), bits(rounded(stored_dtype(DType::F32, c.precision), right)));
    const std::vector<float>& got = (*result)[0];
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own check; which NaN comes back is left
      // open.
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(got[i], c.expected[i]) << i;
      }
    }
  }
}

// x [4, 64], w [64, 128], y = x w, z = gelu(y): 1,024, 32,768, 2,048 and 2,048 bytes in
// f32 (x on tile 0, w over 32 tiles, y and z over 2, x sent to tile 1); half of each in
// 16 bits (x, y and z on tile 0 alone, w over 16, and no exchange).
Graph small_graph() { return matmul_gelu_graph(); }

TEST(ElementTypes, SixteenBitStorageHalvesSharesAndBlocks) {
  const Graph graph = small_graph();
  const Schedule wide = compile(graph, CompilerOptions{}).value();
  // Asking for F32 by name gives the default schedule.
  EXPECT_EQ(compile(graph, CompilerOptions{.precision = Precision::F32}).value(), wide);
  ASSERT_EQ(wide.phases.size(), 3U);
  for (const Precision precision : {Precision::F16, Precision::BF16}) {
    SCOPED_TRACE(std::string(precision_name(precision)));
    const CompilerOptions options{.precision = precision};
    const Schedule narrow = compile(graph, options).value();
    EXPECT_EQ(narrow.phases.size(), 2U);  // no exchange
    // Tiles holding x, w, y and z, in tensor order. In 16 bits w takes 64 x 128 x 2 = 16,384
    // bytes, which makes 1,024 on each of its 16 tiles; y and z take 1,024 on one tile, and x 512.
    const std::array<std::size_t, 4> tiles{1, 16, 1, 1};
    for (std::size_t t = 0; t < tiles.size(); ++t) EXPECT_EQ(narrow.layouts[t].tiles.size(), tiles[t]) << t;
    for (const Allocation& allocation : narrow.allocations) {
      EXPECT_EQ(allocation.size, allocation.tensor.value == 0 ? 512U : 1024U) << allocation.tensor;
    }
    EXPECT_EQ(narrow.peak_sram.at(0), 512U + 1024U + 1024U);
    // The same as a graph whose tensors are of that type, compiled as they are.
    EXPECT_EQ(compile(stored_graph(graph, precision), CompilerOptions{}).value(), narrow);
    EXPECT_EQ(graph.tensors[0].dtype, DType::F32);
  }
}

// Runs a two-block encoder through each pairing of precision and placement and has check_schedule
// list the broken rules; an empty list passes.
TEST(ElementTypes, SchedulesUnderEveryPrecisionKeepEveryRule) {
  const Graph encoder = encoder_stack_graph(EncoderConfig{}, 2).value();
  for (const Precision precision : {Precision::F32, Precision::F16, Precision::BF16}) {
    for (const Placement placement : {Placement::Packed, Placement::Balanced}) {
      SCOPED_TRACE(std::string(precision_name(precision)) + " " + std::string(placement_name(placement)));
      const CompilerOptions options{.placement = placement, .precision = precision};
      const Result<Schedule> schedule = compile(encoder, options);
      ASSERT_TRUE(schedule.has_value()) << schedule.error();
      const std::vector<std::string> complaints = vok_testing::check_schedule(encoder, options, *schedule);
      EXPECT_TRUE(complaints.empty()) << vok_testing::joined(complaints);
      std::uint64_t bytes = 0;
      for (const Allocation& allocation : schedule->allocations) bytes += allocation.size;
      if (precision != Precision::F32) {
        std::uint64_t wide = 0;
        // The F32 schedule to compare with uses the same placement, so precision is the one
        // difference between the two totals. The test asks for fewer bytes, not for exactly half.
        const Schedule f32 = compile(encoder, CompilerOptions{.placement = placement}).value();
        for (const Allocation& a : f32.allocations) wide += a.size;
        EXPECT_LT(bytes, wide);
      }
    }
  }
}

// The bound is the stored bytes of x and w divided by the window, rounded up. In F32 that is
// (1,024 + 32,768) / 4,096 = 8.25, so 9 tiles; in bf16 it is 16,896 / 4,096 = 4.125, so 5.
TEST(ElementTypes, FitCountsStoredBytes) {
  const Graph graph = small_graph();
  struct Case {
    Precision precision;
    std::uint16_t lower_bound;  // x and w over windows of 4,096 bytes
  };
  for (const Case c : {Case{Precision::F32, 9}, Case{Precision::BF16, 5}}) {
    SCOPED_TRACE(std::string(precision_name(c.precision)));
    CompilerOptions options{.data_limit = 0x52000 + 4096, .precision = c.precision};
    const FitResult found = fit(graph, options, {}).value();
    EXPECT_EQ(found.lower_bound, c.lower_bound);
    ASSERT_TRUE(found.tile_count.has_value());
    // The lower bound need not be enough, so the count that fit found is tested by compiling: it
    // must succeed with that many tiles and fail with one fewer.
    options.tile_count = *found.tile_count;
    EXPECT_TRUE(compile(graph, options).has_value());
    options.tile_count = static_cast<std::uint16_t>(*found.tile_count - 1);
    EXPECT_FALSE(compile(graph, options).has_value());
  }
}

}  // namespace
}  // namespace vok_compiler::tests
