/*
 * Follows the reductions from their names, through shape checks in the graph builder and the
 * reference kernel, to evaluation and compilation. The early tests pin reduce() to results worked
 * out by hand; the evaluation test then takes reduce() as its yardstick and compares evaluate with
 * it on several thread counts. Values are mostly compared by their bits, so a changed order of
 * additions or the wrong sign of a zero shows up as a failure.
 */
#include <gtest/gtest.h>

#include <vok_testing/check_schedule.hpp>

#include "vok_testing/test_support.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vok_compiler/compile.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/graph.hpp"
#include "vok_compiler/layout.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler::tests {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// As an expected value it stands for any NaN: ValuesOfOneLane tests for NaN-ness there, not for
// particular bits.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Every function has a name and a kernel name that differ from every other's; a value
// outside the enumeration has neither.
TEST(ReduceFunctions, NamesRoundTrip) {
  // Collects the names met so far; insert reports false for a repeated one.
  std::set<std::string_view> seen;
  for (const ReduceFunction function : reduce_functions()) {
    const std::string_view name = reduce_function_name(function);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(reduce_function_named(name), function) << name;
    EXPECT_EQ(reduce_kernel_name(function), "reduce_" + std::string(name));
  }
  // Takes SumSquare as the last enumerator, so its value plus one is how many functions the list
  // must hold. An enumerator added without a table row, or after SumSquare, needs a look here.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(ReduceFunction::SumSquare) + 1);
  EXPECT_TRUE(reduce_function_name(static_cast<ReduceFunction>(200)).empty());
  EXPECT_TRUE(reduce_kernel_name(static_cast<ReduceFunction>(200)).empty());
  EXPECT_FALSE(reduce_function_named("argmax"));
}

// The result shape for each choice of axes and keep_dims, and the axes refused.
TEST(ReduceFunctions, BuilderShapes) {
  struct Case {
    Shape axes;
    bool keep_dims;
    std::optional<Shape> expected;  // nothing: refused
  };
  // All cases reduce a {2, 3, 4} input. Dropping every axis leaves {1} and not an empty shape. The
  // refused lists are one out of order, one with a repeat and one naming axis 3, just past the
  // last.
  const std::vector<Case> cases = {
      {{1}, true, Shape{2, 1, 4}},   {{1}, false, Shape{2, 4}},     {{0, 2}, true, Shape{1, 3, 1}},
      {{0, 2}, false, Shape{3}},     {{}, true, Shape{1, 1, 1}},    {{}, false, Shape{1}},
      {{0, 1, 2}, false, Shape{1}},  {{2, 1}, true, std::nullopt},  {{1, 1}, true, std::nullopt},
      {{3}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_text(c.axes) + (c.keep_dims ? " kept" : " dropped"));
    Graph graph;
    const TensorId x = graph.input("x", {2, 3, 4});
    const Result<TensorId> y = graph.reduce("y", ReduceFunction::Mean, x, c.axes, c.keep_dims);
    if (c.expected) {
      ASSERT_TRUE(y) << y.error();
      EXPECT_EQ(graph.tensors[y->value].shape, *c.expected);
      // The operation keeps the axes as they were given, so an empty list stays empty and is not
      // spelled out as {0, 1, 2}.
      EXPECT_EQ(std::get<Reduce>(graph.ops[0].kind), (Reduce{ReduceFunction::Mean, c.axes, c.keep_dims}));
    } else {
      ASSERT_FALSE(y);
      EXPECT_EQ(y.error(), CompileError::graph("y: reduce axes " + shape_text(c.axes) +
                                               " are not sorted, distinct and below rank 3"));
      // A refused reduction must leave no half-built result behind: the input is still the only
      // tensor.
      EXPECT_EQ(graph.tensors.size(), 1U);
    }
  }
  Graph graph;
  const TensorId x = graph.input("x", {2});
  // The graph holds a single tensor, so id 9 names nothing.
  EXPECT_EQ(graph.reduce("a", ReduceFunction::Sum, TensorId{9}, {}, true).error(), CompileError::graph("a: unknown input"));
  EXPECT_EQ(graph.reduce("b", static_cast<ReduceFunction>(200), x, {}, true).error(),
            CompileError::graph("b: unknown reduce function"));
  ASSERT_TRUE(graph.reduce("c", ReduceFunction::LogSumExp, x, {0}, false));
  EXPECT_EQ(operation_name(graph.ops[0].kind), "reduce_log_sum_exp");
}

