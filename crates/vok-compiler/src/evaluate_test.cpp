/*
 * Runs small tensor graphs through evaluate, evaluate_views and values_by_name and checks what
 * comes back. A typical test adds inputs, weights and ops with the Graph builder, marks outputs,
 * supplies values keyed by TensorId, and compares the results, which arrive in the order the
 * outputs were marked, with hand-written numbers or with the reference kernels composed by hand.
 * Comparisons through bits also cover NaN and the sign of zero, which == on floats cannot. Failure
 * tests build a valid graph first, then edit its records directly and check the reported error.
 * Tests on larger arrays repeat one graph on 1, 2 and 3 threads, and the last ones measure heap
 * use or make allocations fail.
 */
#include "vok_compiler/evaluate.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <span>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "allocation_hook.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/reference_kernels.hpp"
#include "vok_testing/test_support.hpp"

namespace vok_compiler::tests {
namespace {

// Counts up from `start` in steps of one: iota_values(3, 1) is {1, 2, 3}. Whole numbers of this
// size are exact in a float, so a moved element can be traced back to its source position by its
// value.
std::vector<float> iota_values(std::size_t count, float start = 0.0F) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = start + static_cast<float>(i);
  return values;
}

// One operation on inputs `a` (and `b`), with its expected output bits.
struct OpCase {
  const char* label;
  Shape a_shape;
  std::vector<float> a;
  Shape b_shape;  // empty for one-operand kinds
  std::vector<float> b;
  // Called as build(graph, a, b). Builders of one-operand kinds leave the third argument unnamed
  // and unused, so one signature serves the whole table.
  std::function<Result<TensorId>(Graph&, TensorId, TensorId)> build;
  std::vector<float> expected;
};

// Runs each table row as a graph of a single op. The expected numbers are worked out by hand where
// the arithmetic allows it and taken from the scalar or row kernels where it does not, such as
// gelu(1).
TEST(Evaluate, EveryOperationKind) {
  const std::vector<float> row = {1.0F, 2.0F, 3.0F, 4.0F};
  // softmax_rows overwrites its argument, so this starts as the input row and holds the
  // probabilities after the call. Three table rows reuse it: the same three numbers along the
  // last, first and middle axis must give the same bits.
  std::vector<float> softmax_row = {1.0F, 2.0F, 3.0F};
  softmax_rows(softmax_row, 1, 3);
  const std::vector<float> normalised = layer_norm(row, 1, 4, 1e-5F);
  std::vector<float> two_rows = layer_norm(std::vector<float>{1, 2, 3, 4, -1, 0, 5, 9}, 2, 4, 1e-5F);
  // Serves both as the multiplier in the mul row and as the softmax of three equal values, since
  // each of three zeros gets the weight 1 / 3.
  const float third = 1.0F / 3.0F;
  // Two rows worth tracing. With stride 2 and padding 1 the first 2x2 window covers only the
  // input's 1, under weight 4, giving 4; the next covers 2 and 3 under weights 3 and 4, giving 6 +
  // 12 = 18. In global_avg_pool the second channel is 1e8, 1, -1e8, 1: adding in order in single
  // precision loses the first 1, so the sum is 1 and the mean 0.25, where exact arithmetic would
  // give 0.5.
  const std::vector<OpCase> cases = {
      // [1, 2; 3, 4] x [5, 6; 7, 8] = [19, 22; 43, 50]
      {"matmul", {2, 2}, {1, 2, 3, 4}, {2, 2}, {5, 6, 7, 8},
       [](Graph& g, TensorId a, TensorId b) { return g.matmul("y", a, b); }, {19, 22, 43, 50}},
      {"add", {3}, {1, 2, 3}, {3}, {0.5F, -2, 1e-8F},
       [](Graph& g, TensorId a, TensorId b) { return g.add("y", a, b); }, {1.5F, 0, 3}},
      // 3 x (1/3) rounds to 1 in single precision; 0.1 x 3 to the float nearest 0.3.
      {"mul", {3}, {3, 0.1F, -2}, {3}, {third, 3, 0.25F},
       [](Graph& g, TensorId a, TensorId b) { return g.mul("y", a, b); }, {1.0F, 0.3F, -0.5F}},
      {"reshape", {2, 3}, iota_values(6), {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.reshape("y", a, {3, 1, 2}); }, iota_values(6)},
      {"transpose 2-D", {2, 3}, iota_values(6), {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.transpose("y", a, {1, 0}); }, {0, 3, 1, 4, 2, 5}},
      // Element [i][j][k] of the [2, 3, 4] source is 12i + 4j + k; result [k][i][j].
      {"transpose 3-D", {2, 3, 4}, iota_values(24), {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.transpose("y", a, {2, 0, 1}); },
       {0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18, 22, 3, 7, 11, 15, 19, 23}},
      {"layer_norm", {1, 4}, row, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.layer_norm("y", a, 1e-5F); }, normalised},
      {"layer_norm rank 3", {2, 1, 4}, {1, 2, 3, 4, -1, 0, 5, 9}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.layer_norm("y", a, 1e-5F); }, two_rows},
      {"softmax last axis", {1, 3}, {1, 2, 3}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.softmax("y", a, 1); }, softmax_row},
      // Along axis 0 of [[1, 0], [2, 0], [3, 0]]: the first column is softmax(1, 2, 3),
      // the second one third each.
      {"softmax first axis", {3, 2}, {1, 0, 2, 0, 3, 0}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.softmax("y", a, 0); },
       {softmax_row[0], third, softmax_row[1], third, softmax_row[2], third}},
      {"softmax middle axis", {1, 3, 1}, {1, 2, 3}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.softmax("y", a, 1); }, softmax_row},
      {"gelu", {4}, {0, 1, -1, 10}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.gelu("y", a); },
       {0, gelu(1.0F), gelu(-1.0F), 10}},
      {"relu", {2, 2}, {-0.0F, 1, -1, 10}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.relu("y", a); }, {0, 1, 0, 10}},
      {"sigmoid", {3}, {0, 1, -1}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.sigmoid("y", a); }, {0.5F, sigmoid(1.0F), sigmoid(-1.0F)}},
      {"silu", {3}, {-0.0F, 1, -1}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.silu("y", a); }, {-0.0F, silu(1.0F), silu(-1.0F)}},
      {"tanh", {3}, {-0.0F, 0.5F, -30}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.tanh("y", a); }, {-0.0F, vok_compiler::tanh(0.5F), -1}},
      {"leaky_relu", {4}, {-0.0F, 1, -1, -8}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.leaky_relu("y", a, 0.25F); }, {-0.0F, 1, -0.25F, -2}},
      {"gelu_erf", {4}, {0, 1, -1, 10}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.gelu_erf("y", a); },
       {0, gelu_erf(1.0F), gelu_erf(-1.0F), 10}},
      // Broadcasting binary operations and rms_norm.
      {"sub equal shapes", {2, 2}, {1, 2, 3, 4}, {2, 2}, {4, 3, 2, 1},
       [](Graph& g, TensorId a, TensorId b) { return g.sub("y", a, b); }, {-3, -1, 1, 3}},
      // 9 / 10 is the float nearest 0.9 (9 x (1 / 10) would be one ulp above); 1 / -0 = -inf.
      {"div bias vector", {2, 2}, {9, 1, 3, -4}, {2}, {10, -0.0F},
       [](Graph& g, TensorId a, TensorId b) { return g.div("y", a, b); },
       {0.9F, -std::numeric_limits<float>::infinity(), 0.3F, std::numeric_limits<float>::infinity()}},
      {"add_broadcast scalar", {3}, {1, 2, 3}, {1}, {0.5F},
       [](Graph& g, TensorId a, TensorId b) { return g.add_broadcast("y", a, b); }, {1.5F, 2.5F, 3.5F}},
      // A mask [2, 1, 2] over [2, 2, 2]: element (i, j, k) meets mask (i, 0, k).
      {"add_broadcast mask over the middle axis", {2, 2, 2}, iota_values(8), {2, 1, 2}, {100, 200, 300, 400},
       [](Graph& g, TensorId a, TensorId b) { return g.add_broadcast("y", a, b); },
       {100, 201, 102, 203, 304, 405, 306, 407}},
      {"mul_broadcast per channel", {1, 2, 1, 3}, iota_values(6, 1), {2, 1, 1}, {-1, 10},
       [](Graph& g, TensorId a, TensorId b) { return g.mul_broadcast("y", a, b); }, {-1, -2, -3, 40, 50, 60}},
      {"rms_norm", {2, 2}, {3, 4, -2, 2}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.rms_norm("y", a, 0.0F); },
       rms_norm(std::vector<float>{3, 4, -2, 2}, 2, 2, 0.0F)},
      // The vision operations: [1, 1, 3, 3] of 1..9 with the 2x2 weight 1, 2, 3, 4.
      {"conv2d", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 2, 2}, {1, 2, 3, 4},
       [](Graph& g, TensorId a, TensorId b) { return g.conv2d("y", a, b, Conv2d{}); }, {37, 47, 67, 77}},
      {"conv2d stride 2 padding 1", {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 2, 2}, {1, 2, 3, 4},
       [](Graph& g, TensorId a, TensorId b) { return g.conv2d("y", a, b, Conv2d{{2, 2}, {1, 1, 1, 1}, {1, 1}, 1}); },
       {4, 18, 36, 77}},
      {"conv2d groups", {1, 2, 1, 1}, {3, 5}, {2, 1, 1, 1}, {10, 100},
       [](Graph& g, TensorId a, TensorId b) { return g.conv2d("y", a, b, Conv2d{{1, 1}, {0, 0, 0, 0}, {1, 1}, 2}); },
       {30, 500}},
      {"max_pool2d", {1, 1, 2, 2}, {-5, -3, -4, -6}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.max_pool2d("y", a, MaxPool2d{{3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}}); },
       {-3, -3, -3, -3}},
      {"global_avg_pool", {1, 2, 2, 2}, {1, 2, 3, 4, 1e8F, 1, -1e8F, 1}, {}, {},
       [](Graph& g, TensorId a, TensorId) { return g.global_avg_pool("y", a); }, {2.5F, 0.25F}},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId a = graph.input("a", c.a_shape);
    // An empty b_shape marks a one-operand kind. `a` then stands in for b, so that build receives
    // a valid id and no unused tensor, which would need a value of its own, enters the graph.
    const TensorId b = c.b_shape.empty() ? a : graph.weight("b", c.b_shape);
    const Result<TensorId> y = c.build(graph, a, b);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    TensorValues values{{a, c.a}};
    // Without a second operand b is the same id as a, whose value is already in the map.
    if (!c.b_shape.empty()) values.emplace(b, c.b);
    const Result<std::vector<std::vector<float>>> result = evaluate(graph, values);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 1U);
    EXPECT_EQ(bits(result->front()), bits(c.expected));
  }
}

