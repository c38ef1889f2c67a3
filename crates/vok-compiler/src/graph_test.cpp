/*
 * Exercises the graph that the compiler takes as its input: the records it is made of, the builder
 * calls that append tensors and operations, the validation pass, and one compile of a small graph.
 * Several builder tests are tables whose rows each run on a freshly built graph through
 * check_builder_call. Rows refer to tensors by number, so the order in which a test adds its
 * tensors must agree with the ids it declares at its top. The validation tests mostly start from a
 * graph that passes, damage its fields directly and compare the reported error. One test uses the
 * allocation hook to interrupt builder calls with std::bad_alloc and compares the graph with its
 * former self.
 */
#include "vok_compiler/graph.hpp"

#include "vok_compiler/compile.hpp"

#include <gtest/gtest.h>

#include "allocation_hook.hpp"
#include "vok_testing/test_support.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vok_compiler::tests {
namespace {

// Serves both as a dimension that overflows a product as soon as another factor above 1 joins it,
// and as the value elements() reports when the product does not fit 64 bits.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(GraphRecords, IdsCompareHashAndRender) {
  EXPECT_EQ(TensorId{3}, TensorId{3});
  EXPECT_NE(TensorId{3}, TensorId{4});
  // The hash of an id is pinned to the hash of its bare number, so wrapping the number in a type
  // changes nothing for hashed containers.
  EXPECT_EQ(std::hash<TensorId>{}(TensorId{42}), std::hash<std::uint64_t>{}(42));
  EXPECT_EQ(rendered(TensorId{7}), "TensorId(7)");
  EXPECT_EQ(rendered(OpId{3}), "OpId(3)");
  EXPECT_EQ(size(DType::F32), 4U);
}

TEST(GraphRecords, ErrorRenderingEscapes) {
  struct Case {
    CompileError error;
    std::string expected;
  };
  // Quotes and backslashes gain a backslash, newline and tab become two-character escapes, and the
  // control byte 1 becomes \x01. In the last row the two bytes c3 a9 form a valid character and
  // stay as they are, while a lone c3 followed by a space is escaped; ed a0 80 encodes a
  // surrogate, which UTF-8 forbids, so all three bytes are escaped.
  const std::vector<Case> cases = {
      {CompileError::graph("graph has no outputs"), R"(Graph("graph has no outputs"))"},
      {CompileError::graph("say \"hi\""), R"(Graph("say \"hi\""))"},
      {CompileError::graph("back\\slash"), R"(Graph("back\\slash"))"},
      {CompileError::memory("address overflow"), R"(Memory("address overflow"))"},
      {CompileError::graph("line\nbreak\ttab\x01"), R"(Graph("line\nbreak\ttab\x01"))"},
      // Invalid UTF-8, a C1 control (CSI) and DEL are escaped byte by byte; valid UTF-8 passes.
      {CompileError::graph("\xff \xc3 \xc3\xa9 \xe2\x82\xac \xc2\x9b[2J \x7f \xed\xa0\x80"),
       "Graph(\"\\xff \\xc3 \xc3\xa9 \xe2\x82\xac \\xc2\\x9b[2J \\x7f \\xed\\xa0\\x80\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(rendered(c.error), c.expected);
  }
  // The kind of error takes part in equality: the same text raised as a graph error and as a
  // memory error must compare unequal.
  EXPECT_NE(CompileError::graph("x"), CompileError::memory("x"));
}

TEST(GraphRecords, ElementsIsTheShapeProductAndNeverWraps) {
  struct Case {
    Shape shape;
    std::uint64_t elements;
    // Whether checked_bytes() yields a value, that is, whether four bytes per element still fit 64
    // bits. It is kept apart from the element count because the count can fit when the bytes do
    // not.
    bool bytes_fit;
  };
  // An empty shape is an empty product and gives 1. 2^32 times 2^32 is 2^64, which does not fit,
  // so the count stops at kMax and the bytes are refused. kMax / 4 is 2^62 - 1, whose four-fold is
  // 2^64 - 4 and fits; one element more gives exactly 2^64 bytes and does not.
  const std::vector<Case> cases = {
      {{32, 64}, 2048, true},
      {{}, 1, true},
      {{4, 0}, 0, true},
      {{kMax, 0}, 0, true},      // a zero dimension wins over an overflowing product
      {{0, kMax, kMax}, 0, true},
      {{std::uint64_t{1} << 32, std::uint64_t{1} << 32}, kMax, false},
      {{kMax / 4}, kMax / 4, true},          // bytes just fit
      {{kMax / 4 + 1}, kMax / 4 + 1, false}, // elements fit, bytes do not
  };
  for (const Case& c : cases) {
    // The record is filled in by hand rather than through a graph, so the two size methods are
    // tested on the shape alone.
    Tensor tensor{TensorId{0}, "t", DType::F32, c.shape, TensorKind::Input, std::nullopt};
    SCOPED_TRACE(testing::PrintToString(c.shape));
    EXPECT_EQ(tensor.elements(), c.elements);
    EXPECT_EQ(tensor.checked_bytes().has_value(), c.bytes_fit);
  }
}

TEST(GraphBuilder, BuildsMatmulWithIdsShapesAndProducer) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  const TensorId w = graph.weight("w", {3, 4});
  // Inner dimensions 3 and 3 agree, so [2, 3] times [3, 4] leaves the outer pair [2, 4].
  const Result<TensorId> y = graph.matmul("y", x, w);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(x, TensorId{0});
  EXPECT_EQ(w, TensorId{1});
  // Inputs, weights and results draw their ids from one sequence, and an id is also the position
  // in graph.tensors. That is why the result of the third call can be read at index 2 below.
  EXPECT_EQ(*y, TensorId{2});
  const Tensor& result = graph.tensors[2];
  EXPECT_EQ(result.name, "y");
  EXPECT_EQ(result.shape, (Shape{2, 4}));
  EXPECT_EQ(result.kind, TensorKind::Intermediate);
  // Operations are numbered separately from tensors: the first operation is 0 although its result
  // is tensor 2. The link runs both ways, from the tensor to its producer here and from the
  // operation to its output further down.
  EXPECT_EQ(result.producer, OpId{0});
  ASSERT_EQ(graph.ops.size(), 1U);
  const Op& op = graph.ops[0];
  EXPECT_EQ(op.id, OpId{0});
  EXPECT_EQ(op.name, "y");
  EXPECT_TRUE(std::holds_alternative<MatMul>(op.kind));
  EXPECT_EQ(op.inputs, (std::vector<TensorId>{x, w}));
  EXPECT_EQ(op.output, TensorId{2});
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Input);
  EXPECT_EQ(graph.tensors[1].kind, TensorKind::Weight);
  // Inputs and weights have no producer; only a tensor made by an operation carries one.
  EXPECT_FALSE(graph.tensors[1].producer.has_value());
}

// One builder call on a graph holding a:[2,3], b:[2,3], c:[3,2], d:[6], e:[4,3],
// f:[2,3,4], g:[32,32]. Each expects either a result shape or an exact message.
struct BuilderCase {
  const char* label;
  // Takes the graph as a parameter because each row runs on a graph that does not exist yet when
  // the table is built. The ids a row uses are captured by reference from the enclosing test, so a
  // row must not outlive that test's body.
  std::function<Result<TensorId>(Graph&)> call;
  Shape shape;          // expected result shape when `error` is empty
  // The complete message, starting with the name passed to the call and a colon. An empty string
  // marks a row that must succeed, so a failure with an empty message cannot be expressed here.
  std::string error;
};

