/*
 * Checks the elementwise functions of two operands at each level where they appear: the name
 * table, the graph builder, the scalar rule, the reference kernel, the evaluator and the compiled
 * schedule. The levels lean on one another: the scalar values and the reference kernel are held
 * against results written out here, and the evaluator is then held to the reference kernel bit for
 * bit. Each test builds its own graphs and shares nothing but the two constants below, so the
 * order of the tests does not matter. Results that may hold NaN or a signed zero are compared
 * through their bits or with isnan, because float equality would misjudge both.
 */
#include <gtest/gtest.h>

#include <vok_testing/check_schedule.hpp>

#include "vok_testing/test_support.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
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
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Every function has a name that finds it again, and no two share one; a value outside
// the enumeration has none. Exactly the comparisons and the logical functions give truth
// values.
TEST(BinaryFunctions, NamesRoundTrip) {
  // Holds views rather than copies, so the names must outlive the loop; insert reports a duplicate
  // by returning false.
  std::set<std::string_view> seen;
  for (const BinaryFunction function : binary_functions()) {
    const std::string_view name = binary_function_name(function);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(binary_function_named(name), function) << name;
  }
  // The expected count is the last enumerator's value plus one, which holds while the enumerators
  // run from 0 without gaps and Xor stays last. A function added after Xor, or one left out of
  // binary_functions(), shows up here.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(BinaryFunction::Xor) + 1);
  EXPECT_TRUE(binary_function_name(static_cast<BinaryFunction>(200)).empty());
  EXPECT_FALSE(binary_gives_truth(static_cast<BinaryFunction>(200)));
  EXPECT_FALSE(binary_function_named("atan2"));
  // Listed by hand so that binary_gives_truth is checked against something other than itself. A
  // new function that yields 0 or 1 as a truth value has to be added here too.
  const std::set<std::string_view> truth = {"equal", "less", "less_or_equal", "greater", "greater_or_equal",
                                            "and",   "or",   "xor"};
  for (const BinaryFunction function : binary_functions()) {
    EXPECT_EQ(binary_gives_truth(function), truth.contains(binary_function_name(function)))
        << binary_function_name(function);
  }
}

// The builder broadcasts any two shapes together as numpy does, either side repeating and
// ranks differing, and refuses shapes that do not broadcast, naming both.
TEST(BinaryFunctions, BuilderBroadcastsEitherOperand) {
  struct Case {
    Shape left;
    Shape right;
    std::optional<Shape> expected;  // nothing: refused
  };
  // Shapes line up from the last dimension, and a missing leading dimension counts as 1. So [2, 1,
  // 4] with [3, 1] is read as [2, 1, 4] with [1, 3, 1], giving 2, then 3, then 4. [4] with [2, 3]
  // fails at once, since 4 meets 3 and neither is 1.
  const std::vector<Case> cases = {
      {{2, 3}, {2, 3}, Shape{2, 3}},
      {{4, 1}, {1, 5}, Shape{4, 5}},
      {{1, 5}, {4, 1}, Shape{4, 5}},
      {{3}, {2, 3}, Shape{2, 3}},           // the left operand has the lower rank
      {{2, 1, 4}, {3, 1}, Shape{2, 3, 4}},  // both repeat, ranks differ
      {{1}, {2, 3, 4}, Shape{2, 3, 4}},
      {{7, 1, 1}, {1}, Shape{7, 1, 1}},
      {{2, 3}, {3, 2}, std::nullopt},
      {{4}, {2, 3}, std::nullopt},
      {{2, 3, 4}, {5, 1, 4}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_text(c.left) + " and " + shape_text(c.right));
    Graph graph;
    const TensorId left = graph.input("l", c.left);
    const TensorId right = graph.weight("r", c.right);
    const Result<TensorId> y = graph.binary("y", BinaryFunction::Sub, left, right);
    if (c.expected) {
      ASSERT_TRUE(y) << y.error();
      EXPECT_EQ(graph.tensors[y->value].shape, *c.expected);
      EXPECT_EQ(graph.tensors[y->value].dtype, DType::F32);
      // Sub depends on operand order, so the operation must record left before right even when the
      // left one is the operand being repeated.
      EXPECT_EQ(graph.ops.back().inputs, (std::vector<TensorId>{left, right}));
    } else {
      ASSERT_FALSE(y);
      EXPECT_EQ(y.error(), CompileError::graph("y: cannot broadcast " + shape_text(c.left) + " and " +
                                               shape_text(c.right)));
      // A refusal leaves the graph as it was: no operation, and only the two operand tensors made
      // above.
      EXPECT_EQ(graph.ops.size(), 0U);
      EXPECT_EQ(graph.tensors.size(), 2U);
    }
  }
}

