/*
 * Checks the map functions at three levels: the name table, the arithmetic on single values, and
 * whole graphs built with Graph::map and run by evaluate. The single-value test compares map_value
 * with results written out by hand. The evaluation test then uses map_value itself as the
 * reference, so it shows that evaluate agrees with the kernel, not that the kernel is right.
 * Floats are compared by bit pattern, because ordinary equality treats the two zeros as equal and
 * NaN as unequal to itself.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/graph.hpp"
#include "vok_compiler/layout.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler::tests {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Every function has a name that finds it again, and no two share one; a value outside
// the enumeration has none.
TEST(MapFunctions, NamesRoundTrip) {
  std::set<std::string_view> seen;
  for (const MapFunction function : map_functions()) {
    const std::string_view name = map_function_name(function);
    ASSERT_FALSE(name.empty());
    // insert reports false in second when the name is already in the set, which catches two
    // functions sharing one.
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(map_function_named(name), function) << name;
  }
  // Counts on Shrink being the last enumerator and on values running from 0 without gaps. An
  // enumerator added before Shrink without a table row fails here; one added after it needs this
  // line changed.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(MapFunction::Shrink) + 1);
  EXPECT_TRUE(map_function_name(static_cast<MapFunction>(200)).empty());
  EXPECT_FALSE(map_function_named("relu6"));
}

// Values the operators define exactly (halves round to even, the sign of zero is 0, the
// clip, shrink and threshold edges), and the parameters' roles.
TEST(MapFunctions, ValuesAtTheEdges) {
  // Parameters a function ignores are given as 0 in the cases.
  struct Case {
    MapFunction function;
    float x;
    float alpha;
    float beta;
    float expected;
  };
  const std::vector<Case> cases = {
      {MapFunction::Abs, -2.5F, 0, 0, 2.5F},
      {MapFunction::Neg, 0.0F, 0, 0, -0.0F},
      {MapFunction::Reciprocal, -0.0F, 0, 0, -kInf},
      {MapFunction::Round, 2.5F, 0, 0, 2.0F},
      {MapFunction::Round, -0.5F, 0, 0, -0.0F},
      {MapFunction::Round, 1.5F, 0, 0, 2.0F},
      {MapFunction::Floor, -1.5F, 0, 0, -2.0F},
      {MapFunction::Ceil, -1.5F, 0, 0, -1.0F},
      {MapFunction::Sign, -0.0F, 0, 0, 0.0F},
      {MapFunction::Sign, -3.0F, 0, 0, -1.0F},
      {MapFunction::Sign, kInf, 0, 0, 1.0F},
      {MapFunction::Sqrt, 9.0F, 0, 0, 3.0F},
      {MapFunction::Softsign, 3.0F, 0, 0, 0.75F},
      {MapFunction::Softsign, -kInf, 0, 0, kNan},
      {MapFunction::Elu, -kInf, 2.0F, 0, -2.0F},
      {MapFunction::Elu, 3.0F, 2.0F, 0, 3.0F},
      {MapFunction::Selu, 2.0F, 1.5F, 3.0F, 6.0F},
      {MapFunction::Selu, -kInf, 1.5F, 3.0F, -4.5F},
      {MapFunction::Celu, 3.0F, 1.0F, 0, 3.0F},
      {MapFunction::Celu, -kInf, 2.0F, 0, -2.0F},
      {MapFunction::HardSigmoid, 10.0F, 0.2F, 0.5F, 1.0F},
      {MapFunction::HardSigmoid, -10.0F, 0.2F, 0.5F, 0.0F},
      {MapFunction::HardSigmoid, 0.0F, 0.2F, 0.5F, 0.5F},
      {MapFunction::HardSwish, 3.0F, 0, 0, 3.0F},
      {MapFunction::HardSwish, -3.0F, 0, 0, -0.0F},
      {MapFunction::Clip, 5.0F, -1.0F, 2.0F, 2.0F},
      {MapFunction::Clip, -5.0F, -1.0F, 2.0F, -1.0F},
      {MapFunction::Clip, kNan, -1.0F, 2.0F, kNan},
      {MapFunction::Clip, -kInf, -kInf, kInf, -kInf},
      {MapFunction::ThresholdedRelu, 1.0F, 1.0F, 0, 0.0F},
      {MapFunction::ThresholdedRelu, 1.5F, 1.0F, 0, 1.5F},
      {MapFunction::Shrink, 0.5F, 0.25F, 0.5F, 0.0F},
      {MapFunction::Shrink, 2.0F, 0.25F, 0.5F, 1.75F},
      {MapFunction::Shrink, -2.0F, 0.25F, 0.5F, -1.75F},
      {MapFunction::Softplus, 0.0F, 0, 0, std::log(2.0F)},
      {MapFunction::Mish, 0.0F, 0, 0, 0.0F},
      {MapFunction::Log, 0.0F, 0, 0, -kInf},
      {MapFunction::Exp, -kInf, 0, 0, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(map_function_name(c.function)) + "(" + std::to_string(c.x) + ")");
    const float actual = map_value(c.function, c.x, c.alpha, c.beta);
    // A NaN has many bit patterns, so an expected NaN accepts any of them.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
      // Comparing bits tells -0.0 from 0.0, which the Neg, Round, Sign and HardSwish cases depend
      // on.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(actual), std::bit_cast<std::uint32_t>(c.expected))
          << actual << " vs " << c.expected;
    }
  }
}

// The builder keeps the operand's shape and the parameters; its refusals.
TEST(MapFunctions, BuilderRules) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  // An infinite bound is accepted, leaving Clip open on that side; only NaN parameters are refused
  // below.
  const Result<TensorId> y = graph.map("y", x, MapFunction::Clip, -1.0F, kInf);
  ASSERT_TRUE(y) << y.error();
  EXPECT_EQ(graph.tensors[y->value].shape, (Shape{2, 3}));
  EXPECT_EQ(std::get<Map>(graph.ops[0].kind), (Map{MapFunction::Clip, -1.0F, kInf}));
  EXPECT_EQ(operation_name(graph.ops[0].kind), "clip");

  // Taken before the refused calls, so the last check can show that none of them left a tensor
  // behind.
  const std::size_t tensors = graph.tensors.size();
  // The graph holds only x and y here, so id 99 names no tensor.
  EXPECT_EQ(graph.map("a", TensorId{99}, MapFunction::Exp).error(), CompileError::graph("a: unknown input"));
  EXPECT_EQ(graph.map("b", x, static_cast<MapFunction>(200)).error(), CompileError::graph("b: unknown map function"));
  EXPECT_EQ(graph.map("c", x, MapFunction::Elu, kNan).error(), CompileError::graph("c: map parameter is nan"));
  EXPECT_EQ(graph.map("d", x, MapFunction::Clip, 0.0F, kNan).error(), CompileError::graph("d: map parameter is nan"));
  EXPECT_EQ(graph.tensors.size(), tensors);
}

// evaluate applies the function to every element, the same bits on any thread count, and
// equal to the kernel on one value.
TEST(MapFunctions, EvaluateAppliesTheKernelOnEveryThreadCount) {
  // The length must equal the element count of the {700, 100} shape used below.
  std::vector<float> input(70000);
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Steps of 0.001 run from -35 to 34.999, covering both signs and both sides of the parameters
    // 0.5 and 1.5. The sum is done in double and rounded to float once.
    input[i] = static_cast<float>(static_cast<double>(i) * 0.001 - 35.0);
  }
  // The special values replace the first four steps of the ramp.
  input[0] = kNan;
  input[1] = -kInf;
  input[2] = kInf;
  input[3] = -0.0F;
  for (const MapFunction function : map_functions()) {
    SCOPED_TRACE(std::string(map_function_name(function)));
    Graph graph;
    const TensorId x = graph.input("x", {700, 100});
    // One pair of parameters serves every function; as Clip bounds they are in order, and as the
    // Celu alpha 0.5 is a valid divisor.
    const Result<TensorId> y = graph.map("y", x, function, 0.5F, 1.5F);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    // 70000 elements do not divide evenly by 3, so three threads cannot all get equal shares.
    for (const unsigned threads : {1U, 3U}) {
      const Result<std::vector<std::vector<float>>> out = evaluate(graph, {{x, input}}, {.threads = threads});
      ASSERT_TRUE(out) << out.error();
      ASSERT_EQ((*out)[0].size(), input.size());
      for (std::size_t i = 0; i < input.size(); ++i) {
        const float expected = map_value(function, input[i], 0.5F, 1.5F);
        // Inputs outside a function's domain, such as Log of a negative, give NaN, and here even
        // its bits must match. ASSERT stops at the first mismatch instead of reporting thousands.
        ASSERT_EQ(std::bit_cast<std::uint32_t>((*out)[0][i]), std::bit_cast<std::uint32_t>(expected))
            << "element " << i << " on " << threads << " threads";
      }
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