// Runs one builder call on `graph`: either a new tensor of `shape`, the next id, made by
// one new operation, or exactly the message `error` with the graph left as it was.
void check_builder_call(Graph& graph, const std::function<Result<TensorId>(Graph&)>& call, const Shape& shape,
                        const std::string& error) {
  // A full copy, taken before the call, lets the failure branch compare every tensor, operation
  // and output at once instead of only the counts.
  const Graph before = graph;
  // Has to be read before the call, since a successful call appends a tensor and the size would
  // then be one past the new id.
  const TensorId next{graph.tensors.size()};
  const Result<TensorId> result = call(graph);
  if (error.empty()) {
    // A failing ASSERT here returns from this helper only, not from the test that called it.
    // Callers that go on to index the graph's vectors therefore need a size check of their own.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, next);
    // Guards the index on the next line: if no tensor had been appended, reading position
    // next.value would run past the end.
    ASSERT_EQ(graph.tensors.size(), next.value + 1);
    EXPECT_EQ(graph.tensors[next.value].shape, shape);
    EXPECT_EQ(graph.ops.size(), before.ops.size() + 1);
  } else {
    ASSERT_FALSE(result.has_value());
    // Compares the error's kind as well as its text, so the right message raised as a memory error
    // would still fail.
    EXPECT_EQ(result.error(), CompileError::graph(error));
    EXPECT_EQ(graph, before);  // a failed call changes nothing
  }
}

TEST(GraphBuilder, ShapeRulesAndMessages) {
  // These numbers mirror the order of the input calls in the loop below; inserting or moving one
  // of those calls shifts every later id. With seven tensors in the graph, 99 names none of them.
  const auto a = TensorId{0}, b = TensorId{1}, c = TensorId{2}, d = TensorId{3}, e = TensorId{4},
             f = TensorId{5}, g = TensorId{6}, missing = TensorId{99};
  // Transposing puts input axis perm[i] at result axis i: [2, 3, 4] with {2, 0, 1} becomes [4, 2,
  // 3]. Adding [6] to [2, 3] is refused although both hold six elements, since shapes and not
  // counts must match. Unknown ids are reported before shape or alpha problems. The last row shows
  // that the name enters the message unescaped; escaping happens when the error is rendered.
  const std::vector<BuilderCase> cases = {
      {"add equal", [&](Graph& gr) { return gr.add("s", a, b); }, {2, 3}, ""},
      {"add transposed", [&](Graph& gr) { return gr.add("s", a, c); }, {}, "s: binary shapes differ"},
      {"add rank differs", [&](Graph& gr) { return gr.add("s", d, a); }, {}, "s: binary shapes differ"},
      {"add unknown", [&](Graph& gr) { return gr.add("s", a, missing); }, {}, "s: unknown input"},
      {"matmul ok", [&](Graph& gr) { return gr.matmul("m", a, c); }, {2, 2}, ""},
      {"matmul inner", [&](Graph& gr) { return gr.matmul("m", a, e); }, {}, "m: incompatible matmul [2, 3] x [4, 3]"},
      {"matmul rank 3", [&](Graph& gr) { return gr.matmul("m", f, c); }, {}, "m: incompatible matmul [2, 3, 4] x [3, 2]"},
      {"matmul rank 1", [&](Graph& gr) { return gr.matmul("m", a, d); }, {}, "m: incompatible matmul [2, 3] x [6]"},
      {"matmul unknown before shape", [&](Graph& gr) { return gr.matmul("m", missing, e); }, {}, "m: unknown input"},
      {"transpose 3d", [&](Graph& gr) { return gr.transpose("t", f, {2, 0, 1}); }, {4, 2, 3}, ""},
      {"transpose 2d", [&](Graph& gr) { return gr.transpose("t", a, {1, 0}); }, {3, 2}, ""},
      {"transpose repeated", [&](Graph& gr) { return gr.transpose("t", f, {0, 0, 1}); }, {}, "t: invalid transpose permutation"},
      {"transpose short", [&](Graph& gr) { return gr.transpose("t", f, {0, 1}); }, {}, "t: invalid transpose permutation"},
      {"transpose range", [&](Graph& gr) { return gr.transpose("t", f, {0, 1, 3}); }, {}, "t: invalid transpose permutation"},
      {"transpose unknown", [&](Graph& gr) { return gr.transpose("t", missing, {0}); }, {}, "t: unknown input"},
      {"softmax ok", [&](Graph& gr) { return gr.softmax("p", g, 1); }, {32, 32}, ""},
      {"softmax axis", [&](Graph& gr) { return gr.softmax("p", g, 2); }, {}, "p: softmax axis out of range"},
      {"softmax unknown", [&](Graph& gr) { return gr.softmax("p", missing, 0); }, {}, "p: unknown input"},
      {"layer_norm", [&](Graph& gr) { return gr.layer_norm("n", f, 1e-5F); }, {2, 3, 4}, ""},
      {"layer_norm unknown", [&](Graph& gr) { return gr.layer_norm("n", missing, 1e-5F); }, {}, "n: unknown input"},
      {"gelu", [&](Graph& gr) { return gr.gelu("q", d); }, {6}, ""},
      {"gelu unknown", [&](Graph& gr) { return gr.gelu("q", missing); }, {}, "q: unknown input"},
      {"relu", [&](Graph& gr) { return gr.relu("q", f); }, {2, 3, 4}, ""},
      {"relu unknown", [&](Graph& gr) { return gr.relu("q", missing); }, {}, "q: unknown input"},
      {"sigmoid", [&](Graph& gr) { return gr.sigmoid("q", a); }, {2, 3}, ""},
      {"sigmoid unknown", [&](Graph& gr) { return gr.sigmoid("q", missing); }, {}, "q: unknown input"},
      {"silu", [&](Graph& gr) { return gr.silu("q", d); }, {6}, ""},
      {"silu unknown", [&](Graph& gr) { return gr.silu("q", missing); }, {}, "q: unknown input"},
      {"tanh", [&](Graph& gr) { return gr.tanh("q", g); }, {32, 32}, ""},
      {"tanh unknown", [&](Graph& gr) { return gr.tanh("q", missing); }, {}, "q: unknown input"},
      {"gelu_erf", [&](Graph& gr) { return gr.gelu_erf("q", e); }, {4, 3}, ""},
      {"gelu_erf unknown", [&](Graph& gr) { return gr.gelu_erf("q", missing); }, {}, "q: unknown input"},
      {"leaky_relu", [&](Graph& gr) { return gr.leaky_relu("q", c, 0.01F); }, {3, 2}, ""},
      {"leaky_relu negative alpha", [&](Graph& gr) { return gr.leaky_relu("q", c, -2.0F); }, {3, 2}, ""},
      {"leaky_relu infinite alpha",
       [&](Graph& gr) { return gr.leaky_relu("q", c, std::numeric_limits<float>::infinity()); }, {},
       "q: leaky_relu alpha is not finite"},
      {"leaky_relu NaN alpha",
       [&](Graph& gr) { return gr.leaky_relu("q", c, std::numeric_limits<float>::quiet_NaN()); }, {},
       "q: leaky_relu alpha is not finite"},
      {"leaky_relu unknown before alpha",
       [&](Graph& gr) { return gr.leaky_relu("q", missing, std::numeric_limits<float>::quiet_NaN()); }, {},
       "q: unknown input"},
      {"name verbatim", [&](Graph& gr) { return gr.add("Odd \"name\"", a, c); }, {}, "Odd \"name\": binary shapes differ"},
  };
  for (const BuilderCase& test : cases) {
    SCOPED_TRACE(test.label);
    // A new graph for each row keeps the ids fixed and stops the tensor added by one successful
    // row from being seen by the next.
    Graph graph;
    graph.input("a", {2, 3});
    graph.input("b", {2, 3});
    graph.input("c", {3, 2});
    graph.input("d", {6});
    graph.input("e", {4, 3});
    graph.input("f", {2, 3, 4});
    graph.input("g", {32, 32});
    // Stops the whole test if the setup and the ids above no longer agree in number, as each later
    // row would then be checked against the wrong tensors.
    ASSERT_EQ(graph.tensors.size(), 7U);
    check_builder_call(graph, test.call, test.shape, test.error);
  }
}