// A small network evaluated through the graph gives the same bits as the reference
// kernels called by hand in the same order.
TEST(Evaluate, MatchesTheReferenceKernelsOnANetwork) {
  Graph graph;
  const TensorId x = graph.input("x", {3, 4});
  const TensorId w1 = graph.weight("w1", {4, 5});
  const TensorId w2 = graph.weight("w2", {5, 2});
  // Each builder call returns a Result that is dereferenced at once, so the nesting fixes the op
  // order: the inner layer_norm is recorded before the matmul that reads it.
  const TensorId h = *graph.matmul("h", *graph.layer_norm("norm", x, 1e-5F), w1);
  const TensorId y = *graph.softmax("y", *graph.matmul("down", *graph.gelu("act", h), w2), 1);
  // The final result is marked before the intermediate h, although h is computed first, so index 0
  // below is y and index 1 is h. This pins the output order to the marking order and not to the
  // order of computation.
  graph.mark_output(y);
  // h is also the operand of the gelu. Being an output, its array has to survive that activation;
  // if the gelu wrote over it, the second comparison below would see activated numbers.
  graph.mark_output(h);

  std::vector<float> input(12);
  std::vector<float> first(20);
  std::vector<float> second(10);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i));
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = std::cos(static_cast<float>(i) * 0.7F);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = 0.25F * static_cast<float>(i) - 1.0F;

  const std::vector<float> norm = layer_norm(input, 3, 4, 1e-5F);
  const std::vector<float> hidden = matmul(norm, first, 3, 4, 5);
  // A copy, because `hidden` must keep the values from before the activation for the comparison
  // with the second output.
  std::vector<float> activated = hidden;
  for (float& value : activated) value = gelu(value);
  std::vector<float> expected = matmul(activated, second, 3, 5, 2);
  softmax_rows(expected, 3, 2);

  const Result<std::vector<std::vector<float>>> result =
      evaluate(graph, {{x, input}, {w1, first}, {w2, second}});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 2U);
  EXPECT_EQ(bits((*result)[0]), bits(expected));
  EXPECT_EQ(bits((*result)[1]), bits(hidden));
}