// The builder's other refusals, and the kind and kernel name it records.
TEST(BinaryFunctions, BuilderRefusals) {
  Graph graph;
  const TensorId x = graph.input("x", {2});
  const TensorId ids = graph.input("ids", {2}, DType::I32);
  const Result<TensorId> y = graph.binary("y", BinaryFunction::GreaterOrEqual, x, x);
  ASSERT_TRUE(y) << y.error();
  // Inputs and weights add no operation, so the first binary call lands at index 0.
  EXPECT_EQ(std::get<Binary>(graph.ops[0].kind), (Binary{BinaryFunction::GreaterOrEqual}));
  EXPECT_EQ(operation_name(graph.ops[0].kind), "greater_or_equal");

  // Taken after y was added, so the count covers x, ids and y. The refusals below must not add to
  // it, even where one of the operands was valid.
  const std::size_t tensors = graph.tensors.size();
  // The graph holds three tensors here, so id 99 names none. The next line puts the same id on the
  // left, as each side needs its own check.
  EXPECT_EQ(graph.binary("a", BinaryFunction::Add, x, TensorId{99}).error(), CompileError::graph("a: unknown input"));
  EXPECT_EQ(graph.binary("b", BinaryFunction::Add, TensorId{99}, x).error(), CompileError::graph("b: unknown input"));
  EXPECT_EQ(graph.binary("c", static_cast<BinaryFunction>(200), x, x).error(),
            CompileError::graph("c: unknown binary function"));
  // The message names the offending operand, ids, after the operation's own name, so a caller can
  // tell which side has the wrong type.
  EXPECT_EQ(graph.binary("d", BinaryFunction::Mul, x, ids).error(), CompileError::graph("d: ids is not f32"));
  EXPECT_EQ(graph.tensors.size(), tensors);
}