// Broadcasting binary operations and rms_norm: each call on a graph holding x:[2,3,4],
// v:[4], one:[1], m:[3,4], col:[3,1], q:[2,1,4], w:[3], big:[1,2,3,4], z:[2,3,4],
// u:[4,1] (ids 0 to 9), with the kind it must record.
TEST(GraphBuilder, BroadcastRulesAndMessages) {
  // Ids in the order of the list in the loop below, which must be kept in step with them. Here too
  // 99 lies past the last tensor.
  const auto x = TensorId{0}, v = TensorId{1}, one = TensorId{2}, m = TensorId{3}, col = TensorId{4},
             q = TensorId{5}, w = TensorId{6}, big = TensorId{7}, z = TensorId{8}, u = TensorId{9},
             missing = TensorId{99};
  struct Case {
    const char* label;
    std::function<Result<TensorId>(Graph&)> call;
    // Compared only when the row succeeds; in rows that expect an error it merely completes the
    // record.
    OpKind kind;
    Shape shape;
    std::string error;
  };
  // Broadcasting goes one way: the right shape is lined up with the last axes of the left one, and
  // the result has the left shape. [2, 1, 4] fits [2, 3, 4] because its middle 1 repeats three
  // times; [3] does not, because it meets the last axis, 4. A 1 on the left never stretches, so
  // [3, 4] onto [3, 1] is refused. The message names the right shape first, then the left.
  const std::vector<Case> cases = {
      {"sub equal shapes", [&](Graph& g) { return g.sub("s", x, z); }, Sub{}, {2, 3, 4}, ""},
      {"div vector over the last axis", [&](Graph& g) { return g.div("s", x, v); }, Div{}, {2, 3, 4}, ""},
      {"add_broadcast scalar", [&](Graph& g) { return g.add_broadcast("s", x, one); }, BroadcastAdd{}, {2, 3, 4}, ""},
      {"mul_broadcast matrix", [&](Graph& g) { return g.mul_broadcast("s", x, m); }, BroadcastMul{}, {2, 3, 4}, ""},
      {"sub column of 1s", [&](Graph& g) { return g.sub("s", x, col); }, Sub{}, {2, 3, 4}, ""},
      {"div middle 1", [&](Graph& g) { return g.div("s", x, q); }, Div{}, {2, 3, 4}, ""},
      {"add_broadcast onto a vector", [&](Graph& g) { return g.add_broadcast("s", v, one); }, BroadcastAdd{}, {4}, ""},
      {"mul_broadcast wrong last axis", [&](Graph& g) { return g.mul_broadcast("s", x, w); }, BroadcastMul{}, {},
       "s: cannot broadcast [3] to [2, 3, 4]"},
      {"sub higher rank", [&](Graph& g) { return g.sub("s", x, big); }, Sub{}, {},
       "s: cannot broadcast [1, 2, 3, 4] to [2, 3, 4]"},
      {"div one way only", [&](Graph& g) { return g.div("s", v, x); }, Div{}, {},
       "s: cannot broadcast [2, 3, 4] to [4]"},
      {"add_broadcast left of 1 does not stretch", [&](Graph& g) { return g.add_broadcast("s", col, m); },
       BroadcastAdd{}, {}, "s: cannot broadcast [3, 4] to [3, 1]"},
      {"mul_broadcast dimension neither equal nor 1", [&](Graph& g) { return g.mul_broadcast("s", m, u); },
       BroadcastMul{}, {}, "s: cannot broadcast [4, 1] to [3, 4]"},
      {"sub unknown left", [&](Graph& g) { return g.sub("s", missing, v); }, Sub{}, {}, "s: unknown input"},
      {"div unknown right before the shapes", [&](Graph& g) { return g.div("s", v, missing); }, Div{}, {},
       "s: unknown input"},
      {"rms_norm", [&](Graph& g) { return g.rms_norm("n", x, 1e-6F); }, RmsNorm{1e-6F}, {2, 3, 4}, ""},
      {"rms_norm keeps a negative epsilon", [&](Graph& g) { return g.rms_norm("n", m, -0.5F); }, RmsNorm{-0.5F},
       {3, 4}, ""},
      {"rms_norm unknown", [&](Graph& g) { return g.rms_norm("n", missing, 1e-6F); }, RmsNorm{}, {},
       "n: unknown input"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    Graph graph;
    for (const auto& [name, shape] : std::vector<std::pair<const char*, Shape>>{
             {"x", {2, 3, 4}}, {"v", {4}}, {"one", {1}}, {"m", {3, 4}}, {"col", {3, 1}}, {"q", {2, 1, 4}},
             {"w", {3}}, {"big", {1, 2, 3, 4}}, {"z", {2, 3, 4}}, {"u", {4, 1}}}) {
      graph.input(name, shape);
    }
    // Ten tensors, ids 0 to 9, are needed for the constants above to point where they should.
    ASSERT_EQ(graph.tensors.size(), 10U);
    check_builder_call(graph, test.call, test.shape, test.error);
    if (test.error.empty()) {
      // check_builder_call may have returned early after a failed assertion, so the presence of
      // the operation is confirmed again before index 0 is read.
      ASSERT_EQ(graph.ops.size(), 1U);
      // The comparison covers the payload too: the rms_norm rows pass only if the epsilon,
      // including the negative one, is stored exactly as given.
      EXPECT_EQ(graph.ops[0].kind, test.kind);
      // Only the alternative held by the variant is compared, not its epsilon, so each rms_norm
      // row is recognised whatever value it carries. rms_norm has one input, the other operations
      // in this table two.
      EXPECT_EQ(graph.ops[0].inputs.size(), test.kind.index() == OpKind(RmsNorm{}).index() ? 1U : 2U);
    }
  }
}

// where: each call on a graph holding x:[2,3,4], v:[4], one:[1], col:[3,1], q:[2,1,4],
// w:[3], big:[5,1,1,1], z:[0,1], ids:[4] (I32) (ids 0 to 8). The result is the numpy
// broadcast of all three shapes; the operands are kept in order.
TEST(GraphBuilder, WhereRulesAndMessages) {
  // The first eight ids follow the list in the loop; ids is added after it, by a separate call,
  // and therefore comes last as 8.
  const auto x = TensorId{0}, v = TensorId{1}, one = TensorId{2}, col = TensorId{3}, q = TensorId{4},
             w = TensorId{5}, big = TensorId{6}, z = TensorId{7}, ids = TensorId{8}, missing = TensorId{99};
  struct Case {
    const char* label;
    // In the order condition, on_true, on_false, which is the order of the arguments to the call.
    std::array<TensorId, 3> operands;
    Shape shape;
    std::string error;
  };
  // Unlike the binary operations above, any operand may stretch. For [3, 1], [2, 1, 4] and [4],
  // the axes from the right give 4, 3 and 2, hence [2, 3, 4]. A 0 meeting a 1 gives 0, while a 0
  // meeting a 3 is refused. The last rows fix the order of checks: unknown ids first, then shapes,
  // then element types, so [4] of I32 with [3] and [4] reports the shapes.
  const std::vector<Case> cases = {
      {"equal shapes", {x, x, x}, {2, 3, 4}, ""},
      {"condition broadcast", {one, x, x}, {2, 3, 4}, ""},
      {"on_true broadcast", {x, v, x}, {2, 3, 4}, ""},
      {"on_false broadcast", {x, x, col}, {2, 3, 4}, ""},
      {"every operand stretches", {col, q, v}, {2, 3, 4}, ""},
      {"no operand has the result shape", {col, v, one}, {3, 4}, ""},
      {"higher rank than every other", {big, col, v}, {5, 1, 3, 4}, ""},
      {"a zero dimension meets a 1", {z, one, one}, {0, 1}, ""},
      {"all scalars", {one, one, one}, {1}, ""},
      {"last axis differs", {x, w, x}, {}, "s: cannot broadcast [2, 3, 4], [3] and [2, 3, 4]"},
      {"on_false against on_true", {one, v, w}, {}, "s: cannot broadcast [1], [4] and [3]"},
      {"zero against a dimension", {z, col, one}, {}, "s: cannot broadcast [0, 1], [3, 1] and [1]"},
      {"unknown condition", {missing, x, x}, {}, "s: unknown input"},
      {"unknown on_false before the shapes", {w, x, missing}, {}, "s: unknown input"},
      {"i32 condition", {ids, v, v}, {}, "s: ids is not f32"},
      {"i32 on_true", {v, ids, v}, {}, "s: ids is not f32"},
      {"shapes before the element type", {ids, w, v}, {}, "s: cannot broadcast [4], [3] and [4]"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    Graph graph;
    for (const auto& [name, shape] : std::vector<std::pair<const char*, Shape>>{
             {"x", {2, 3, 4}}, {"v", {4}}, {"one", {1}}, {"col", {3, 1}}, {"q", {2, 1, 4}}, {"w", {3}},
             {"big", {5, 1, 1, 1}}, {"z", {0, 1}}}) {
      graph.input(name, shape);
    }
    // Added outside the loop because it needs an explicit element type; the inputs in the loop
    // take the default, F32.
    graph.input("ids", {4}, DType::I32);
    ASSERT_EQ(graph.tensors.size(), 9U);
    // Adapts the three stored operands to the single-argument form the helper expects. It refers
    // to the current row and is used only within this iteration.
    const auto call = [&](Graph& g) { return g.where("s", test.operands[0], test.operands[1], test.operands[2]); };
    check_builder_call(graph, call, test.shape, test.error);
    if (test.error.empty()) {
      ASSERT_EQ(graph.ops.size(), 1U);
      EXPECT_EQ(graph.ops[0].kind, OpKind{Where{}});
      // The ids must be recorded in call order even when they repeat, as swapping on_true and
      // on_false would change the result without changing its shape.
      EXPECT_EQ(graph.ops[0].inputs, std::vector<TensorId>(test.operands.begin(), test.operands.end()));
    }
  }
}

// Shapes are aligned at their last axes and missing leading axes count as 1: [2, 1], [1, 5], [7,
// 1, 1] and [1] give [7, 2, 5]. No shapes at all give the empty shape. In the final case the 1
// between 4 and 5 must not hide that those two disagree, whatever order the shapes come in.
TEST(GraphBuilder, BroadcastShapes) {
  EXPECT_EQ(broadcast_shapes(std::vector<Shape>{}), Shape{});
  EXPECT_EQ(broadcast_shapes(std::vector<Shape>{{}, {3}}), Shape{3});
  EXPECT_EQ(broadcast_shapes(std::vector<Shape>{{2, 1}, {1, 5}, {7, 1, 1}, {1}}), (Shape{7, 2, 5}));
  EXPECT_EQ(broadcast_shapes(std::vector<Shape>{{2, 1}, {3, 1}}), std::nullopt);
  EXPECT_EQ(broadcast_shapes(std::vector<Shape>{{4}, {1}, {5}}), std::nullopt);
}

// The first shape must stretch to the second, which itself stays fixed. [1, 2, 3] onto [2, 3]
// fails because the rank may not exceed the target's, even when the surplus axis is 1. [3, 1] onto
// [1, 3] fails because the target's 1 would have to grow to 3, although the two shapes do have a
// common broadcast, [3, 3].
TEST(GraphBuilder, BroadcastsOnto) {
  EXPECT_TRUE(broadcasts_onto({}, {2, 3}));  // no axes: a scalar repeated
  EXPECT_TRUE(broadcasts_onto({2, 3}, {2, 3}));
  EXPECT_TRUE(broadcasts_onto({1, 1, 3}, {4, 2, 3}));
  EXPECT_FALSE(broadcasts_onto({2}, {2, 3}));
  EXPECT_FALSE(broadcasts_onto({1, 2, 3}, {2, 3}));
  EXPECT_FALSE(broadcasts_onto({3, 1}, {1, 3}));
}

// The vision builder calls on a graph holding x:[1, 4, 8, 8], w:[8, 4, 3, 3], g:[6, 2, 3, 3],
// d:[4, 1, 3, 3], o:[5, 2, 3, 3], m:[8, 3, 3, 3], z:[8, 4, 0, 3], r:[4, 8, 8], v:[8, 36].
TEST(GraphBuilder, VisionShapeRulesAndMessages) {
  // Numbered in the order of the nine calls in the loop below, inputs and weights mixed, since
  // both share one id sequence.
  const auto x = TensorId{0}, w = TensorId{1}, g = TensorId{2}, d = TensorId{3}, o = TensorId{4},
             m = TensorId{5}, z = TensorId{6}, r = TensorId{7}, v = TensorId{8}, missing = TensorId{99};
  // Adding 1 to this value wraps to 0. Padding of kHuge on one side and 1 on the other would thus
  // look like no padding at all and pass as an ordinary window if the sum were not checked.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // Each pair is rows first, then columns. The four paddings are before the rows, before the
  // columns, after the rows, after the columns, as the asymmetric row shows: {1, 0, 2, 3} adds 1 +
  // 2 to the height and 0 + 3 to the width.
  const auto conv = [](std::array<std::uint64_t, 2> stride, std::array<std::uint64_t, 4> padding,
                       std::array<std::uint64_t, 2> dilation, std::uint64_t groups) {
    return Conv2d{stride, padding, dilation, groups};
  };
  // The default payload turns an 8 by 8 input under a 3 by 3 kernel into 6 by 6 in the first row,
  // as a step of 1 without padding does.
  const Conv2d plain{};
  const std::string window = "c: conv2d window larger than the padded input";
  const std::string pool_window = "p: max_pool2d window larger than the padded input";
  const std::string pool_positive = "p: max_pool2d kernel, stride and dilation must be positive";
  // Each output size is (input + padding - dilation * (kernel - 1) - 1) / stride + 1, rounded down
  // in the division. Stride 2 with padding 1 gives (8 + 2 - 2 - 1) / 2 + 1 = 4. Dilation 4 makes a
  // kernel of 3 span 9 columns, one more than the input has. With two groups the weight's second
  // dimension must be 4 / 2 = 2, and the groups must divide the outputs too, so 5 outputs are
  // refused.
  const std::vector<BuilderCase> cases = {
      {"conv2d plain", [&](Graph& gr) { return gr.conv2d("c", x, w, plain); }, {1, 8, 6, 6}, ""},
      {"conv2d two groups", [&](Graph& gr) { return gr.conv2d("c", x, g, conv({1, 1}, {0, 0, 0, 0}, {1, 1}, 2)); },
       {1, 6, 6, 6}, ""},
      {"conv2d depthwise", [&](Graph& gr) { return gr.conv2d("c", x, d, conv({1, 1}, {1, 1, 1, 1}, {1, 1}, 4)); },
       {1, 4, 8, 8}, ""},
      {"conv2d stride 2 padding 1", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({2, 2}, {1, 1, 1, 1}, {1, 1}, 1)); },
       {1, 8, 4, 4}, ""},
      // rows (8 + 1 + 2 - 2 * 2 - 1) / 1 + 1 = 7, columns (8 + 0 + 3 - 2 - 1) / 2 + 1 = 5
      {"conv2d asymmetric", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 2}, {1, 0, 2, 3}, {2, 1}, 1)); },
       {1, 8, 7, 5}, ""},
      {"conv2d window just fits", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {0, 0, 0, 0}, {3, 3}, 1)); },
       {1, 8, 2, 2}, ""},
      {"conv2d input rank", [&](Graph& gr) { return gr.conv2d("c", r, v, plain); }, {}, "c: conv2d input must be rank 4"},
      {"conv2d weight rank", [&](Graph& gr) { return gr.conv2d("c", x, v, plain); }, {}, "c: conv2d weight must be rank 4"},
      {"conv2d stride 0", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 0}, {0, 0, 0, 0}, {1, 1}, 1)); }, {},
       "c: conv2d stride and dilation must be positive"},
      {"conv2d dilation 0", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {0, 0, 0, 0}, {0, 1}, 1)); }, {},
       "c: conv2d stride and dilation must be positive"},
      {"conv2d groups 0", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {0, 0, 0, 0}, {1, 1}, 0)); }, {},
       "c: conv2d groups do not divide the channels"},
      {"conv2d groups 3 of 4 channels",
       [&](Graph& gr) { return gr.conv2d("c", x, g, conv({1, 1}, {0, 0, 0, 0}, {1, 1}, 3)); }, {},
       "c: conv2d groups do not divide the channels"},
      {"conv2d groups 2 of 5 outputs",
       [&](Graph& gr) { return gr.conv2d("c", x, o, conv({1, 1}, {0, 0, 0, 0}, {1, 1}, 2)); }, {},
       "c: conv2d groups do not divide the channels"},
      {"conv2d channels differ", [&](Graph& gr) { return gr.conv2d("c", x, m, plain); }, {},
       "c: conv2d weight [8, 3, 3, 3] does not match input [1, 4, 8, 8]"},
      {"conv2d group channels differ", [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {0, 0, 0, 0}, {1, 1}, 2)); },
       {}, "c: conv2d weight [8, 4, 3, 3] does not match input [1, 4, 8, 8]"},
      {"conv2d empty kernel", [&](Graph& gr) { return gr.conv2d("c", x, z, plain); }, {},
       "c: conv2d weight [8, 4, 0, 3] does not match input [1, 4, 8, 8]"},
      {"conv2d dilated window too wide",
       [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {0, 0, 0, 0}, {1, 4}, 1)); }, {}, window},
      {"conv2d padding overflows",
       [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {kHuge, 0, 1, 0}, {1, 1}, 1)); }, {}, window},
      {"conv2d dilation overflows",
       [&](Graph& gr) { return gr.conv2d("c", x, w, conv({1, 1}, {0, 0, 0, 0}, {kHuge, 1}, 1)); }, {}, window},
      {"conv2d unknown weight", [&](Graph& gr) { return gr.conv2d("c", x, missing, plain); }, {}, "c: unknown input"},
      {"conv2d unknown before rank", [&](Graph& gr) { return gr.conv2d("c", missing, v, plain); }, {}, "c: unknown input"},
      {"max_pool2d 2x2 stride 2", [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}}); },
       {1, 4, 4, 4}, ""},
      {"max_pool2d 3x3 stride 2 padding 1",
       [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}}); }, {1, 4, 4, 4}, ""},
      {"max_pool2d asymmetric",
       [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{1, 3}, {3, 1}, {0, 1, 0, 0}, {1, 2}}); }, {1, 4, 3, 5}, ""},
      {"max_pool2d input rank", [&](Graph& gr) { return gr.max_pool2d("p", r, MaxPool2d{}); }, {},
       "p: max_pool2d input must be rank 4"},
      {"max_pool2d kernel 0", [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{0, 2}, {1, 1}, {0, 0, 0, 0}, {1, 1}}); },
       {}, pool_positive},
      {"max_pool2d stride 0", [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{2, 2}, {1, 0}, {0, 0, 0, 0}, {1, 1}}); },
       {}, pool_positive},
      {"max_pool2d dilation 0",
       [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{2, 2}, {1, 1}, {0, 0, 0, 0}, {1, 0}}); }, {}, pool_positive},
      {"max_pool2d window too tall",
       [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{9, 1}, {1, 1}, {0, 0, 0, 0}, {1, 1}}); }, {}, pool_window},
      {"max_pool2d padding overflows",
       [&](Graph& gr) { return gr.max_pool2d("p", x, MaxPool2d{{2, 2}, {1, 1}, {0, kHuge, 0, 1}, {1, 1}}); }, {},
       pool_window},
      {"max_pool2d unknown", [&](Graph& gr) { return gr.max_pool2d("p", missing, MaxPool2d{}); }, {}, "p: unknown input"},
      {"global_avg_pool", [&](Graph& gr) { return gr.global_avg_pool("a", x); }, {1, 4, 1, 1}, ""},
      {"global_avg_pool rank", [&](Graph& gr) { return gr.global_avg_pool("a", v); }, {},
       "a: global_avg_pool input must be rank 4"},
      {"global_avg_pool unknown", [&](Graph& gr) { return gr.global_avg_pool("a", missing); }, {}, "a: unknown input"},
  };
  for (const BuilderCase& test : cases) {
    SCOPED_TRACE(test.label);
    Graph graph;
    graph.input("x", {1, 4, 8, 8});
    graph.weight("w", {8, 4, 3, 3});
    graph.weight("g", {6, 2, 3, 3});
    graph.weight("d", {4, 1, 3, 3});
    graph.weight("o", {5, 2, 3, 3});
    graph.weight("m", {8, 3, 3, 3});
    // The builder accepts a dimension of 0 when a tensor is added, which lets the empty-kernel row
    // reach the check inside conv2d.
    graph.weight("z", {8, 4, 0, 3});
    graph.input("r", {4, 8, 8});
    graph.weight("v", {8, 36});
    ASSERT_EQ(graph.tensors.size(), 9U);
    check_builder_call(graph, test.call, test.shape, test.error);
  }
}