// A graph without any op: the output is simply the value supplied for x. It covers the path where
// nothing computes an output and the evaluator has to hand back what it was given.
TEST(Evaluate, InputMarkedAsOutputIsReturned) {
  Graph graph;
  const TensorId x = graph.input("x", {2});
  graph.mark_output(x);
  const Result<std::vector<std::vector<float>>> result = evaluate(graph, {{x, {1.5F, -2}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->front(), (std::vector<float>{1.5F, -2}));
}

// Every case starts from the same valid two-op graph and introduces one fault, either in the
// supplied values or in the records, then expects exactly one message. Tensor ids follow creation
// order: x 0, w 1, y 2, z 3; the gelu is op 0 and the add op 1.
TEST(Evaluate, Errors) {
  struct Case {
    const char* label;
    // Left null when the graph stays as built and only the values are at fault.
    std::function<void(Graph&)> edit;  // applied to x [2, 3] -> y = gelu(x) -> z = add(y, w)
    TensorValues values;               // by tensor position: x 0, w 1
    std::string message;
  };
  const std::vector<float> six(6, 1.0F);
  const std::vector<Case> cases = {
      {"missing input", nullptr, {{TensorId{1}, six}}, "missing value for tensor x"},
      {"missing weight", nullptr, {{TensorId{0}, six}}, "missing value for tensor w"},
      {"short", nullptr, {{TensorId{0}, six}, {TensorId{1}, std::vector<float>(5)}},
       "tensor w has 5 values, expected 6"},
      {"long", nullptr, {{TensorId{0}, std::vector<float>(7)}, {TensorId{1}, six}},
       "tensor x has 7 values, expected 6"},
      {"invalid graph", [](Graph& g) { g.outputs.clear(); }, {{TensorId{0}, six}, {TensorId{1}, six}},
       "graph has no outputs"},
      // The add is moved before the gelu whose result it reads.
      {"read before write",
       [](Graph& g) {
         // Swapping the two ops alone would leave ids and producers pointing at the wrong
         // positions and could trip a different check. The following lines repair both, so the
         // order is the only thing wrong.
         std::swap(g.ops[0], g.ops[1]);
         // The ids travelled with the ops, so they are swapped back: after this, ops[0] is the add
         // with id 0 and ops[1] the gelu with id 1.
         std::swap(g.ops[0].id, g.ops[1].id);
         // ops[0] now writes z and ops[1] writes y, so their producers become 0 and 1 to agree
         // with the new positions.
         g.tensors[g.ops[0].output.value].producer = OpId{0};
         g.tensors[g.ops[1].output.value].producer = OpId{1};
       },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "op z reads tensor y before it is written"},
      {"shape edited", [](Graph& g) { g.tensors[1].shape = {3, 2}; },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op z"},
      {"operand dropped", [](Graph& g) { g.ops[1].inputs.pop_back(); },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op z"},
      {"kind edited", [](Graph& g) { g.ops[1].kind = MatMul{}; },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op z"},
      {"reshape edited", [](Graph& g) { g.ops[0].kind = Reshape{{6}}; },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op y"},
      {"transpose edited", [](Graph& g) { g.ops[0].kind = Transpose{{0, 0}}; },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op y"},
      {"softmax axis edited", [](Graph& g) { g.ops[0].kind = Softmax{2}; },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op y"},
      // Broadcasting binary operations: a right operand that no longer broadcasts.
      {"broadcast edited",
       [](Graph& g) {
         // The kind has to change along with the shape so that the broadcasting rule is the one
         // applied. A right operand of [6] still holds six values, so the count check passes, but
         // 6 does not stretch over the last axis of [2, 3], which is 3.
         g.ops[1].kind = Sub{};
         g.tensors[1].shape = {6};
       },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "invalid op z"},
      // A tensor claims the gelu as producer, but the gelu writes another tensor.
      {"output never written",
       [](Graph& g) {
         // Ids equal positions in graph.tensors, so the current size, 4 here, is the id the new
         // tensor gets when it is pushed back next.
         const TensorId orphan{g.tensors.size()};
         // Op 0 is named as producer although its output is y, so the record claims to be computed
         // while no op writes it.
         g.tensors.push_back(Tensor{orphan, "orphan", DType::F32, {2}, TensorKind::Output, OpId{0}});
         // Replaces z as the only output, which makes the orphan the one tensor the evaluation
         // cannot deliver.
         g.outputs = {orphan};
       },
       {{TensorId{0}, six}, {TensorId{1}, six}}, "output tensor orphan is never written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const TensorId w = graph.weight("w", {2, 3});
    graph.mark_output(*graph.add("z", *graph.gelu("y", x), w));
    // Calling an empty std::function throws, so the null edits are skipped. The edit comes after
    // the graph is complete because it has to act on finished records.
    if (c.edit) c.edit(graph);
    const Result<std::vector<std::vector<float>>> result = evaluate(graph, c.values);
    // Stops the case here if the evaluation unexpectedly succeeds, since there would be no error
    // to read on the next line.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
  }
}

// Looks tensors up by name and yields the id-keyed map that evaluate takes. Its two failures are a
// name carried by two tensors and a name carried by none.
TEST(Evaluate, ValuesByName) {
  Graph graph;
  const TensorId x = graph.input("x", {2});
  // Two weights share a name on purpose. The builder accepts that, and the first lookup below,
  // which asks only for x, succeeds; the duplicate matters only once "w" itself is requested.
  graph.weight("w", {2});
  graph.weight("w", {2});
  graph.mark_output(*graph.gelu("y", x));
  const Result<TensorValues> values = values_by_name(graph, {{"x", {1, 2}}});
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->at(x), (std::vector<float>{1, 2}));
  EXPECT_EQ(values_by_name(graph, {{"w", {1, 2}}}).error(), CompileError::graph("ambiguous tensor name w"));
  EXPECT_EQ(values_by_name(graph, {{"v", {1, 2}}}).error(), CompileError::graph("unknown tensor v"));
}

// Only tensors without a producer take values: a value for a computed tensor is refused
// with the same message whether it is given by name or by id, and an id of no tensor is
// refused too.
TEST(Evaluate, ValueForAComputedTensorIsRefused) {
  Graph graph;
  const TensorId x = graph.input("x", {2});
  const TensorId y = *graph.gelu("act", x);
  // The builder names a result after its op. Renaming the tensor makes the two names differ, so
  // the expected message shows which place holds the tensor's name and which the op's.
  graph.tensors[y.value].name = "y";
  const TensorId z = *graph.add("z", y, x);
  graph.mark_output(z);
  const std::vector<float> two = {1, 2};
  const std::string computed = "tensor y is computed by op act and takes no value";
  EXPECT_EQ(values_by_name(graph, {{"y", two}}).error(), CompileError::graph(computed));
  struct Case {
    const char* label;
    TensorValues values;
    std::string message;
  };
  // The ids are x 0, y 1 and z 2. With surplus values for both y and z the error names y, the
  // smaller id, wherever the entries stand in the initializer. Id 17 lies past the three tensors,
  // so there is no name to print and the number appears instead.
  const std::vector<Case> cases = {
      {"computed by id", {{x, two}, {y, two}}, computed},
      {"computed output by id", {{x, two}, {z, two}}, "tensor z is computed by op z and takes no value"},
      {"both: the smaller id is named", {{x, two}, {z, two}, {y, two}}, computed},
      {"id of no tensor", {{x, two}, {TensorId{17}, two}}, "unknown tensor 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<std::vector<std::vector<float>>> result = evaluate(graph, c.values);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
  }
}

// A network with every operation kind, large enough that each kernel splits its work,
// run on 1, 2 and 3 threads, borrowing and taking over its values: every result equal,
// bit for bit, and equal to the reference kernels composed by hand.
TEST(Evaluate, EveryThreadCountGivesTheSameBits) {
  // The three sizes differ from one another, so swapping two dimensions in a kernel call or a loop
  // changes the shapes or the numbers and cannot go unnoticed. The input alone has 48 x 96 = 4608
  // elements.
  constexpr std::uint64_t kRows = 48;
  constexpr std::uint64_t kWidth = 96;
  constexpr std::uint64_t kHidden = 200;
  Graph graph;
  const TensorId x = graph.input("x", {kRows, kWidth});
  const TensorId w1 = graph.weight("w1", {kWidth, kHidden});
  const TensorId w2 = graph.weight("w2", {kHidden, kWidth});
  const TensorId norm = *graph.layer_norm("norm", x, 1e-5F);
  const TensorId hidden = *graph.gelu("act", *graph.matmul("up", norm, w1));
  const TensorId down = *graph.matmul("down", hidden, w2);
  const TensorId residual = *graph.add("residual", x, down);
  // Both operands are the same tensor, so each element is read twice before its square is stored.
  const TensorId scaled = *graph.mul("scaled", residual, residual);
  // From here the data is [96, 48], which turns the softmax over axis 0 into one along what were
  // the rows of `scaled`. The hand-made version below uses that to avoid a strided softmax.
  const TensorId turned = *graph.transpose("turned", scaled, {1, 0});
  const TensorId lanes = *graph.softmax("lanes", turned, 0);  // along the first axis
  // Flattening and shaping back to [kWidth, kRows] keeps the element order, so the hand-made
  // version has no step for these two reshapes. They are here to put views between two softmaxes.
  const TensorId flat = *graph.reshape("flat", lanes, {kRows * kWidth});
  graph.mark_output(*graph.softmax("y", *graph.reshape("back", flat, {kWidth, kRows}), 1));
  // `hidden` is read by the "down" product and is an output too, so its array must outlive that
  // reader.
  graph.mark_output(hidden);

  std::vector<float> input(kRows * kWidth);
  std::vector<float> first(kWidth * kHidden);
  std::vector<float> second(kHidden * kWidth);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37F);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = std::cos(static_cast<float>(i) * 0.11F) * 0.2F;
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::sin(static_cast<float>(i) * 0.05F) * 0.1F;

  // The same network from the reference kernels.
  std::vector<float> expected_hidden = matmul(layer_norm(input, kRows, kWidth, 1e-5F), first, kRows, kWidth, kHidden);
  for (float& value : expected_hidden) value = gelu(value);
  const std::vector<float> expected_down = matmul(expected_hidden, second, kRows, kHidden, kWidth);
  std::vector<float> square(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The sum is rounded to single precision before it is squared, as in the graph, where the add
    // finishes its array before the mul reads it.
    const float sum = input[i] + expected_down[i];
    square[i] = sum * sum;
  }
  // The transposed matrix is [kWidth, kRows]: the softmax along axis 0 runs down each of
  // its columns, which are the rows of `square`.
  std::vector<float> lanes_done = square;
  // Each row of `square` is one column of the transposed matrix, so normalising 48 rows of 96
  // equals the graph's softmax along axis 0 of [96, 48].
  softmax_rows(lanes_done, kRows, kWidth);
  std::vector<float> expected_y(input.size());
  for (std::uint64_t c = 0; c < kWidth; ++c) {
    // The transpose, applied after the softmax instead of before it. Row 1, column 2 sits at 1 *
    // 96 + 2 = 98 in lanes_done and goes to 2 * 48 + 1 = 97 in expected_y.
    for (std::uint64_t r = 0; r < kRows; ++r) expected_y[c * kRows + r] = lanes_done[r * kWidth + c];
  }
  // The graph's last softmax, now over 96 rows of 48 values each.
  softmax_rows(expected_y, kWidth, kRows);

  const TensorValues values = {{x, input}, {w1, first}, {w2, second}};
  for (const unsigned threads : {1U, 2U, 3U}) {
    for (const bool take : {false, true}) {
      SCOPED_TRACE("threads " + std::to_string(threads) + (take ? ", values taken over" : ""));
      // Made afresh in each round, because a run that takes its values over leaves the moved-from
      // map unusable for the next. Passing the const `values` picks the overload that borrows, and
      // moving `copy` the one that consumes.
      TensorValues copy = values;
      const EvaluateOptions options{.threads = threads};
      const Result<std::vector<std::vector<float>>> result =
          take ? evaluate(graph, std::move(copy), options) : evaluate(graph, values, options);
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->size(), 2U);
      EXPECT_EQ(bits((*result)[0]), bits(expected_y));
      EXPECT_EQ(bits((*result)[1]), bits(expected_hidden));
    }
  }
}

// Transposes large enough to be split over threads, slab by slab of the result's first
// axis: each element where the permutation puts it, on every thread count.
TEST(Evaluate, LargeTransposesOnThreads) {
  // Three different extents, so exchanging two axes cannot produce the right shape by accident.
  // The 82000 elements are numbered by position, all below 2^24 and so exact and distinct as
  // floats.
  const Shape shape = {40, 50, 41};
  std::vector<float> input(40 * 50 * 41);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
  // The first two permutations bring another source axis to the front, while {0, 2, 1} keeps the
  // first axis and swaps the inner two.
  for (const Shape& permutation : {Shape{2, 0, 1}, Shape{1, 2, 0}, Shape{0, 2, 1}}) {
    SCOPED_TRACE(::testing::PrintToString(permutation));
    Graph graph;
    const TensorId x = graph.input("x", shape);
    graph.mark_output(*graph.transpose("y", x, permutation));
    std::vector<float> expected(input.size());
    // Result axis k has the extent of source axis permutation[k]: {2, 0, 1} turns [40, 50, 41]
    // into [41, 40, 50].
    const Shape result_shape = {shape[permutation[0]], shape[permutation[1]], shape[permutation[2]]};
    std::size_t at = 0;
    for (std::uint64_t a = 0; a < result_shape[0]; ++a) {
      for (std::uint64_t b = 0; b < result_shape[1]; ++b) {
        for (std::uint64_t c = 0; c < result_shape[2]; ++c) {
          std::uint64_t index[3];
          // Result coordinate a walks source axis permutation[0], so it is stored in that slot,
          // and likewise for b and c. A permutation names each axis once, so all three entries get
          // set.
          index[permutation[0]] = a;
          index[permutation[1]] = b;
          index[permutation[2]] = c;
          // Row-major source offset. For {2, 0, 1} with a, b, c = 1, 2, 3 the source index is (2,
          // 3, 1), offset (2 * 50 + 3) * 41 + 1 = 4224, and it lands at result position (1 * 40 +
          // 2) * 50 + 3 = 2103. The loops visit the result in order, so `at` just counts up.
          expected[at++] = input[(index[0] * shape[1] + index[1]) * shape[2] + index[2]];
        }
      }
    }
    for (const unsigned threads : {1U, 2U, 3U}) {
      SCOPED_TRACE(threads);
      const Result<std::vector<std::vector<float>>> result = evaluate(graph, {{x, input}}, {.threads = threads});
      ASSERT_TRUE(result) << result.error();
      // Comparing by value is enough here: the input holds neither NaN nor -0.
      EXPECT_EQ(result->front(), expected);
    }
  }
}

// Each activation on an array large enough to be split over threads: every element the
// reference kernel's bits on 1, 2 and 3 threads, also when the result reuses the input's
// array (an activation of an intermediate).
TEST(Evaluate, ActivationsOnThreadsMatchTheReferenceKernels) {
  struct Case {
    const char* label;
    std::function<Result<TensorId>(Graph&, TensorId)> build;
    // The scalar form of the same function, applied element by element to make the expected array.
    // Any parameter, such as the slope 0.125 of leaky_relu, has to match the one in `build`.
    std::function<float(float)> kernel;
  };
  const std::vector<Case> cases = {
      {"relu", [](Graph& g, TensorId x) { return g.relu("y", x); }, [](float x) { return relu(x); }},
      {"sigmoid", [](Graph& g, TensorId x) { return g.sigmoid("y", x); }, [](float x) { return sigmoid(x); }},
      {"silu", [](Graph& g, TensorId x) { return g.silu("y", x); }, [](float x) { return silu(x); }},
      {"tanh", [](Graph& g, TensorId x) { return g.tanh("y", x); }, [](float x) { return vok_compiler::tanh(x); }},
      {"leaky_relu", [](Graph& g, TensorId x) { return g.leaky_relu("y", x, 0.125F); },
       [](float x) { return leaky_relu(x, 0.125F); }},
      {"gelu_erf", [](Graph& g, TensorId x) { return g.gelu_erf("y", x); }, [](float x) { return gelu_erf(x); }},
  };
  // 9003 elements, an odd count, so two threads cannot get equal halves of the elements.
  std::vector<float> input(3 * 3001);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37F) * 9.0F;
  // Four neighbouring elements are replaced by -0, both infinities and NaN. They sit in the middle
  // of ordinary values, so a kernel that handles a group of elements at once meets them mixed with
  // finite ones.
  input[5] = -0.0F;
  input[6] = std::numeric_limits<float>::infinity();
  input[7] = -std::numeric_limits<float>::infinity();
  input[8] = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : cases) {
    for (const bool intermediate : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (intermediate ? " of an intermediate" : ""));
      Graph graph;
      const TensorId x = graph.input("x", {3, 3001});
      // The reshape makes the activation's operand a tensor computed inside the graph instead of a
      // caller's input, which is what allows its array to be reused for the result. Going from [3,
      // 3001] to [3001, 3] keeps the element order, so the same expected array holds for both
      // variants.
      const TensorId operand = intermediate ? *graph.reshape("r", x, {3001, 3}) : x;
      const Result<TensorId> y = c.build(graph, operand);
      ASSERT_TRUE(y) << y.error();
      graph.mark_output(*y);
      std::vector<float> expected(input.size());
      for (std::size_t i = 0; i < input.size(); ++i) expected[i] = c.kernel(input[i]);
      for (const unsigned threads : {1U, 2U, 3U}) {
        SCOPED_TRACE(threads);
        const Result<std::vector<std::vector<float>>> result = evaluate(graph, {{x, input}}, {.threads = threads});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(bits(result->front()), bits(expected));
      }
    }
  }
}

// Broadcasting binary operations and rms_norm on arrays large enough to be split over
// threads: the fast loop (a right operand that repeats whole: equal shapes, a vector over
// the last axis, a scalar, a mask over the last two axes) and the general walk (dimensions
// of 1 inside the right operand) both give the reference kernels' bits on 1, 2 and 3
// threads, also when the result reuses the left operand's array.
TEST(Evaluate, BroadcastsAndRmsNormOnThreadsMatchTheReferenceKernels) {
  const Shape left_shape = {3, 5, 8, 30};
  std::vector<float> left(3 * 5 * 8 * 30);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = std::sin(static_cast<float>(i) * 0.37F) * 9.0F;
  // Positions 5, 6 and 8 all lie in the first run of 30 along the last axis, so the special values
  // share one lane and the remaining lanes hold ordinary numbers.
  left[5] = -0.0F;
  left[6] = std::numeric_limits<float>::infinity();
  left[8] = std::numeric_limits<float>::quiet_NaN();
  // Leading ones aside, the first six are the tail of the left shape or a single value, so their
  // array repeats whole: {8, 30} has 240 elements and fits 15 times into 3600. The last four have
  // a 1 after a larger dimension, so elements are held or rewound instead: {5, 1, 1} keeps each
  // value for 8 * 30 = 240 left elements before moving on.
  const std::vector<Shape> right_shapes = {{3, 5, 8, 30}, {30}, {1}, {8, 30}, {1, 1, 30}, {1, 5, 8, 30},
                                           {3, 1, 1, 30}, {5, 1, 1}, {3, 5, 8, 1}, {1, 5, 1, 30}};
  struct Kind {
    const char* label;
    // Selects the operation in the reference kernel; it has to name the same arithmetic as
    // `build`.
    BinaryOperation operation;
    std::function<Result<TensorId>(Graph&, TensorId, TensorId)> build;
  };
  const std::vector<Kind> kinds = {
      {"sub", BinaryOperation::sub, [](Graph& g, TensorId a, TensorId b) { return g.sub("y", a, b); }},
      {"div", BinaryOperation::div, [](Graph& g, TensorId a, TensorId b) { return g.div("y", a, b); }},
      {"add_broadcast", BinaryOperation::add,
       [](Graph& g, TensorId a, TensorId b) { return g.add_broadcast("y", a, b); }},
      {"mul_broadcast", BinaryOperation::mul,
       [](Graph& g, TensorId a, TensorId b) { return g.mul_broadcast("y", a, b); }},
  };
  for (const Kind& kind : kinds) {
    for (const Shape& right_shape : right_shapes) {
      // A bare Tensor, outside any graph, used only because elements() turns its shape into a
      // count.
      Tensor shaped;
      shaped.shape = right_shape;
      std::vector<float> right(shaped.elements());
      for (std::size_t i = 0; i < right.size(); ++i) right[i] = std::cos(static_cast<float>(i) * 0.21F) * 2.0F;
      // Replaces cos(0) * 2 = 2. left[0] is sin(0) * 9 = 0, so div computes 0 / 0 there, and with
      // the right shape {1} this makes every division one by zero.
      right[0] = 0.0F;  // division by zero in the first lane
      // Computed once per kind and shape, then compared with six evaluations: plain and on an
      // intermediate, each on three thread counts.
      const std::vector<float> expected = broadcast_binary(kind.operation, left, left_shape, right, right_shape);
      ASSERT_EQ(expected.size(), left.size());
      for (const bool intermediate : {false, true}) {
        std::ostringstream label;
        write_shape(label << kind.label << " ", right_shape) << (intermediate ? " onto an intermediate" : "");
        SCOPED_TRACE(label.str());
        Graph graph;
        const TensorId x = graph.input("x", left_shape);
        const TensorId r = graph.weight("r", right_shape);
        // A reshape to the same shape changes no number; it only makes the left operand a tensor
        // of the evaluation's own, so that its array may take the result.
        const TensorId operand = intermediate ? *graph.reshape("i", x, left_shape) : x;
        const Result<TensorId> y = kind.build(graph, operand, r);
        ASSERT_TRUE(y) << y.error();
        graph.mark_output(*y);
        for (const unsigned threads : {1U, 2U, 3U}) {
          SCOPED_TRACE(threads);
          const Result<std::vector<std::vector<float>>> result =
              evaluate(graph, {{x, left}, {r, right}}, {.threads = threads});
          ASSERT_TRUE(result) << result.error();
          EXPECT_EQ(bits(result->front()), bits(expected));
        }
      }
    }
  }
  // rms_norm over the last axis of the same array, rows spread over the threads.
  const std::vector<float> expected = rms_norm(left, 3 * 5 * 8, 30, 1e-6F);
  // The expected array covers 3 * 5 * 8 = 120 rows of 30. The infinity and the NaN both fall in
  // the first row, so they show up in that row's mean square and the other 119 rows must come out
  // finite.
  for (const bool intermediate : {false, true}) {
    SCOPED_TRACE(intermediate ? "rms_norm of an intermediate" : "rms_norm");
    Graph graph;
    const TensorId x = graph.input("x", left_shape);
    const TensorId operand = intermediate ? *graph.reshape("i", x, left_shape) : x;
    graph.mark_output(*graph.rms_norm("y", operand, 1e-6F));
    for (const unsigned threads : {1U, 2U, 3U}) {
      SCOPED_TRACE(threads);
      const Result<std::vector<std::vector<float>>> result = evaluate(graph, {{x, left}}, {.threads = threads});
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(bits(result->front()), bits(expected));
    }
  }
}

// A binary operation whose operands are one tensor reads each element before it writes it.
TEST(Evaluate, BroadcastOfATensorWithItself) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  // `doubled` is an intermediate, and the div below is its last reader with both of its operands.
  // Writing the quotient over the shared array is then correct only if each element's two reads
  // come before its write.
  const TensorId doubled = *graph.add("d", x, x);
  graph.mark_output(*graph.div("y", doubled, doubled));
  const Result<std::vector<std::vector<float>>> result =
      evaluate(graph, {{x, {1, 2, 3, -4, 0.5F, 0}}}, {.threads = 1});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(bits(result->front()), bits(broadcast_binary(BinaryOperation::div, std::vector<float>{2, 4, 6, -8, 1, 0},
                                                          Shape{2, 3}, std::vector<float>{2, 4, 6, -8, 1, 0},
                                                          Shape{2, 3})));
  // The last input is 0, so the div computes 0 / 0. This and the next check (2 / 2 = 1) state two
  // results outright, apart from the reference kernel used above.
  EXPECT_TRUE(std::isnan(result->front()[5]));
  EXPECT_EQ(result->front()[0], 1.0F);
}

// Tensor operations: each case builds its graph (inputs first, values by position) and
// expects the output's exact bits.
TEST(Evaluate, TensorOperations) {
  struct Case {
    const char* label;
    // Takes no operand ids: each builder creates its own inputs, because their number, shapes and
    // element types differ from case to case.
    std::function<Result<TensorId>(Graph&)> build;
    // values[i] belongs to the tensor with id i, so a builder has to create its inputs before its
    // op and in this order.
    std::vector<std::vector<float>> values;
    std::vector<float> expected;
  };
  // Slices take an axis, a start and an end that is left out: axis 1 from 1 to 3 of [1, 2, 3; 4,
  // 5, 6] keeps columns 1 and 2, giving 2, 3, 5, 6.
  const std::vector<Case> cases = {
      {"batch_matmul per-batch right",
       [](Graph& g) {
         // Creating `a` in a statement of its own fixes its id at 0. Two input calls inside one
         // argument list could run in either order and exchange the positions of the values. The
         // second batch works out as [3, 4] x [2, 1; 0, -1] = [6, -1].
         const TensorId a = g.input("a", {2, 1, 2});
         return g.batch_matmul("y", a, g.input("b", {2, 2, 2}));
       },
       {{1, 2, 3, 4}, {1, 0, 0, 1, 2, 1, 0, -1}}, {1, 2, 6, -1}},
      {"batch_matmul shared right",
       [](Graph& g) {
         // The right operand has no batch axis, so both batches use the same column: 1 * 5 + 2 * 6
         // = 17 and 3 * 5 + 4 * 6 = 39.
         const TensorId a = g.input("a", {2, 1, 2});
         return g.batch_matmul("y", a, g.weight("b", {2, 1}));
       },
       {{1, 2, 3, 4}, {5, 6}}, {17, 39}},
      {"batch_matmul two batch axes",
       [](Graph& g) {
         // The two leading axes count as 2 * 2 = 4 batches, each a 1x1 matrix times the row [1,
         // 2].
         const TensorId a = g.input("a", {2, 2, 1, 1});
         return g.batch_matmul("y", a, g.input("b", {2, 2, 1, 2}));
       },
       {{1, 2, 3, 4}, {1, 2, 1, 2, 1, 2, 1, 2}}, {1, 2, 2, 4, 3, 6, 4, 8}},
      {"slice last axis",
       [](Graph& g) { return g.slice("y", g.input("a", {2, 3}), 1, 1, 3); }, {{1, 2, 3, 4, 5, 6}}, {2, 3, 5, 6}},
      {"slice first axis",
       [](Graph& g) { return g.slice("y", g.input("a", {3, 2}), 0, 2, 3); }, {{1, 2, 3, 4, 5, 6}}, {5, 6}},
      {"concat middle axis",
       [](Graph& g) {
         // Joining along axis 1 interleaves the arrays: for each index of axis 0 come two values
         // of `a` and then four of b, which is why 3 and 4 follow 8 in the expected numbers.
         const TensorId a = g.input("a", {2, 1, 2});
         const std::vector<TensorId> parts{a, g.input("b", {2, 2, 2})};
         return g.concat("y", parts, 1);
       },
       {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10, 11, 12}}, {1, 2, 5, 6, 7, 8, 3, 4, 9, 10, 11, 12}},
      {"concat one tensor twice",
       [](Graph& g) {
         // The same id appears twice in the operand list, so one array is copied out two times.
         // The -0 shows that the copies keep the sign of zero.
         const TensorId a = g.input("a", {2});
         const std::vector<TensorId> parts{a, a};
         return g.concat("y", parts, 0);
       },
       {{-0.0F, 7}}, {-0.0F, 7, -0.0F, 7}},
      {"gather_rows",
       [](Graph& g) {
         // Ids travel as floats even though the tensor is declared I32. The table is created first
         // and gets id 0. Among the ids 2, 0, -0, 2 the -0 selects row 0, so the [2, 2] ids give
         // rows 20 21, 0 1, 0 1, 20 21.
         const TensorId t = g.weight("t", {3, 2});
         return g.gather_rows("y", t, g.input("ids", {2, 2}, DType::I32));
       },
       {{0, 1, 10, 11, 20, 21}, {2, 0, -0.0F, 2}}, {20, 21, 0, 1, 0, 1, 20, 21}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const Result<TensorId> y = c.build(graph);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    TensorValues values;
    // Pairs each array with the tensor of the same position, relying on the builders having
    // created their inputs first.
    for (std::size_t i = 0; i < c.values.size(); ++i) values.emplace(TensorId{i}, c.values[i]);
    const Result<std::vector<std::vector<float>>> result = evaluate(graph, values);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(bits(result->front()), bits(c.expected));
  }
}

// The checks of i32 values and gather ids, and edited records of the tensor operations, on
// t [3, 2] -> y = gather_rows(t, ids [2] i32) -> z = slice(y, 1, 0, 1).
TEST(Evaluate, TensorOperationErrors) {
  struct Case {
    const char* label;
    // Null for the cases where the ids themselves are at fault. An edit sees t as tensor 0, ids as
    // tensor 1, the gather as op 0 and the slice as op 1.
    std::function<void(Graph&)> edit;
    std::vector<float> ids;
    std::string message;
  };
  // A value that is no integer is reported with its tensor and position, while an integer outside
  // the table is reported by the op that reads it. 16777218 is whole but lies above 2^24 =
  // 16777216, beyond which floats no longer hold every integer, and is refused as well. Among the
  // edits, a table of shape [6] still has six values, so only the gather's own rule can object; a
  // slice with end 3 runs past y's two columns.
  const std::vector<Case> cases = {
      {"fraction", nullptr, {0, 1.5F}, "tensor ids value 1.5 at 1 is not an integer"},
      {"NaN", nullptr, {std::numeric_limits<float>::quiet_NaN(), 0}, "tensor ids value nan at 0 is not an integer"},
      {"infinity", nullptr, {0, -std::numeric_limits<float>::infinity()}, "tensor ids value -inf at 1 is not an integer"},
      {"past 2^24", nullptr, {16777218.0F, 0}, "tensor ids value 16777218 at 0 is not an integer"},
      {"id past the table", nullptr, {0, 3}, "op y: id 3 is out of range for 3 rows"},
      {"negative id", nullptr, {-1, 0}, "op y: id -1 is out of range for 3 rows"},
      {"ids edited to f32", [](Graph& g) { g.tensors[1].dtype = DType::F32; }, {0, 1}, "invalid op y"},
      {"table edited to rank 1", [](Graph& g) { g.tensors[0].shape = {6}; }, {0, 1}, "invalid op y"},
      {"slice edited past the end", [](Graph& g) { g.ops[1].kind = Slice{1, 1, 3}; }, {0, 1}, "invalid op z"},
      {"slice axis edited", [](Graph& g) { g.ops[1].kind = Slice{2, 0, 1}; }, {0, 1}, "invalid op z"},
      {"slice read as batch_matmul", [](Graph& g) { g.ops[1].kind = BatchMatMul{}; }, {0, 1}, "invalid op z"},
      {"slice read as concat", [](Graph& g) { g.ops[1].kind = Concat{0}; }, {0, 1}, "invalid op z"},
      {"ids fed to the slice", [](Graph& g) { g.ops[1].inputs = {TensorId{1}}; }, {0, 1}, "invalid op z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId t = graph.weight("t", {3, 2});
    const TensorId ids = graph.input("ids", {2}, DType::I32);
    graph.mark_output(*graph.slice("z", *graph.gather_rows("y", t, ids), 1, 0, 1));
    if (c.edit) c.edit(graph);
    const Result<std::vector<std::vector<float>>> result =
        evaluate(graph, {{t, {0, 1, 2, 3, 4, 5}}, {ids, c.ids}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CompileError::graph(c.message));
  }
}

// Every kind's shape rule is run again on the records: one op of each of the older kinds,
// which evaluates as built, is refused once its result gains a leading 1 (the same
// element count, so only the rule can tell) or it reads one operand more.
TEST(Evaluate, EveryKindChecksItsResultShapeAndOperandCount) {
  // Builds one long chain whose tensor stays [2, 3], plus two short side branches, so that the ops
  // can be edited one at a time against a single set of values.
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  const TensorId w = graph.weight("w", {3, 3});
  const TensorId v = graph.weight("v", {3});
  const TensorId t = graph.weight("t", {2, 2, 3});
  const TensorId ids = graph.input("ids", {2}, DType::I32);
  TensorId last = *graph.matmul("matmul", x, w);
  last = *graph.add("add", last, x);
  last = *graph.mul("mul", last, x);
  // The reshape to [3, 2] and the transpose together lead back to [2, 3], which the rest of the
  // chain needs.
  last = *graph.transpose("transpose", *graph.reshape("reshape", last, {3, 2}), {1, 0});
  last = *graph.softmax("softmax", *graph.layer_norm("layer_norm", last, 1e-5F), 1);
  last = *graph.sigmoid("sigmoid", *graph.relu("relu", *graph.gelu("gelu", last)));
  last = *graph.leaky_relu("leaky_relu", *graph.tanh("tanh", *graph.silu("silu", last)), 0.1F);
  // v has shape [3] and stretches over the two rows; its value of 2 keeps the divisor away from
  // zero.
  last = *graph.div("div", *graph.sub("sub", *graph.gelu_erf("gelu_erf", last), v), v);
  last = *graph.mul_broadcast("mul_broadcast", *graph.add_broadcast("add_broadcast", last, v), v);
  graph.mark_output(*graph.rms_norm("rms_norm", last, 1e-5F));
  // [2, 2, 3] times the shared [3, 3] stays [2, 2, 3], and the slice cuts the last axis to 2.
  // Joining the result with itself along axis 0 then gives [4, 2, 2].
  const TensorId sliced = *graph.slice("slice", *graph.batch_matmul("batch_matmul", t, w), 2, 0, 2);
  const std::array<TensorId, 2> parts{sliced, sliced};
  graph.mark_output(*graph.concat("concat", parts, 0));
  graph.mark_output(*graph.gather_rows("gather_rows", w, ids));
  const TensorValues values{{x, std::vector<float>(6, 0.5F)},
                            {w, std::vector<float>(9, 0.25F)},
                            {v, std::vector<float>(3, 2.0F)},
                            {t, std::vector<float>(12, 1.0F)},
                            {ids, {0, 2}}};
  // The unedited graph has to evaluate first; otherwise the refusals below could come from a fault
  // it had all along.
  ASSERT_TRUE(evaluate(graph, values));
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    const Op& op = graph.ops[i];
    SCOPED_TRACE(op.name);
    // A copy for each edit, so changes do not add up. `op` keeps referring to the untouched
    // original.
    Graph reshaped = graph;
    Shape& shape = reshaped.tensors[op.output.value].shape;
    // [2, 3] becomes [1, 2, 3], still six elements. The error has to name the op that writes the
    // tensor, although a later op may read the altered shape as well.
    shape.insert(shape.begin(), 1);
    const Result<std::vector<std::vector<float>>> wrong_shape = evaluate(reshaped, values);
    ASSERT_FALSE(wrong_shape);
    EXPECT_EQ(wrong_shape.error(), CompileError::graph("invalid op " + op.name));
    Graph widened = graph;
    // Repeating the first operand adds an id that exists and has been written by then, so the
    // operand count is what is wrong. For concat an extra part is not wrong in itself; there the
    // joined axis grows from 4 to 6 and no longer matches the recorded shape.
    widened.ops[i].inputs.push_back(op.inputs.front());
    const Result<std::vector<std::vector<float>>> extra_operand = evaluate(widened, values);
    ASSERT_FALSE(extra_operand);
    EXPECT_EQ(extra_operand.error(), CompileError::graph("invalid op " + op.name));
  }
}

// batch_matmul through the fast matmul: every batch the reference kernel's bits on 1, 2
// and 3 threads, for a per-batch and a shared right operand of sizes that leave partial
// tiles.
TEST(Evaluate, BatchMatmulOnThreadsMatchesTheReferenceKernel) {
  // 37, 29 and 41 are primes, so a tile larger than one and smaller than the matrix cannot divide
  // any of them evenly and every axis ends in a remainder.
  constexpr std::uint64_t kBatches = 3, kRows = 37, kInner = 29, kColumns = 41;
  std::vector<float> left(kBatches * kRows * kInner), right(kBatches * kInner * kColumns);
  for (std::size_t i = 0; i < left.size(); ++i) left[i] = std::sin(static_cast<float>(i) * 0.37F) * 5.0F;
  for (std::size_t i = 0; i < right.size(); ++i) right[i] = std::cos(static_cast<float>(i) * 0.11F);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared right" : "per-batch right");
    Graph graph;
    const TensorId a = graph.input("a", {kBatches, kRows, kInner});
    const TensorId b = shared ? graph.weight("b", {kInner, kColumns}) : graph.input("b", {kBatches, kInner, kColumns});
    const Result<TensorId> y = graph.batch_matmul("y", a, b);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    // In the shared case only the first kInner * kColumns = 1189 values are used, as one matrix
    // for all three batches. Otherwise this is the whole array.
    const std::vector<float> right_value(right.begin(),
                                         right.begin() + static_cast<std::ptrdiff_t>(shared ? kInner * kColumns : right.size()));
    // The last argument tells the kernel to read the same right matrix for each batch instead of
    // stepping to the next one.
    const std::vector<float> expected = batch_matmul(left, right_value, kBatches, kRows, kInner, kColumns, shared);
    ASSERT_EQ(expected.size(), kBatches * kRows * kColumns);
    for (const unsigned threads : {1U, 2U, 3U}) {
      SCOPED_TRACE(threads);
      const Result<std::vector<std::vector<float>>> result =
          evaluate(graph, {{a, left}, {b, right_value}}, {.threads = threads});
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(bits(result->front()), bits(expected));
    }
  }
}

// The vision operations on arrays large enough to be split over threads: conv2d gives
// the reference kernel's bits for each stride, padding, dilation and grouping, on 1, 2
// and 3 threads, with -0, infinities and a NaN among the inputs, both as a product of
// finite filters by patches and through the plane walk that filters with an infinity
// take; the pools give their reference kernels' bits.
TEST(Evaluate, VisionOperationsMatchTheReferenceKernels) {
  struct Case {
    const char* label;
    Shape input;
    Shape weight;  // empty for the pools
    std::function<Result<TensorId>(Graph&, TensorId, TensorId)> build;
    // Takes the input values and the weight values; the shapes and parameters are already bound
    // inside. The pools leave the second span unused.
    std::function<std::vector<float>(std::span<const float>, std::span<const float>)> kernel;
  };
  // Binds one set of shapes and parameters to both the graph builder and the reference kernel, so
  // the two cannot drift apart. The captures are by value because the returned Case outlives this
  // call's parameters.
  const auto conv_case = [](const char* label, Shape input, Shape weight, Conv2d params) {
    return Case{label, input, weight,
                [params](Graph& g, TensorId x, TensorId w) { return g.conv2d("y", x, w, params); },
                [input, weight, params](std::span<const float> x, std::span<const float> w) {
                  return conv2d(x, input, w, weight, params);
                }};
  };
  const auto pool_case = [](const char* label, Shape input, MaxPool2d params) {
    return Case{label, input, {},
                [params](Graph& g, TensorId x, TensorId) { return g.max_pool2d("y", x, params); },
                [input, params](std::span<const float> x, std::span<const float>) {
                  return max_pool2d(x, input, params);
                }};
  };
  // With groups, a filter sees only its own share of the channels: 6 channels in 2 groups leave 3
  // for each filter, and the depthwise case has 8 groups of one channel. Padding 3 around a 2x2
  // kernel makes the corner windows lie wholly in the padding; the 4x4 plane grows to 10x10 and
  // the result is 9x9.
  const std::vector<Case> cases = {
      conv_case("conv2d 3x3", {1, 3, 16, 16}, {8, 3, 3, 3}, Conv2d{}),
      conv_case("conv2d padding 1", {2, 3, 12, 12}, {6, 3, 3, 3}, Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1}),
      conv_case("conv2d stride 2 asymmetric padding", {1, 4, 13, 11}, {4, 4, 3, 2}, Conv2d{{2, 3}, {0, 2, 3, 1}, {1, 1}, 1}),
      conv_case("conv2d dilation", {1, 2, 14, 14}, {4, 2, 3, 3}, Conv2d{{1, 1}, {2, 2, 2, 2}, {2, 3}, 1}),
      conv_case("conv2d groups", {2, 6, 10, 10}, {4, 3, 3, 3}, Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 2}),
      conv_case("conv2d depthwise", {1, 8, 9, 9}, {8, 1, 5, 5}, Conv2d{{2, 2}, {2, 2, 2, 2}, {1, 1}, 8}),
      conv_case("conv2d padding past the kernel", {1, 1, 4, 4}, {2, 1, 2, 2}, Conv2d{{1, 1}, {3, 3, 3, 3}, {1, 1}, 1}),
      pool_case("max_pool2d 3x3 stride 2", {2, 4, 15, 15}, MaxPool2d{{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}}),
      pool_case("max_pool2d dilated", {1, 3, 12, 10}, MaxPool2d{{2, 3}, {1, 2}, {0, 1, 1, 0}, {2, 1}}),
      Case{"global_avg_pool", {2, 5, 7, 6}, {},
           [](Graph& g, TensorId x, TensorId) { return g.global_avg_pool("y", x); },
           [](std::span<const float> x, std::span<const float>) { return global_avg_pool(x, {2, 5, 7, 6}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId x = graph.input("x", c.input);
    // The pools have no weight. x fills the slot only to give `build` a valid id, and the pool
    // builders do not use it.
    const TensorId w = c.weight.empty() ? x : graph.weight("w", c.weight);
    const Result<TensorId> y = c.build(graph, x, w);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    std::vector<float> input(graph.tensors[x.value].elements());
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.37F) * 9.0F;
    // Stays empty for the pools, and the code below tests that to decide whether there is a weight
    // to alter or to supply.
    std::vector<float> weight(c.weight.empty() ? 0 : graph.tensors[w.value].elements());
    for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = std::cos(static_cast<float>(i) * 0.61F);
    // The three special positions stay distinct and in range down to the smallest input, 16
    // elements, where they are 3, 8 and 9.
    input[3] = -0.0F;
    input[input.size() / 2] = std::numeric_limits<float>::infinity();
    input[input.size() - 7] = std::numeric_limits<float>::quiet_NaN();
    // Finite filters must come first: the infinity written in the second round stays in `weight`.
    // For the pools both rounds are the same.
    for (const bool finite : {true, false}) {
      SCOPED_TRACE(finite ? "finite filters" : "a filter with an infinity");
      if (!weight.empty() && !finite) weight[1] = -std::numeric_limits<float>::infinity();
      // Recomputed in each round, because the filters may just have changed.
      const std::vector<float> expected = c.kernel(input, weight);
      ASSERT_EQ(expected.size(), graph.tensors[y->value].elements());
      TensorValues values{{x, input}};
      if (!weight.empty()) values.emplace(w, weight);
      for (const unsigned threads : {1U, 2U, 3U}) {
        SCOPED_TRACE(threads);
        const Result<std::vector<std::vector<float>>> result = evaluate(graph, values, {.threads = threads});
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(bits(result->front()), bits(expected));
      }
    }
  }
}

// A vision operation whose record no longer agrees with its operands is refused.
TEST(Evaluate, EditedVisionOperationIsRefused) {
  Graph graph;
  const TensorId x = graph.input("x", {1, 2, 5, 5});
  const TensorId w = graph.weight("w", {2, 2, 3, 3});
  graph.mark_output(*graph.conv2d("c", x, w, Conv2d{}));
  graph.mark_output(*graph.max_pool2d("p", x, MaxPool2d{{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}));
  graph.mark_output(*graph.global_avg_pool("a", x));
  // Sizes follow the shapes: 1 * 2 * 5 * 5 = 50 inputs and 2 * 2 * 3 * 3 = 36 weights.
  const TensorValues values{{x, std::vector<float>(50, 1.0F)}, {w, std::vector<float>(36, 1.0F)}};
  ASSERT_TRUE(evaluate(graph, values));
  // Each edit is paired with the name of the op that must be blamed. A 3x3 kernel on 5x5 gives 3x3
  // at stride 1 but 2x2 at stride 2, so the recorded result no longer fits. The last edit keeps
  // the two elements of the average pool's result and changes only the rank, which the element
  // count alone would not reveal.
  const std::vector<std::pair<std::string, std::function<void(Graph&)>>> edits = {
      {"c", [](Graph& g) { std::get<Conv2d>(g.ops[0].kind).stride = {2, 2}; }},
      {"c", [](Graph& g) { std::get<Conv2d>(g.ops[0].kind).groups = 0; }},
      {"c", [](Graph& g) { g.ops[0].inputs.pop_back(); }},
      {"p", [](Graph& g) { std::get<MaxPool2d>(g.ops[1].kind).padding = {1, 0, 0, 0}; }},
      {"p", [](Graph& g) { std::get<MaxPool2d>(g.ops[1].kind).kernel = {0, 2}; }},
      {"a", [](Graph& g) { g.tensors[g.ops[2].output.value].shape = {1, 2, 1}; }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    // Every edit works on its own copy of the valid graph, so an earlier one cannot cause a later
    // refusal.
    Graph edited = graph;
    edit(edited);
    const Result<std::vector<std::vector<float>>> result = evaluate(edited, values);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CompileError::graph("invalid op " + name));
  }
}

// where against a straightforward loop: each result element's multi-index, each
// operand's element found from it axis by axis (index 0 on a dimension of 1 or a missing
// axis). Values cycle through -inf, NaN with a payload, -0, +0, +inf and numbers, and
// conditions through +0, -0, NaN, a denormal and numbers, so a copy that is not bit-exact
// or a wrong reading of zero shows. Large cases are split over the threads.
TEST(Evaluate, WhereCopiesTheBroadcastElementBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  // Made from bit patterns so that payload and sign are known exactly. Two NaNs are unequal by
  // value, so only a comparison of bits can show whether one was copied unchanged.
  const float payload_nan = std::bit_cast<float>(0x7fc12345U);
  const float negative_nan = std::bit_cast<float>(0xffc00001U);
  const std::vector<float> specials = {-inf, payload_nan, -0.0F, 0.0F, inf, 1.5F, negative_nan, -3.25F, 7.0F};
  const std::vector<float> conditions = {0.0F, -0.0F, payload_nan, 1e-45F, 1.0F, -2.0F, 0.0F};
  const auto fill = [](const Shape& shape, const std::vector<float>& cycle, std::size_t shift) {
    std::vector<float> values(*element_count(shape));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = cycle[(i * 7 + shift) % cycle.size()];
    return values;
  };
  // The element of `values` (shaped `shape`) that result multi-index `index` reads.
  const auto element = [](const std::vector<float>& values, const Shape& shape, const Shape& index) {
    std::uint64_t at = 0;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      // Shapes line up at their last axes, so an operand of lower rank skips the leading result
      // axes. For shape [4, 1] and result index (1, 2, 0), axis 0 reads index 2 and axis 1, a
      // dimension of 1, reads 0, giving at = 2.
      const std::uint64_t i = shape[axis] == 1 ? 0 : index[index.size() - shape.size() + axis];
      at = at * shape[axis] + i;
    }
    return values[at];
  };
  struct Case {
    const char* label;
    Shape condition, on_true, on_false, result;
  };
  // The result shape is written out by hand and checked against the builder before anything is
  // evaluated. The large cases have 16 * 17 * 19 * 16 = 82688 result elements, and in the last one
  // no operand has the full shape, so none of the three can be walked in step with the result.
  const std::vector<Case> cases = {
      {"equal shapes", {2, 3}, {2, 3}, {2, 3}, {2, 3}},
      {"condition broadcast", {3, 1}, {2, 3, 4}, {2, 3, 4}, {2, 3, 4}},
      {"on_true broadcast", {2, 3, 4}, {4}, {2, 3, 4}, {2, 3, 4}},
      {"on_false broadcast", {2, 3, 4}, {2, 3, 4}, {2, 1, 4}, {2, 3, 4}},
      {"each stretches another axis", {2, 1, 3}, {4, 1}, {1, 4, 3}, {2, 4, 3}},
      {"large, condition and on_true broadcast", {16, 1, 19, 16}, {17, 1, 16}, {16, 17, 19, 16}, {16, 17, 19, 16}},
      {"large, on_false a scalar", {16, 17, 19, 16}, {16, 17, 19, 16}, {1}, {16, 17, 19, 16}},
      {"large, no operand of the result shape", {19, 1}, {16, 17, 1, 16}, {16, 1, 19, 1}, {16, 17, 19, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId condition = graph.input("c", c.condition);
    const TensorId on_true = graph.input("a", c.on_true);
    const TensorId on_false = graph.weight("b", c.on_false);
    const Result<TensorId> selected = graph.where("s", condition, on_true, on_false);
    ASSERT_TRUE(selected) << selected.error();
    ASSERT_EQ(graph.tensors[selected->value].shape, c.result);
    graph.mark_output(*selected);
    const TensorValues values{{condition, fill(c.condition, conditions, 0)},
                              {on_true, fill(c.on_true, specials, 1)},
                              {on_false, fill(c.on_false, specials, 4)}};

    std::vector<float> expected(*element_count(c.result));
    Shape index(c.result.size(), 0);
    for (std::uint64_t i = 0; i < expected.size(); ++i) {
      std::uint64_t rest = i;
      // Splits the flat position into a multi-index from the last axis backwards. In [2, 4, 3], i
      // = 17 gives 17 % 3 = 2 with 5 left, then 5 % 4 = 1 with 1 left, then 1: the index (1, 1,
      // 2).
      for (std::size_t axis = c.result.size(); axis > 0; --axis) {
        index[axis - 1] = rest % c.result[axis - 1];
        rest /= c.result[axis - 1];
      }
      const float pick = element(values.at(condition), c.condition, index);
      // The float comparison counts -0 as zero and NaN as nonzero, so only a zero of either sign
      // selects on_false.
      expected[i] = pick == 0.0F ? element(values.at(on_false), c.on_false, index)
                                 : element(values.at(on_true), c.on_true, index);
    }
    // Holds the reference kernel itself to the plain loop first. If this fails, the kernel differs
    // from the loop; if only the checks below fail, the difference lies in the evaluation.
    EXPECT_EQ(bits(where(values.at(condition), c.condition, values.at(on_true), c.on_true, values.at(on_false),
                         c.on_false)),
              bits(expected));
    for (const unsigned threads : {1U, 2U, 3U}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Result<std::vector<std::vector<float>>> result = evaluate(graph, values, {.threads = threads});
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(bits(result->front()), bits(expected));
    }
  }
}

// The reference kernel refuses what the builder refuses and short arrays.
TEST(Evaluate, WhereKernelRefusals) {
  // The kernel answers a refusal with an empty vector rather than an error, so a result that is
  // legitimately empty, as with the shape {0, 4}, looks the same to its caller.
  const std::vector<float> four(4, 1.0F);
  EXPECT_TRUE(where(four, {4}, four, {4}, four, {2, 2}).empty());  // [4] and [2, 2] do not broadcast
  EXPECT_TRUE(where(four, {4}, four, {5}, four, {4}).empty());     // on_true is short
  EXPECT_TRUE(where(four, {0, 4}, four, {4}, four, {4}).empty());  // an empty result
  // The accepted counterpart: [1, 4] has four values and broadcasts with [4], so a kernel that
  // refused everything would fail here.
  EXPECT_EQ(where(four, {4}, four, {1, 4}, four, {4}).size(), 4U);
}

// A where whose records were edited after building is refused, as the builder would.
TEST(Evaluate, EditedWhereIsRefused) {
  Graph graph;
  const TensorId c = graph.input("c", {3, 1});
  const TensorId a = graph.input("a", {4});
  // Not read by the graph as built; it is there for the last edit to point at. It still gets a
  // value, so that edit changes nothing but the operand list.
  const TensorId d = graph.input("d", {2});
  // The same tensor serves as both branches. The result is tensor 3, shaped [3, 4] from the
  // condition's three rows and the four columns of `a`.
  graph.mark_output(*graph.where("s", c, a, a));
  const TensorValues values{
      {c, std::vector<float>(3, 1.0F)}, {a, std::vector<float>(4, 2.0F)}, {d, std::vector<float>(2, 3.0F)}};
  ASSERT_TRUE(evaluate(graph, values));
  // The three edits hit the recorded result shape, the operand count and the broadcast rule. In
  // the last one a [2] takes the place of a [4], and 2 cannot stretch to the 4 columns of the
  // other branch.
  const std::vector<std::pair<const char*, std::function<void(Graph&)>>> edits = {
      {"result shape", [](Graph& g) { g.tensors[3].shape = {3, 1}; }},
      {"operand dropped", [](Graph& g) { g.ops[0].inputs.pop_back(); }},
      {"operands that do not broadcast", [&](Graph& g) { g.ops[0].inputs[2] = d; }},
  };
  for (const auto& [label, edit] : edits) {
    SCOPED_TRACE(label);
    Graph edited = graph;
    edit(edited);
    const Result<std::vector<std::vector<float>>> result = evaluate(edited, values);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid op s");
  }
}

// Evaluations on several threads at once, each with its own threads, on one shared graph
// and one shared set of values: every result equals one evaluation's alone.
TEST(Evaluate, ConcurrentEvaluationsShareNothing) {
  Graph graph;
  const TensorId x = graph.input("x", {40, 64});
  const TensorId w = graph.weight("w", {64, 80});
  graph.mark_output(*graph.gelu("y", *graph.matmul("h", *graph.layer_norm("n", x, 1e-5F), w)));
  std::vector<float> input(40 * 64);
  std::vector<float> weight(64 * 80);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i));
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = std::cos(static_cast<float>(i) * 0.3F);
  const TensorValues values = {{x, input}, {w, weight}};
  const Result<std::vector<std::vector<float>>> alone = evaluate(graph, values);
  ASSERT_TRUE(alone) << alone.error();
  // Sized before the threads start, so each caller assigns to a slot of its own and the vector
  // does not move while they run.
  std::vector<Result<std::vector<std::vector<float>>>> results(3);
  {
    // The jthreads join when this block ends, so every result is complete before the loop below
    // reads it.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // `i` is captured by value because the loop changes it while the thread may still be
      // starting. The callers use 1, 2 and 3 threads of their own, and since `values` is const
      // they all borrow it.
      callers.emplace_back([&, i] { results[i] = evaluate(graph, values, {.threads = static_cast<unsigned>(i + 1)}); });
    }
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(bits(result->front()), bits(alone->front()));
  }
}

// A long chain keeps only the values still to be read: 100 GELUs on 128 KiB each hold
// a few arrays at a time, not a hundred.
TEST(Evaluate, FreesEachValueAfterItsLastReader) {
  constexpr std::uint64_t kElements = 32 * 1024;
  constexpr std::int64_t kBytes = kElements * sizeof(float);
  Graph graph;
  TensorId value = graph.input("x", {32, 1024});
  // `value` ends up as the last result, so the input's id is no longer at hand and is written as
  // TensorId{0} further down.
  for (int i = 0; i < 100; ++i) value = *graph.gelu("g" + std::to_string(i), value);
  graph.mark_output(value);
  std::vector<float> input(kElements);
  // Values from -3 to 3 in steps of 1/16, where gelu changes noticeably from one element to the
  // next.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 16.0F - 3.0F;
  std::vector<float> expected = input;
  for (int i = 0; i < 100; ++i) {
    for (float& element : expected) element = gelu(element);
  }
  const TensorValues values = {{TensorId{0}, input}};
  Result<std::vector<std::vector<float>>> result;
  // The input, the expected array and the value map exist before the measured call, which contains
  // nothing but the evaluation.
  const std::int64_t peak = allocation::peak_bytes([&] { result = evaluate(graph, values); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(bits(result->front()), bits(expected));
  // One array is 131072 bytes, so the limit is 393216, while keeping all hundred results would
  // take 13107200.
  EXPECT_LT(peak, 3 * kBytes);
}

// A reshape's result is a view of its operand's array: a reshape of a tensor that is read
// again later (here by the add, through a chain of two reshapes) allocates nothing, so
// the evaluation holds one array of the size, not two.
TEST(Evaluate, AReshapeOfATensorReadLaterAllocatesNothing) {
  constexpr std::uint64_t kElements = 64 * 1024;
  constexpr std::int64_t kBytes = kElements * sizeof(float);
  Graph graph;
  const TensorId x = graph.input("x", {64, 1024});
  const TensorId g = *graph.gelu("g", x);
  // The second reshape restores [64, 1024], so the add sees equal shapes and the same element
  // order on both sides. Both operands then lie in g's array, which is read here for the last
  // time.
  const TensorId r = *graph.reshape("r", *graph.reshape("flat", g, {1024, 64}), {64, 1024});
  graph.mark_output(*graph.add("y", g, r));
  std::vector<float> input(kElements);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 89) / 8.0F - 5.0F;
  std::vector<float> expected(kElements);
  for (std::size_t i = 0; i < input.size(); ++i) expected[i] = gelu(input[i]) + gelu(input[i]);
  const TensorValues values = {{x, input}};
  Result<std::vector<std::vector<float>>> result;
  const std::int64_t peak = allocation::peak_bytes([&] { result = evaluate(graph, values); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(bits(result->front()), bits(expected));
  // With kBytes = 262144 the limit is 393216 bytes. A copied reshape would need two arrays, 524288
  // bytes. The returned sum counts as well, so it too has to end up in the array that g used.
  EXPECT_LT(peak, kBytes + kBytes / 2);
}

// The array a reshape views stays as it is until the reshape's last reader: the operand's
// own last reader (an element-wise operation that would otherwise overwrite it in place)
// leaves it alone, through chains of reshapes, for a reshape that is an output or read
// later, with the operand an input the evaluation consumes, and with both the operand and
// its reshape outputs (each then gets its own array).
TEST(Evaluate, AReshapeKeepsItsOperandUntilItsLastReader) {
  struct Case {
    const char* label;
    bool consumed;  // the input's array is handed to the evaluation
    // Builds the graph on input x ([4, 6]) and marks its outputs; gives the expected
    // value of each output from x's value.
    std::function<void(Graph&, TensorId)> build;
    std::function<std::vector<std::vector<float>>(const std::vector<float>&)> expected;
  };
  // Applies one scalar function to a copy, leaving its argument as it was, so calls can be nested
  // to follow a chain of ops. The captureless lambdas below convert to the function pointer it
  // takes.
  const auto map = [](const std::vector<float>& values, float (*function)(float)) {
    std::vector<float> result = values;
    for (float& value : result) value = function(value);
    return result;
  };
  const auto relu_of = [](float v) { return relu(v); };
  const auto gelu_of = [](float v) { return gelu(v); };
  const std::vector<Case> cases = {
      {"reshape output, operand then made relu", false,
       [](Graph& g, TensorId x) {
         // The relu is the last op to read h, but r is an output that shares h's array. If the
         // relu wrote in place, r would come back with its negative values turned to zero.
         const TensorId h = *g.gelu("h", x);
         const TensorId r = *g.reshape("r", h, {24});
         g.mark_output(*g.relu("y", h));
         g.mark_output(r);
       },
       [&](const std::vector<float>& x) {
         return std::vector{map(map(x, gelu_of), relu_of), map(x, gelu_of)};
       }},
      {"chain of reshapes read after the operand's last reader", false,
       [](Graph& g, TensorId x) {
         const TensorId h = *g.gelu("h", x);
         // Two views in a row: the gelu at the end reads r2, which leads back to h's array through
         // r1. The relu runs in between and must not touch it.
         const TensorId r = *g.reshape("r2", *g.reshape("r1", h, {24}), {6, 4});
         const TensorId y = *g.relu("y", h);
         g.mark_output(*g.gelu("z", r));
         g.mark_output(y);
       },
       [&](const std::vector<float>& x) {
         return std::vector{map(map(x, gelu_of), gelu_of), map(map(x, gelu_of), relu_of)};
       }},
      {"consumed input", true,
       [](Graph& g, TensorId x) {
         // Here the viewed array is the caller's own, handed over with the values. Taking it over
         // would let the relu reuse it, except that r still has to return the original numbers.
         const TensorId r = *g.reshape("r", x, {2, 12});
         g.mark_output(*g.relu("y", x));
         g.mark_output(r);
       },
       [&](const std::vector<float>& x) { return std::vector{map(x, relu_of), x}; }},
      {"operand and reshape both outputs, then the reshape overwritten", false,
       [](Graph& g, TensorId x) {
         // r and h are both outputs over one array, and q views it a third time for the relu. The
         // caller gets separate vectors, so the first two results must be equal and the relu must
         // leave both alone.
         const TensorId h = *g.gelu("h", x);
         const TensorId r = *g.reshape("r", h, {24});
         g.mark_output(r);
         g.mark_output(h);
         g.mark_output(*g.relu("y", *g.reshape("q", h, {3, 8})));
       },
       [&](const std::vector<float>& x) {
         return std::vector{map(x, gelu_of), map(x, gelu_of), map(map(x, gelu_of), relu_of)};
       }},
  };
  std::vector<float> input(24);
  // Runs from -9 to 8.25 with 0 at i = 12. The negative half matters: relu changes exactly those
  // values, so an array overwritten too early is visible.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 0.75F - 9.0F;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId x = graph.input("x", {4, 6});
    c.build(graph, x);
    const std::vector<std::vector<float>> expected = c.expected(input);
    for (const unsigned threads : {1U, 2U}) {
      SCOPED_TRACE(threads);
      // Rebuilt for each thread count, since the consuming case moves the map away.
      TensorValues values{{x, input}};
      // std::as_const selects the borrowing overload for a map that is otherwise not const.
      const Result<std::vector<std::vector<float>>> result =
          c.consumed ? evaluate(graph, std::move(values), {.threads = threads})
                     : evaluate(graph, std::as_const(values), {.threads = threads});
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bits((*result)[i]), bits(expected[i])) << "output " << i;
      }
    }
  }
}

// evaluate_views reads every value where the caller keeps it: a large weight read by a
// product is not copied, the numbers are evaluate's, and the values are checked alike.
TEST(Evaluate, ViewsAreReadWhereTheyAre) {
  constexpr std::uint64_t kInner = 256;
  constexpr std::uint64_t kColumns = 512;  // a 512 KiB weight
  Graph graph;
  const TensorId x = graph.input("x", {2, kInner});
  const TensorId w = graph.weight("w", {kInner, kColumns});
  graph.mark_output(*graph.matmul("y", x, w));
  std::vector<float> input(2 * kInner);
  std::vector<float> weight(kInner * kColumns);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 13) / 8.0F - 0.5F;
  for (std::size_t i = 0; i < weight.size(); ++i) weight[i] = static_cast<float>(i % 29) / 16.0F - 0.75F;
  const Result<std::vector<std::vector<float>>> expected = evaluate(graph, TensorValues{{x, input}, {w, weight}});
  ASSERT_TRUE(expected) << expected.error();
  // The views point into `input` and `weight`, so both vectors have to stay alive and keep their
  // storage until the last evaluation below.
  const TensorViews views = {{x, input}, {w, weight}};
  Result<std::vector<std::vector<float>>> result;
  const std::int64_t peak = allocation::peak_bytes([&] { result = evaluate_views(graph, views); });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(bits(result->front()), bits(expected->front()));
  // The limit is a quarter of the weight, 131072 bytes. The result itself needs only 2 * 512
  // floats, 4096 bytes, so a copy of the weight would far exceed the limit while ordinary working
  // memory fits.
  EXPECT_LT(peak, static_cast<std::int64_t>(weight.size() * sizeof(float)) / 4);
  // The checks of evaluate: a short view and a missing one.
  const std::span<const float> shorter(weight.data(), weight.size() - 1);
  // `shorter` ends one element early, so the message counts 131071 where 256 * 512 = 131072 are
  // expected. A view's length is checked just as a vector's would be.
  EXPECT_EQ(evaluate_views(graph, {{x, input}, {w, shorter}}).error(),
            CompileError::graph("tensor w has 131071 values, expected 131072"));
  EXPECT_EQ(evaluate_views(graph, {{x, input}}).error(), CompileError::graph("missing value for tensor w"));
}

// Running out of memory anywhere in an evaluation is reported as memory, naming the
// tensor being made, never as a size the evaluator refuses.
TEST(Evaluate, AMemoryFailureSaysMemory) {
  Graph graph;
  const TensorId x = graph.input("x", {8, 8});
  const TensorId w = graph.weight("w", {8, 8});
  graph.mark_output(*graph.softmax("y", *graph.matmul("h", *graph.layer_norm("n", x, 1e-5F), w), 1));
  const TensorValues values = {{x, std::vector<float>(64, 1.0F)}, {w, std::vector<float>(64, 0.5F)}};
  int failures = 0;
  // Moves the failing allocation one step later in each round, so every allocation the evaluation
  // makes is hit in turn, until a round completes without reaching the failing one.
  for (std::uint64_t after = 0; after < 200; ++after) {
    SCOPED_TRACE(after);
    Result<std::vector<std::vector<float>>> result;
    bool fired = false;
    {
      // Lives only inside this block, so allocation is back to normal before the checks, which
      // allocate strings themselves. For the same reason fired() is read before the block ends.
      const allocation::FailAfter fail(after);
      result = evaluate(graph, values);
      fired = fail.fired();
    }
    // The evaluation made no more allocations than were allowed, so it must have succeeded, and
    // later rounds would only repeat this one.
    if (!fired) {
      EXPECT_TRUE(result) << result.error();
      break;
    }
    ++failures;
    ASSERT_FALSE(result);
    // A memory failure has the same kind as the other evaluation errors, so the start of the
    // message is what sets it apart.
    EXPECT_EQ(result.error().kind, CompileError::Kind::Graph);
    EXPECT_TRUE(result.error().message.starts_with("not enough memory to evaluate")) << result.error().message;
  }
  // Guards against a loop that proves nothing: at least four rounds must really have failed before
  // the evaluation went through.
  EXPECT_GT(failures, 3);
}

}  // namespace
}  // namespace vok_compiler::tests