// The values each function defines at the edges: NaN, signed zeros and infinities.
TEST(BinaryFunctions, ValuesAtTheEdges) {
  struct Case {
    BinaryFunction function;
    float x;
    float y;
    float expected;
  };
  const std::vector<Case> cases = {
      {BinaryFunction::Add, -0.0F, -0.0F, -0.0F},
      {BinaryFunction::Add, kInf, -kInf, kNan},
      {BinaryFunction::Sub, 0.0F, 0.0F, 0.0F},
      {BinaryFunction::Mul, -2.0F, 0.0F, -0.0F},
      {BinaryFunction::Div, 1.0F, -0.0F, -kInf},
      {BinaryFunction::Div, 1.0F, 3.0F, 1.0F / 3.0F},
      {BinaryFunction::Pow, 2.0F, 10.0F, 1024.0F},
      {BinaryFunction::Pow, kNan, 0.0F, 1.0F},
      {BinaryFunction::Pow, 1.0F, kNan, 1.0F},
      {BinaryFunction::Pow, -8.0F, 1.0F / 3.0F, kNan},
      {BinaryFunction::Pow, -2.0F, 3.0F, -8.0F},
      {BinaryFunction::Pow, -0.0F, -1.0F, -kInf},
      {BinaryFunction::Pow, 0.0F, -2.0F, kInf},
      {BinaryFunction::Pow, -kInf, 3.0F, -kInf},
      {BinaryFunction::Max, kNan, 1.0F, kNan},
      {BinaryFunction::Max, 1.0F, kNan, kNan},
      {BinaryFunction::Max, -0.0F, 0.0F, 0.0F},
      {BinaryFunction::Max, 0.0F, -0.0F, 0.0F},
      {BinaryFunction::Max, -kInf, -3.0F, -3.0F},
      {BinaryFunction::Min, kNan, 1.0F, kNan},
      {BinaryFunction::Min, 1.0F, kNan, kNan},
      {BinaryFunction::Min, -0.0F, 0.0F, -0.0F},
      {BinaryFunction::Min, 0.0F, -0.0F, -0.0F},
      {BinaryFunction::Min, kInf, 3.0F, 3.0F},
      {BinaryFunction::Mod, 7.0F, 3.0F, 1.0F},
      {BinaryFunction::Mod, -7.0F, 3.0F, -1.0F},  // the sign of the dividend
      {BinaryFunction::Mod, 7.0F, -3.0F, 1.0F},
      {BinaryFunction::Mod, -6.0F, 3.0F, -0.0F},
      {BinaryFunction::Mod, 5.5F, kInf, 5.5F},
      {BinaryFunction::Mod, kInf, 2.0F, kNan},
      {BinaryFunction::Mod, 1.0F, 0.0F, kNan},
      {BinaryFunction::Prelu, -2.0F, 0.25F, -0.5F},
      {BinaryFunction::Prelu, 3.0F, 0.25F, 3.0F},
      {BinaryFunction::Prelu, -0.0F, 0.25F, -0.0F},
      {BinaryFunction::Prelu, -kInf, 0.0F, kNan},
      {BinaryFunction::Equal, -0.0F, 0.0F, 1.0F},
      {BinaryFunction::Equal, kNan, kNan, 0.0F},
      {BinaryFunction::Less, 1.0F, 2.0F, 1.0F},
      {BinaryFunction::Less, 2.0F, 2.0F, 0.0F},
      {BinaryFunction::Less, kNan, 2.0F, 0.0F},
      {BinaryFunction::LessOrEqual, 2.0F, 2.0F, 1.0F},
      {BinaryFunction::LessOrEqual, 2.0F, kNan, 0.0F},
      {BinaryFunction::Greater, kInf, 3.0F, 1.0F},
      {BinaryFunction::Greater, 3.0F, 3.0F, 0.0F},
      {BinaryFunction::GreaterOrEqual, -0.0F, 0.0F, 1.0F},
      {BinaryFunction::GreaterOrEqual, kNan, kNan, 0.0F},
      {BinaryFunction::And, 2.0F, -0.5F, 1.0F},
      {BinaryFunction::And, 2.0F, -0.0F, 0.0F},
      {BinaryFunction::And, kNan, 1.0F, 1.0F},  // NaN is nonzero
      {BinaryFunction::Or, 0.0F, -0.0F, 0.0F},
      {BinaryFunction::Or, 0.0F, kNan, 1.0F},
      {BinaryFunction::Xor, 3.0F, 4.0F, 0.0F},
      {BinaryFunction::Xor, 3.0F, 0.0F, 1.0F},
      {BinaryFunction::Xor, -0.0F, 0.0F, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(binary_function_name(c.function)) + "(" + std::to_string(c.x) + ", " +
                 std::to_string(c.y) + ")");
    const float actual = binary_value(c.function, c.x, c.y);
    // A NaN result is checked only for being NaN, since its sign and payload are not part of what
    // this table promises. Everything else is compared by bits, which separates -0 from 0: min(0,
    // -0) must give -0, and float equality would accept either zero.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
      EXPECT_EQ(bits(actual), bits(c.expected)) << actual << " vs " << c.expected;
    }
  }
}

// max and min hand on the NaN operand itself, payload and all.
TEST(BinaryFunctions, MaxAndMinKeepTheNanOperand) {
  // A quiet NaN whose low bits differ from those of the usual quiet NaN, so a function that
  // returned a fresh NaN instead of its operand would fail the comparison.
  const float payload = std::bit_cast<float>(0x7FC01234U);
  for (const BinaryFunction function : {BinaryFunction::Max, BinaryFunction::Min}) {
    SCOPED_TRACE(std::string(binary_function_name(function)));
    EXPECT_EQ(bits(binary_value(function, payload, 1.0F)), bits(payload));
    // The NaN is now on the right, against negative infinity. That value would win an ordinary min
    // and lose an ordinary max, yet both functions must still return the NaN.
    EXPECT_EQ(bits(binary_value(function, -kInf, payload)), bits(payload));
  }
}