TEST(GraphBuilder, VisionPayloadsAreStored) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 4, 9, 9});
  const TensorId w = graph.weight("w", {6, 2, 3, 2});
  // Two groups suit these shapes: 4 input channels over 2 groups match the weight's 2, and 6
  // outputs divide evenly. The entries within each pair differ, so a mix-up of rows and columns
  // would show in the comparison below.
  const Conv2d conv{{2, 1}, {1, 0, 2, 3}, {1, 2}, 2};
  const MaxPool2d pool{{3, 2}, {2, 3}, {1, 0, 1, 1}, {2, 1}};
  ASSERT_TRUE(graph.conv2d("c", x, w, conv).has_value());
  ASSERT_TRUE(graph.max_pool2d("p", x, pool).has_value());
  ASSERT_TRUE(graph.global_avg_pool("a", x).has_value());
  // Each successful call appends one operation, so the positions 0, 1 and 2 follow the order of
  // the three calls.
  EXPECT_EQ(graph.ops[0].kind, OpKind(conv));
  EXPECT_EQ(graph.ops[0].inputs, (std::vector<TensorId>{x, w}));
  EXPECT_EQ(graph.ops[1].kind, OpKind(pool));
  EXPECT_EQ(graph.ops[2].kind, OpKind(GlobalAvgPool{}));
  // These two payloads differ in the group count alone, which proves that equality looks at that
  // field and that the comparisons above are not satisfied too easily.
  EXPECT_NE(OpKind(conv), OpKind(Conv2d{{2, 1}, {1, 0, 2, 3}, {1, 2}, 1}));
}