// Each function on one lane of values, in the documented order and precision, with the
// edges that matter: NaN, infinities, signed zeros.
TEST(ReduceFunctions, ValuesOfOneLane) {
  struct Case {
    ReduceFunction function;
    std::vector<float> lane;
    float expected;
  };
  // Some traced by hand: Prod of {2, -3, 0.5} runs 1, 2, -6, -3; LogSum of {0, 0} takes the log of
  // 0, and of {1, -2} the log of -1; L2 of {-3, 4} is the root of 9 + 16.
  const std::vector<Case> cases = {
      {ReduceFunction::Sum, {1, 2, 3.5F}, 6.5F},
      // Sequential from +0 in order: (1e8 + 1) - 1e8 loses the 1 in float.
      {ReduceFunction::Sum, {1e8F, 1, -1e8F}, 0.0F},
      {ReduceFunction::Sum, {-0.0F, -0.0F}, 0.0F},
      {ReduceFunction::Mean, {1, 2, 3, 4}, 2.5F},
      {ReduceFunction::Prod, {2, -3, 0.5F}, -3.0F},
      {ReduceFunction::Prod, {kInf, 0}, kNan},
      {ReduceFunction::Max, {-0.0F, 0.0F}, 0.0F},
      {ReduceFunction::Max, {1, kNan, 5}, kNan},
      {ReduceFunction::Max, {-kInf, -3}, -3},
      {ReduceFunction::Min, {0.0F, -0.0F}, -0.0F},
      {ReduceFunction::Min, {kNan, 1}, kNan},
      {ReduceFunction::L1, {-3, 4}, 7},
      {ReduceFunction::L2, {-3, 4}, 5},
      {ReduceFunction::SumSquare, {-3, 4}, 25},
      {ReduceFunction::LogSum, {0, 0}, -kInf},
      {ReduceFunction::LogSum, {1, -2}, kNan},
      {ReduceFunction::LogSumExp, {0, 0}, ::logf(2.0F)},
      // The maximum is taken out first: no overflow for large values.
      {ReduceFunction::LogSumExp, {1000, 1000}, 1000.0F + ::logf(2.0F)},
      {ReduceFunction::LogSumExp, {-kInf, -kInf}, -kInf},
      {ReduceFunction::LogSumExp, {kInf, 3}, kInf},
      {ReduceFunction::LogSumExp, {kNan, 3}, kNan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(reduce_function_name(c.function)) + " of " + ::testing::PrintToString(c.lane));
    // With no axes given the whole lane is reduced, so the result is one element.
    const std::vector<float> out = reduce(c.function, c.lane, {c.lane.size()}, {}, false);
    ASSERT_EQ(out.size(), 1U);
    // NaN is unequal to itself and has many bit patterns, so it gets its own check.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(out[0])) << out[0];
    } else {
      // An ordinary comparison would accept -0 for +0, which the signed-zero cases are there to
      // tell apart.
      EXPECT_EQ(bits(out[0]), bits(c.expected)) << out[0] << " vs " << c.expected;
    }
  }
}