// The reference kernel pairs each result element with the elements the broadcast picks:
// result [i][j][k] of left [2, 1, 4] and right [3, 1] reads left[i][0][k] and right[j][0].
TEST(BinaryFunctions, ReferenceKernelPairsBroadcastElements) {
  std::vector<float> left(8);
  std::vector<float> right(3);
  // Left holds 0, 10, ... 70 and right 0.5, 1.5, 2.5, so all 24 differences are distinct and a
  // wrong pairing cannot give the right number by chance.
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = static_cast<float>(i) * 10.0F;
  for (std::size_t i = 0; i < right.size(); ++i) right[i] = static_cast<float>(i) + 0.5F;
  const std::vector<float> out = binary(BinaryFunction::Sub, left, {2, 1, 4}, right, {3, 1});
  ASSERT_EQ(out.size(), 24U);
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      for (std::size_t k = 0; k < 4; ++k) {
        // The result is stored row by row with the last dimension fastest. For i = 1, j = 2, k = 3
        // the index is (1 * 3 + 2) * 4 + 3 = 23, and the value is left[7] - right[2] = 70 - 2.5 =
        // 67.5.
        EXPECT_EQ(out[(i * 3 + j) * 4 + k], left[i * 4 + k] - right[j]) << i << ", " << j << ", " << k;
      }
    }
  }
  // The left operand may be the one repeated: [3] against [2, 3].
  const std::vector<float> pow = binary(BinaryFunction::Pow, std::vector<float>{1, 2, 3}, {3},
                                        std::vector<float>{2, 2, 2, 0, 1, 3}, {2, 3});
  // The bases 1, 2, 3 serve both rows: exponents 2, 2, 2 give 1, 4, 9, and exponents 0, 1, 3 give
  // 1, 2, 27. Swapped operands would give 2 to the power 1 = 2 in the first place instead of 1.
  EXPECT_EQ(pow, (std::vector<float>{1, 4, 9, 1, 2, 27}));
  // Refusals: shapes that do not broadcast, a short array, an unknown function.
  EXPECT_TRUE(binary(BinaryFunction::Add, left, {8}, right, {3}).empty());
  // [9] and [3, 1] do broadcast, to [3, 9], but left holds only 8 values, so it is the length that
  // is refused.
  EXPECT_TRUE(binary(BinaryFunction::Add, left, {9}, right, {3, 1}).empty());
  // Shapes and lengths that fit each other leave the function as a reason to refuse; right holds 3
  // values for a shape of 1, so the length does not fit either.
  EXPECT_TRUE(binary(static_cast<BinaryFunction>(200), left, {8}, right, {1}).empty());
}

// evaluate gives the reference kernel's bits for every function on every thread count,
// with the left operand repeated, the right one repeated, both, or neither.
TEST(BinaryFunctions, EvaluateEqualsTheReferenceOnEveryThreadCount) {
  struct Operands {
    Shape left;
    Shape right;
  };
  // In order: both operands repeated, the left one, the right one, neither. Each pair broadcasts
  // to [300, 250], which is why one expected size of 75000 serves them all.
  const std::vector<Operands> shapes = {
      {{300, 1}, {1, 250}},
      {{250}, {300, 250}},
      {{300, 250}, {300, 1}},
      {{300, 250}, {300, 250}},
  };
  // Since 37 and 101 share no factor, the remainders run through 0 to 100 before repeating. With
  // scale 0.0625 the values span -3 to 3.25, with 0.03125 they span -3 to 0.125, and both scales
  // are exact in binary. The first two elements are written without a check, so count must be at
  // least 2.
  const auto values = [](std::size_t count, float scale) {
    std::vector<float> value(count);
    for (std::size_t i = 0; i < count; ++i) value[i] = static_cast<float>((i * 37) % 101) * scale - 3.0F;
    value[0] = kNan;
    value[1] = -0.0F;
    // The comma keeps both assignments under the one condition. The smallest operand here has 250
    // elements, so the infinity and the positive zero are present in each.
    if (count > 3) value[2] = kInf, value[3] = 0.0F;
    return value;
  };
  for (const Operands& operands : shapes) {
    for (const BinaryFunction function : binary_functions()) {
      SCOPED_TRACE(std::string(binary_function_name(function)) + " of " + shape_text(operands.left) + " and " +
                   shape_text(operands.right));
      Graph graph;
      const TensorId left = graph.input("l", operands.left);
      const TensorId right = graph.weight("r", operands.right);
      const Result<TensorId> y = graph.binary("y", function, left, right);
      ASSERT_TRUE(y) << y.error();
      graph.mark_output(*y);
      // The length comes from the operand's own shape, not from the broadcast result: 300 values
      // for [300, 1]. The two scales differ so that left and right do not simply hold equal
      // values.
      const std::vector<float> left_value = values(graph.tensors[left.value].elements(), 0.0625F);
      const std::vector<float> right_value = values(graph.tensors[right.value].elements(), 0.03125F);
      const std::vector<float> expected = binary(function, left_value, operands.left, right_value, operands.right);
      // The reference kernel answers a refusal with an empty vector; without this check, the
      // element loop below could pass by comparing nothing.
      ASSERT_EQ(expected.size(), 75000U);
      for (const unsigned threads : {1U, 2U, 3U}) {
        const Result<std::vector<std::vector<float>>> out =
            evaluate(graph, {{left, left_value}, {right, right_value}}, {.threads = threads});
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ((*out)[0].size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
          // Comparing bits lets a NaN match itself, but also demands the same sign and payload,
          // which is stricter than the table of edge values. ASSERT stops at the first difference
          // instead of reporting up to 75000 of them.
          ASSERT_EQ(bits((*out)[0][i]), bits(expected[i])) << "element " << i << " on " << threads << " threads";
        }
      }
    }
  }
}