TEST(GraphBuilder, PayloadsAreStored) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3, 4});
  ASSERT_TRUE(graph.transpose("t", x, {2, 0, 1}).has_value());
  // 0.25 and the -0.375 used further down are exact in binary floating point, so comparing the
  // stored payload for equality involves no rounding.
  ASSERT_TRUE(graph.layer_norm("n", x, 0.25F).has_value());
  ASSERT_TRUE(graph.softmax("s", x, 2).has_value());
  EXPECT_EQ(graph.ops[0].kind, OpKind(Transpose{{2, 0, 1}}));
  EXPECT_EQ(graph.ops[1].kind, OpKind(LayerNorm{0.25F}));
  EXPECT_EQ(graph.ops[2].kind, OpKind(Softmax{2}));
  ASSERT_TRUE(graph.leaky_relu("l", x, -0.375F).has_value());
  EXPECT_EQ(graph.ops[3].kind, OpKind(LeakyRelu{-0.375F}));
}

// Tensor operations: one builder call on a graph holding x:[2,3,4], w:[4,5], y:[2,4,5],
// z:[3,4,5], p:[2,3], ids:[2,3] i32, big:[2,kMax]. Each expects a result shape or an
// exact message.
TEST(GraphBuilder, TensorOperationRulesAndMessages) {
  // Ids follow the order of the calls in the loop. There are seven tensors, so the row that uses
  // TensorId{7} probes the first id past the end, while 99 lies far beyond it.
  const auto x = TensorId{0}, w = TensorId{1}, y = TensorId{2}, z = TensorId{3}, p = TensorId{4},
             ids = TensorId{5}, big = TensorId{6}, missing = TensorId{99};
  const std::vector<TensorId> none;
  // The lists are named variables declared before the table because the rows refer to them when
  // they run, after the table has been built. big twice along axis 1 asks for kMax + kMax, a sum
  // that does not fit and must be refused rather than wrapped.
  const std::vector<TensorId> xx{x, x}, xp{x, p}, x_big{big, big}, x_missing{x, missing};
  // A slice is half open: [1, 3) of a dimension of 4 keeps 2. gather_rows replaces each id by a
  // whole row, so ids of [2, 3] into a [4, 5] table give [2, 3, 5]. batch_matmul takes a right
  // side with the same batch or a rank 2 one shared by all batches. Unknown ids are reported
  // before a bad axis, and the matmul rows on I32 report the shapes before the element type.
  const std::vector<BuilderCase> cases = {
      {"batch_matmul batched right", [&](Graph& g) { return g.batch_matmul("q", x, y); }, {2, 3, 5}, ""},
      {"batch_matmul shared right", [&](Graph& g) { return g.batch_matmul("q", x, w); }, {2, 3, 5}, ""},
      {"batch_matmul batch differs", [&](Graph& g) { return g.batch_matmul("q", x, z); }, {},
       "q: incompatible batch matmul [2, 3, 4] x [3, 4, 5]"},
      {"batch_matmul inner differs", [&](Graph& g) { return g.batch_matmul("q", x, x); }, {},
       "q: incompatible batch matmul [2, 3, 4] x [2, 3, 4]"},
      {"batch_matmul left rank 2", [&](Graph& g) { return g.batch_matmul("q", p, w); }, {},
       "q: incompatible batch matmul [2, 3] x [4, 5]"},
      {"batch_matmul right unknown", [&](Graph& g) { return g.batch_matmul("q", x, TensorId{7}); }, {},
       "q: unknown input"},
      {"batch_matmul unknown", [&](Graph& g) { return g.batch_matmul("q", missing, w); }, {}, "q: unknown input"},
      {"batch_matmul shape rule before the element type", [&](Graph& g) { return g.batch_matmul("q", ids, p); }, {},
       "q: incompatible batch matmul [2, 3] x [2, 3]"},
      {"slice", [&](Graph& g) { return g.slice("q", x, 2, 1, 3); }, {2, 3, 2}, ""},
      {"slice whole", [&](Graph& g) { return g.slice("q", x, 0, 0, 2); }, {2, 3, 4}, ""},
      {"slice axis out of range", [&](Graph& g) { return g.slice("q", x, 3, 0, 1); }, {}, "q: slice axis out of range"},
      {"slice empty", [&](Graph& g) { return g.slice("q", x, 1, 2, 2); }, {},
       "q: slice [2, 2) is empty or out of range for dimension 3"},
      {"slice reversed", [&](Graph& g) { return g.slice("q", x, 1, 2, 1); }, {},
       "q: slice [2, 1) is empty or out of range for dimension 3"},
      {"slice past the end", [&](Graph& g) { return g.slice("q", x, 2, 1, 5); }, {},
       "q: slice [1, 5) is empty or out of range for dimension 4"},
      {"slice i32", [&](Graph& g) { return g.slice("q", ids, 0, 0, 1); }, {}, "q: ids is not f32"},
      {"slice unknown", [&](Graph& g) { return g.slice("q", missing, 9, 0, 0); }, {}, "q: unknown input"},
      {"concat", [&](Graph& g) { return g.concat("q", xx, 1); }, {2, 6, 4}, ""},
      {"concat one", [&](Graph& g) { return g.concat("q", std::span(xx).first(1), 2); }, {2, 3, 4}, ""},
      {"concat none", [&](Graph& g) { return g.concat("q", none, 0); }, {}, "q: concat of no tensors"},
      {"concat axis out of range", [&](Graph& g) { return g.concat("q", xx, 3); }, {}, "q: concat axis out of range"},
      {"concat ranks differ", [&](Graph& g) { return g.concat("q", xp, 0); }, {}, "q: concat shapes differ"},
      {"concat dimension differs", [&](Graph& g) { return g.concat("q", std::vector<TensorId>{x, y}, 1); }, {},
       "q: concat shapes differ"},
      {"concat sum overflows", [&](Graph& g) { return g.concat("q", x_big, 1); }, {}, "q: concat shapes differ"},
      {"concat unknown", [&](Graph& g) { return g.concat("q", x_missing, 9); }, {}, "q: unknown input"},
      {"gather_rows", [&](Graph& g) { return g.gather_rows("q", w, ids); }, {2, 3, 5}, ""},
      {"gather_rows table rank 3", [&](Graph& g) { return g.gather_rows("q", x, ids); }, {},
       "q: gather table must be rank 2"},
      {"gather_rows f32 ids", [&](Graph& g) { return g.gather_rows("q", w, p); }, {}, "q: gather ids must be i32"},
      {"gather_rows i32 table", [&](Graph& g) { return g.gather_rows("q", ids, ids); }, {}, "q: ids is not f32"},
      {"gather_rows unknown", [&](Graph& g) { return g.gather_rows("q", w, missing); }, {}, "q: unknown input"},
      {"matmul of i32", [&](Graph& g) { return g.matmul("q", ids, TensorId{2}); }, {},
       "q: incompatible matmul [2, 3] x [2, 4, 5]"},
      {"add of i32", [&](Graph& g) { return g.add("q", p, ids); }, {}, "q: ids is not f32"},
      {"relu of i32", [&](Graph& g) { return g.relu("q", ids); }, {}, "q: ids is not f32"},
  };
  for (const BuilderCase& test : cases) {
    SCOPED_TRACE(test.label);
    Graph graph;
    graph.input("x", {2, 3, 4});
    graph.weight("w", {4, 5});
    graph.input("y", {2, 4, 5});
    graph.input("z", {3, 4, 5});
    graph.input("p", {2, 3});
    // The only I32 tensor here. It has the same shape as p, so add reaches the element type check
    // with shapes that agree.
    graph.input("ids", {2, 3}, DType::I32);
    graph.input("big", {2, kMax});
    ASSERT_EQ(graph.tensors.size(), 7U);
    check_builder_call(graph, test.call, test.shape, test.error);
    // The size is tested again because the helper can return early on a failed assertion, and
    // index 7 would then not exist. The results are F32 throughout, including that of gather_rows,
    // which reads I32 ids.
    if (test.error.empty() && graph.tensors.size() == 8) {
      EXPECT_EQ(graph.tensors[7].dtype, DType::F32);
    }
  }
}