// Each result element folds exactly the inputs that share its kept coordinates: sums
// over the middle axis, over the outer two, and over every axis, of x[i][j][k] = the
// number ijk (all exact in float).
TEST(ReduceFunctions, ReferenceKernelFoldsTheRightElements) {
  std::vector<float> x(24);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // Row-major position: i = 1, j = 2, k = 3 lands at (1 * 3 + 2) * 4 + 3 = 23, the last
      // element, and holds 123. A fold over the wrong elements therefore shows in the digits of
      // its sum.
      for (std::size_t k = 0; k < 4; ++k) x[(i * 3 + j) * 4 + k] = static_cast<float>(100 * i + 10 * j + k);
    }
  }
  std::vector<float> middle;
  // Summing 100i + 10j + k over j = 0, 1, 2 gives 300i + 30 + 3k; for i = 1, k = 2 that is 102 +
  // 112 + 122 = 336.
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t k = 0; k < 4; ++k) middle.push_back(static_cast<float>(300 * i + 30 + 3 * k));
  }
  EXPECT_EQ(reduce(ReduceFunction::Sum, x, {2, 3, 4}, {1}, true), middle);
  std::vector<float> outer;
  // Six inputs share each k: the hundreds add up to 3 * 100, the tens to 2 * (10 + 20), and k
  // counts six times.
  for (std::size_t k = 0; k < 4; ++k) outer.push_back(static_cast<float>(300 + 60 + 6 * k));
  EXPECT_EQ(reduce(ReduceFunction::Sum, x, {2, 3, 4}, {0, 1}, false), outer);
  EXPECT_EQ(reduce(ReduceFunction::Max, x, {2, 3, 4}, {}, false), std::vector<float>{123});
  // Only j is kept, and the smallest input for each j has i = k = 0, which leaves 10j.
  EXPECT_EQ(reduce(ReduceFunction::Min, x, {2, 3, 4}, {0, 2}, false), (std::vector<float>{0, 10, 20}));
  // Refusals: axes out of order, a short array.
  EXPECT_TRUE(reduce(ReduceFunction::Sum, x, {2, 3, 4}, {2, 0}, false).empty());
  // The shape asks for 30 elements and x has 24.
  EXPECT_TRUE(reduce(ReduceFunction::Sum, x, {2, 3, 5}, {0}, false).empty());
}

// evaluate gives the reference kernel's bits for every function and choice of axes on
// every thread count.
TEST(ReduceFunctions, EvaluateEqualsTheReferenceOnEveryThreadCount) {
  const Shape shape{40, 30, 50};
  std::vector<float> x(60000);
  // The remainders run from 0 to 100, so the values lie between -1.5 and 1.625 in steps of 1/32:
  // both signs occur, and each value is exact in float.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 101) * 0.03125F - 1.5F;
  // The two special values sit in different lanes when the last axis is reduced, at (0, 0, 7) and
  // (0, 24, 34), and meet in one lane when all axes are.
  x[7] = -kInf;
  x[1234] = kNan;
  // These keep 1200, 1500, 30 and 1 result elements, from many short lanes to a single lane of
  // 60000.
  for (const Shape& axes : {Shape{2}, Shape{0}, Shape{0, 2}, Shape{}}) {
    for (const ReduceFunction function : reduce_functions()) {
      SCOPED_TRACE(std::string(reduce_function_name(function)) + " over " + shape_text(axes));
      Graph graph;
      const TensorId in = graph.input("x", shape);
      const Result<TensorId> y = graph.reduce("y", function, in, axes, false);
      ASSERT_TRUE(y) << y.error();
      graph.mark_output(*y);
      const std::vector<float> expected = reduce(function, x, shape, axes, false);
      ASSERT_EQ(expected.size(), graph.tensors[y->value].elements());
      for (const unsigned threads : {1U, 2U, 3U}) {
        const Result<std::vector<std::vector<float>>> out = evaluate(graph, {{in, x}}, {.threads = threads});
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ((*out)[0].size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          // Compares bits even for NaN results, so evaluate must produce the very same NaN as
          // reduce().
          ASSERT_EQ(bits((*out)[0][i]), bits(expected[i])) << "element " << i << " on " << threads << " threads";
        }
      }
    }
  }
}

// A graph with reductions compiles under their kernel names to a schedule the checker
// finds sound.
TEST(ReduceFunctions, CompilesUnderTheKernelNames) {
  Graph graph;
  const TensorId x = graph.input("x", {64, 128});
  // The reduced axis is kept, so m has shape {64, 1} and can be subtracted from the {64, 128}
  // input by broadcasting.
  const TensorId m = *graph.reduce("m", ReduceFunction::Max, x, {1}, true);
  const TensorId s = *graph.reduce("s", ReduceFunction::LogSumExp, *graph.binary("d", BinaryFunction::Sub, x, m), {0},
                                   false);
  graph.mark_output(s);
  const CompilerOptions options{};
  const Result<Schedule> schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
  const std::set<std::string> names = kernel_names(*schedule);
  // A set says which kernels occur, not how often. The reductions must appear under the names
  // reduce_kernel_name gives.
  EXPECT_EQ(names, (std::set<std::string>{"reduce_max", "sub", "reduce_log_sum_exp"}));
}

}  // namespace
}  // namespace vok_compiler::tests