// A comparison's mask feeds where's condition, and computed operands broadcast against
// each other.
TEST(BinaryFunctions, ComparisonMaskSelectsInWhere) {
  Graph graph;
  const TensorId a = graph.input("a", {3, 1});
  const TensorId b = graph.input("b", {1, 2});
  // The inputs fed below are positive, so relu passes them through unchanged; its purpose here is
  // to make the operands results of earlier operations rather than graph inputs.
  const TensorId ra = *graph.relu("ra", a);
  const TensorId rb = *graph.relu("rb", b);
  const TensorId less = *graph.binary("less", BinaryFunction::Less, ra, rb);
  const TensorId sum = *graph.binary("sum", BinaryFunction::Add, ra, rb);
  // The mask, the sum and the maximum all have shape [3, 2]. At a = 2, b = 2 the strict comparison
  // gives 0, so the maximum 2 is taken; at a = 2, b = 4 it gives 1, so the sum 6 is taken.
  const TensorId picked = *graph.where("picked", less, sum, *graph.binary("big", BinaryFunction::Max, ra, rb));
  graph.mark_output(picked);
  const Result<std::vector<std::vector<float>>> out =
      evaluate(graph, {{a, {1.0F, 2.0F, 5.0F}}, {b, {2.0F, 4.0F}}}, {});
  ASSERT_TRUE(out) << out.error();
  // Rows a = 1, 2, 5 against columns b = 2, 4: a < b takes a + b, else max(a, b).
  EXPECT_EQ((*out)[0], (std::vector<float>{3.0F, 5.0F, 2.0F, 6.0F, 5.0F, 5.0F}));
}

// A graph of binary operations compiles, each under its function's kernel name with its
// two operands in order, to a schedule the checker finds sound.
TEST(BinaryFunctions, CompilesUnderTheFunctionsKernelNames) {
  Graph graph;
  const TensorId x = graph.input("x", {64, 1});
  const TensorId w = graph.weight("w", {1, 128});
  const TensorId p = *graph.binary("p", BinaryFunction::Pow, x, w);
  // The weight [1, 128] is the left operand and repeats over the rows of p, which is [64, 128];
  // the last check below relies on this order.
  const TensorId m = *graph.binary("m", BinaryFunction::Min, w, p);
  const TensorId g = *graph.binary("g", BinaryFunction::Greater, m, x);
  graph.mark_output(g);
  const CompilerOptions options{};
  const Result<Schedule> schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  // The checker returns its complaints as text, so comparing with an empty list prints them when
  // the test fails.
  EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
  // Maps a kernel name to the tensors it writes, and a written tensor to the operands its commands
  // read. Names the schedule uses are thus checked separately from operand order.
  std::map<std::string, std::set<std::uint64_t>> written;
  std::map<std::uint64_t, std::vector<TensorId>> read;
  for (const Phase& phase : schedule->phases) {
    // Exchange phases carry transfers and no kernel commands, so they are passed over.
    if (const auto* compute = std::get_if<Compute>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        // An operation has one command per tile of its output, all with the same kernel name and
        // output; the set folds them into a single entry.
        written[command.specialization.operation].insert(command.output.value);
        read[command.output.value] = command.inputs;
      }
    }
  }
  // Indexing a missing name creates an empty set, so a kernel that was never scheduled fails the
  // comparison instead of ending the test early.
  EXPECT_EQ(written["pow"], (std::set<std::uint64_t>{p.value}));
  EXPECT_EQ(written["min"], (std::set<std::uint64_t>{m.value}));
  EXPECT_EQ(written["greater"], (std::set<std::uint64_t>{g.value}));
  EXPECT_EQ(read[m.value], (std::vector<TensorId>{w, p}));
}

}  // namespace
}  // namespace vok_compiler::tests