TEST(GraphBuilder, TensorOperationPayloadsAndI32Inputs) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3, 4});
  const TensorId ids = graph.input("ids", {5}, DType::I32);
  EXPECT_EQ(graph.tensors[x.value].dtype, DType::F32);
  EXPECT_EQ(graph.tensors[ids.value].dtype, DType::I32);
  EXPECT_EQ(size(DType::I32), 4U);
  // Five elements of four bytes each.
  EXPECT_EQ(graph.tensors[ids.value].checked_bytes(), 20U);
  ASSERT_TRUE(graph.slice("s", x, 1, 1, 3).has_value());
  const std::vector<TensorId> parts{x, x, x};
  ASSERT_TRUE(graph.concat("c", parts, 2).has_value());
  EXPECT_EQ(graph.ops[0].kind, OpKind(Slice{1, 1, 3}));
  EXPECT_EQ(graph.ops[1].kind, OpKind(Concat{2}));
  // The same tensor given three times stays three inputs; repeated ids are not merged.
  EXPECT_EQ(graph.ops[1].inputs, parts);
  // The two inputs hold ids 0 and 1 and the slice 2, so 3 is the result of concat.
  graph.mark_output(TensorId{3});
  graph.mark_output(ids);  // an i32 input may be an output
  EXPECT_TRUE(graph.validate().has_value());
}

// An i32 tensor that is a weight or computed is refused by validation: only inputs hold ids.
TEST(GraphValidation, I32OnlyForInputs) {
  // Both passes build the same graph and differ only in which tensor becomes I32: the weight pass
  // alters x, the other the result of relu.
  for (const bool weight : {true, false}) {
    SCOPED_TRACE(weight ? "weight" : "computed");
    Graph graph;
    const TensorId x = graph.input("x", {2});
    const TensorId r = *graph.relu("r", x);
    graph.mark_output(r);
    // Proves the graph valid before it is altered, so the error below can come only from the
    // change that follows.
    ASSERT_TRUE(graph.validate().has_value());
    if (weight) {
      // The kind is changed together with the type, since an I32 tensor that stays an input would
      // be accepted.
      graph.tensors[x.value].kind = TensorKind::Weight;
      graph.tensors[x.value].dtype = DType::I32;
    } else {
      graph.tensors[r.value].dtype = DType::I32;
    }
    EXPECT_EQ(graph.validate().error(), CompileError::graph(weight ? "invalid tensor x" : "invalid tensor r"));
  }
  Graph graph;
  graph.mark_output(graph.input("x", {2}));
  // The value is forced into the field after the graph is built. The tensor is an input, the one
  // kind allowed to be I32, so what is refused here is the type itself.
  graph.tensors[0].dtype = static_cast<DType>(200);  // no type of the enumeration
  EXPECT_EQ(graph.validate().error(), CompileError::graph("invalid tensor x"));
}

TEST(GraphBuilder, FailedCallLeavesIdsForTheNextCall) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  // [2, 3] times [2, 3] fails on the inner dimensions 3 and 2. The refused call must use up
  // neither a tensor id nor an operation id, so the gelu that follows gets tensor 1 and operation
  // 0.
  ASSERT_FALSE(graph.matmul("bad", x, x).has_value());
  const Result<TensorId> ok = graph.gelu("ok", x);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, TensorId{1});
  EXPECT_EQ(graph.ops.back().id, OpId{0});
}

TEST(GraphBuilder, AcceptsWhatValidationRejectsAndRepeatedNames) {
  Graph graph;
  // An empty shape and a zero dimension are taken without complaint here, yet validate() reports
  // both as invalid tensors. The builder leaves these checks to validation.
  graph.input("e", {});
  graph.input("z", {4, 0});
  const TensorId x = graph.input("x", {2});
  EXPECT_TRUE(graph.gelu("same", x).has_value());
  EXPECT_TRUE(graph.gelu("same", x).has_value());
  // Three inputs and two results. Equal names are allowed because tensors are told apart by id, so
  // a lookup by name could not be relied on to find a single one.
  EXPECT_EQ(graph.tensors.size(), 5U);
}

TEST(GraphBuilder, MarkOutput) {
  Graph graph;
  const TensorId x = graph.input("x", {2});
  graph.mark_output(x);
  graph.mark_output(x);
  // Marking the same tensor twice lists it twice; the list is not reduced to distinct ids, and
  // validation below accepts the repetition.
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{x, x}));
  // Marking overwrites the kind, so a marked input no longer shows Input. The absent producer
  // still tells it apart from a computed tensor.
  EXPECT_EQ(graph.tensors[0].kind, TensorKind::Output);
  EXPECT_FALSE(graph.tensors[0].producer.has_value());
  EXPECT_TRUE(graph.validate().has_value());

  // An id that names no tensor changes no tensor, and validation names it.
  graph.mark_output(TensorId{7});
  // The unknown id is recorded all the same, as a third entry, and that entry is what lets
  // validate() name it afterwards.
  EXPECT_EQ(graph.outputs.size(), 3U);
  EXPECT_EQ(graph.validate().error(), CompileError::graph("unknown output tensor 7"));
}

// Every builder call, made to run out of memory at each of its allocations in turn,
// leaves the graph equal to what it was. The graph is a fresh copy each time, so its
// vectors are full and every append must allocate.
TEST(GraphBuilder, CallThatRunsOutOfMemoryLeavesTheGraphAsItWas) {
  // The names are longer than the buffer that common std::string implementations keep inside the
  // object, so copying a name allocates and gives the hook more places to fail.
  Graph base;
  const TensorId x = base.input("an input with a long name", {4, 8});
  const TensorId w = base.weight("a weight with a long name", {8, 8});
  ASSERT_TRUE(base.gelu("an op with a long name", x).has_value());
  const std::string name = "a result with a long name";
  struct Case {
    const char* label;
    // Returns nothing, as the outcome is judged by comparing graphs. The rows discard the
    // builder's result explicitly with a cast to void.
    std::function<void(Graph&)> call;
  };
  // The refused matmul multiplies [8, 8] by [4, 8], where 8 and 4 disagree. It covers allocations
  // made on the error path, such as those for building the message.
  const std::vector<Case> cases = {
      {"input", [&](Graph& g) { g.input(name, {4, 8, 2}); }},
      {"weight", [&](Graph& g) { g.weight(name, {4, 8, 2}); }},
      {"matmul", [&](Graph& g) { (void)g.matmul(name, x, w); }},
      {"matmul refused", [&](Graph& g) { (void)g.matmul(name, w, x); }},
      {"add", [&](Graph& g) { (void)g.add(name, w, w); }},
      {"transpose", [&](Graph& g) { (void)g.transpose(name, x, {1, 0}); }},
      {"layer_norm", [&](Graph& g) { (void)g.layer_norm(name, x, 0.5F); }},
      {"softmax", [&](Graph& g) { (void)g.softmax(name, x, 1); }},
      {"gelu", [&](Graph& g) { (void)g.gelu(name, x); }},
      {"mark_output", [&](Graph& g) { g.mark_output(x); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::uint64_t failures = 0;
    // Has no bound of its own: it lets one more allocation succeed on each round and ends at the
    // break below, once the call completes without the hook firing. A call with n allocations thus
    // fails n times and then runs through.
    for (std::uint64_t succeeding = 0;; ++succeeding) {
      Graph graph = base;
      // Declared outside the inner block because the hook object is gone by the time the result is
      // tested.
      bool fired = false;
      {
        // The inner block keeps the hook's lifetime to the call itself. The graph is copied before
        // it begins and the expectations run after it ends, since both need memory of their own.
        const allocation::FailAfter fail(succeeding);
        // std::bad_alloc is the expected outcome and is swallowed so the graph can be examined.
        // Any other exception is not caught here and fails the test.
        try {
          c.call(graph);
        } catch (const std::bad_alloc&) {
        }
        fired = fail.fired();
      }
      if (!fired) {
        // The call ran to its end: it changed the graph unless the builder refused it.
        EXPECT_EQ(graph == base, std::string(c.label) == "matmul refused");
        break;
      }
      ++failures;
      EXPECT_TRUE(graph == base) << "failed at allocation " << succeeding << ": " << graph.tensors.size()
                                 << " tensors and " << graph.ops.size() << " ops, were "
                                 << base.tensors.size() << " and " << base.ops.size();
    }
    // Without this a hook that never fired would let the case pass after one undisturbed run,
    // having shown nothing about failures.
    EXPECT_GT(failures, 0U);
  }
}

// A valid two-op graph: x -> gelu y -> add z(y, y), z marked as output.
Graph small_graph() {
  // x, y and z get tensor ids 0, 1 and 2, and gelu and add are operations 0 and 1. The damage
  // functions in the next test rely on these numbers, so a change to this graph must be carried
  // over to them.
  Graph graph;
  const TensorId x = graph.input("x", {2, 2});
  const TensorId y = *graph.gelu("y", x);
  const TensorId z = *graph.add("z", y, y);
  graph.mark_output(z);
  return graph;
}

TEST(GraphValidation, ReportsTheFirstProblemInOrder) {
  struct Case {
    const char* label;
    // Writes to the graph's fields directly, reaching states such as wrong ids or missing
    // producers that the builder calls in this test do not create.
    std::function<void(Graph&)> damage;
    std::string error;  // empty: valid
  };
  // Rows with two faults fix the order: tensors by position, then operations by position, then the
  // output list. A shape of 2^62 elements needs 2^62 * 4 = 2^64 bytes and is rejected as an
  // invalid tensor. The producer rows show that an operation and its output must refer to each
  // other. A repeated output is accepted, and so is a computed tensor whose kind says Input.
  const std::vector<Case> cases = {
      {"intact", [](Graph&) {}, ""},
      {"empty graph", [](Graph& g) { g = Graph{}; }, "graph has no outputs"},
      {"no outputs", [](Graph& g) { g.outputs.clear(); }, "graph has no outputs"},
      {"empty shape beats no outputs",
       [](Graph& g) { g.outputs.clear(); g.tensors[1].shape = {}; }, "invalid tensor y"},
      {"zero dimension", [](Graph& g) { g.tensors[2].shape = {2, 0}; }, "invalid tensor z"},
      {"lowest tensor first",
       [](Graph& g) { g.tensors[2].shape = {}; g.tensors[0].shape = {0}; }, "invalid tensor x"},
      {"tensor id", [](Graph& g) { g.tensors[1].id = TensorId{5}; }, "invalid tensor y"},
      {"bytes overflow",
       [](Graph& g) { g.tensors[0].shape = {std::uint64_t{1} << 62}; }, "invalid tensor x"},
      {"tensor beats op", [](Graph& g) { g.ops[0].id = OpId{4}; g.tensors[2].shape = {}; }, "invalid tensor z"},
      {"op id", [](Graph& g) { g.ops[1].id = OpId{0}; }, "invalid op z"},
      {"op input", [](Graph& g) { g.ops[0].inputs = {TensorId{3}}; }, "invalid op y"},
      {"op output", [](Graph& g) { g.ops[1].output = TensorId{9}; }, "invalid op z"},
      {"producer cleared", [](Graph& g) { g.tensors[1].producer.reset(); }, "invalid op y"},
      {"producer other", [](Graph& g) { g.tensors[2].producer = OpId{0}; }, "invalid op z"},
      {"lowest op first",
       [](Graph& g) { g.tensors[2].producer.reset(); g.tensors[1].producer.reset(); }, "invalid op y"},
      {"op beats outputs", [](Graph& g) { g.outputs.clear(); g.ops[1].id = OpId{3}; }, "invalid op z"},
      {"output twice", [](Graph& g) { g.outputs.push_back(TensorId{2}); }, ""},
      {"output out of range", [](Graph& g) { g.outputs.push_back(TensorId{3}); }, "unknown output tensor 3"},
      {"kinds not looked at", [](Graph& g) { g.tensors[1].kind = TensorKind::Input; }, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.label);
    // Built anew for each row, so the damage done by one row does not carry over into the next.
    Graph graph = small_graph();
    test.damage(graph);
    const Result<void> result = graph.validate();
    if (test.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph(test.error));
    }
  }
}


// mul and reshape: their rules, messages and payloads, and a graph using both compiles
// with one compute phase for each.
TEST(GraphBuilder, MulAndReshapeRulesAndMessages) {
  // Unlike the tables above, all rows share this one graph and each successful row leaves its
  // result in it. The checks after the loop depend on that order, so a new successful row placed
  // before the first reshape would shift the operations they read.
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  const TensorId t = graph.input("t", {3, 2});
  const TensorId huge = graph.input("huge", {kMax, 2});
  struct Case {
    const char* label;
    // A plain function pointer, so the rows cannot capture anything; x, t and huge are handed in
    // as the three ids on each call.
    Result<TensorId> (*call)(Graph&, TensorId, TensorId, TensorId);
    std::string error;  // empty when the call succeeds
    Shape shape;
  };
  // Reshape compares element counts: [2, 3] holds 6, as do [6, 1] and [1, 3, 2], while [4, 2]
  // holds 8 and an empty shape 1. A zero dimension has a message of its own. In the overflow row
  // the target is chosen on purpose: (2^64 - 1) * 2 wraps to 2^64 - 2, which is exactly the count
  // of [kMax - 1, 1], so a wrapped comparison would wrongly accept it.
  const std::vector<Case> cases = {
      {"mul", [](Graph& g, TensorId a, TensorId, TensorId) { return g.mul("m", a, a); }, "", {2, 3}},
      {"mul differs", [](Graph& g, TensorId a, TensorId b, TensorId) { return g.mul("m", a, b); },
       "m: binary shapes differ", {}},
      {"mul unknown", [](Graph& g, TensorId a, TensorId, TensorId) { return g.mul("m", a, TensorId{99}); },
       "m: unknown input", {}},
      {"reshape", [](Graph& g, TensorId a, TensorId, TensorId) { return g.reshape("r", a, {6, 1}); }, "", {6, 1}},
      {"reshape rank 3", [](Graph& g, TensorId a, TensorId, TensorId) { return g.reshape("r", a, {1, 3, 2}); },
       "", {1, 3, 2}},
      {"reshape count", [](Graph& g, TensorId a, TensorId, TensorId) { return g.reshape("r", a, {4, 2}); },
       "r: reshape [2, 3] to [4, 2] changes the element count", {}},
      {"reshape zero", [](Graph& g, TensorId a, TensorId, TensorId) { return g.reshape("r", a, {0, 6}); },
       "r: reshape to [0, 6] has a zero dimension", {}},
      {"reshape empty", [](Graph& g, TensorId a, TensorId, TensorId) { return g.reshape("r", a, {}); },
       "r: reshape [2, 3] to [] changes the element count", {}},
      // 2^64 - 1 times 2 does not fit 64 bits: never compared after wrapping.
      {"reshape overflow", [](Graph& g, TensorId, TensorId, TensorId h) { return g.reshape("r", h, {kMax - 1, 1}); },
       "r: reshape [18446744073709551615, 2] to [18446744073709551614, 1] changes the element count", {}},
      {"reshape unknown", [](Graph& g, TensorId, TensorId, TensorId) { return g.reshape("r", TensorId{99}, {6}); },
       "r: unknown input", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The graph has grown by the rows before this one, so the counts are taken afresh for each row
    // instead of being written as constants.
    const std::size_t tensors = graph.tensors.size();
    const std::size_t ops = graph.ops.size();
    const Result<TensorId> result = c.call(graph, x, t, huge);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), CompileError::graph(c.error));
      EXPECT_EQ(graph.tensors.size(), tensors);
      EXPECT_EQ(graph.ops.size(), ops);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(graph.tensors[result->value].shape, c.shape);
    // The new operation sits at the end of the list and must point at the very tensor whose id was
    // returned.
    EXPECT_EQ(graph.ops.back().output, *result);
  }
  // The first two rows that succeed are mul and the reshape to [6, 1]; failed rows in between add
  // nothing, hence positions 0 and 1.
  EXPECT_EQ(graph.ops[0].kind, OpKind{Mul{}});
  EXPECT_EQ(graph.ops[0].inputs, (std::vector<TensorId>{x, x}));
  EXPECT_EQ(graph.ops[1].kind, (OpKind{Reshape{{6, 1}}}));
  EXPECT_EQ(graph.ops[1].inputs, std::vector<TensorId>{x});
}

TEST(GraphBuilder, MulAndReshapeCompile) {
  Graph graph;
  const TensorId x = graph.input("x", {32, 64});
  const TensorId w = graph.weight("w", {32, 64});
  // The result is dereferenced without a check, which relies on the equal shapes just above; the
  // reshape to 2048 = 32 * 64 elements relies on the count in the same way.
  const TensorId product = *graph.mul("product", x, w);
  const TensorId flat = *graph.reshape("flat", product, {2048});
  graph.mark_output(flat);
  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule) << schedule.error();
  // Every tensor holds 8 KiB on tiles 0 to 7, so each piece is already on the tile that
  // needs it: no exchange, one compute phase per op.
  std::vector<std::string> kernels;
  for (const Phase& phase : schedule->phases) {
    // A phase of another type gives a null pointer and is passed over here. It would still be
    // noticed, because the total number of phases is compared below.
    if (const auto* compute = std::get_if<Compute>(&phase)) {
      // The first command stands for its phase. Reading it presumes that a compute phase holds at
      // least one command.
      kernels.push_back(compute->commands.front().specialization.operation);
    }
  }
  EXPECT_EQ(kernels, (std::vector<std::string>{"mul", "reshape"}));
  // Two kernels and two phases in total together show that nothing but the two compute phases was
  // scheduled.
  EXPECT_EQ(schedule->phases.size(), 2U);
  // One entry for each of the tiles 0 to 7 that hold the tensors.
  EXPECT_EQ(schedule->peak_sram.size(), 8U);
}

}  // namespace
}  // namespace vok_compiler::tests
