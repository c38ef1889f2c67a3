// The importer on models exported from PyTorch (fixtures/make_fixtures.py): each
// imports, compiles under the default options and evaluates to torch's own outputs.
#include "vok_onnx/importer.hpp"
#include "vok_compiler/reference_kernels.hpp"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <iterator>
#include <set>
#include <span>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_files.hpp"

#include "test_models.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::CompileError;
using vok_compiler::Result;

// A run that failed at import, at input values or at evaluation comes back with both vectors
// empty. By then the failed EXPECT in run_fixture has already marked the test as failed, so the
// equal sizes of two empty vectors cannot hide it.
struct FixtureRun {
  ImportedModel model;
  std::vector<float> output;
  std::vector<float> expected;
};

// Imports the fixture, compiles it with the default options and evaluates it on its
// stored input.
FixtureRun run_fixture(const std::string& name) {
  // Not const, because the return statement moves the model out into the result.
  Result<ImportedModel> model = import_model_file(fixture_path(name + ".onnx"));
  // EXPECT and not ASSERT: the fatal gtest macros return without a value, so they do not compile
  // in a function that returns a FixtureRun. Each step whose result is read later therefore has
  // its own early return. The streamed error() is evaluated just when the check fails.
  EXPECT_TRUE(model) << model.error();
  if (!model) return {};
  // The schedule is checked and then dropped. Evaluation below runs on the graph itself, so the
  // numeric comparison says nothing about the schedule, and a compile failure does not need to
  // stop the function.
  const Result<vok_compiler::Schedule> schedule = vok_compiler::compile(model->graph, vok_compiler::CompilerOptions{});
  EXPECT_TRUE(schedule) << schedule.error();
  // The JSON file holds arrays keyed by name, and model_values matches them to the model's inputs
  // by that name.
  const Result<vok_compiler::TensorValues> values = model_values(*model, read_arrays(fixture_path(name + ".input.json")));
  EXPECT_TRUE(values) << values.error();
  if (!values) return {};
  const Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values);
  EXPECT_TRUE(outputs) << outputs.error();
  if (!outputs) return {};
  // Just the first output is compared, so a fixture must have exactly one. A further output would
  // be reported here.
  EXPECT_EQ(outputs->size(), 1U);
  // The expected file must hold an array called y; at() throws when it does not. The expected
  // values come from the stored file, so torch is not needed to run the test.
  return {std::move(*model), outputs->front(), read_arrays(fixture_path(name + ".expected.json")).at("y")};
}

// Compares up to the shorter length and gives 0 for empty input, so it does not notice a length
// mismatch. Callers must compare the sizes first, as the fixture test does.
float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

// The bound belongs to the fixture and not to the test, so one model can be given a looser limit
// without loosening the others.
struct FixtureCase {
  const char* name;
  float bound;  // largest absolute difference from torch allowed
};

// End-to-end check over the stored models: each name stands for three files, the .onnx model, its
// .input.json and its .expected.json. A new fixture needs all three and one row in the table.
TEST(ImportFixtures, EvaluateToTorchOutputs) {
  const std::vector<FixtureCase> cases = {
      {"mlp_gelu_tanh", 1e-5F},
      {"mlp_gelu_erf", 1e-5F},
      {"mlp_relu", 1e-5F},
      {"mlp_sigmoid", 1e-5F},
      {"mlp_silu", 1e-5F},
      {"mlp_tanh", 1e-5F},
      {"mlp_leaky_relu", 1e-5F},
      {"mlp_celu", 1e-5F},
      {"encoder_relu_4heads_3d", 1e-5F},
      {"encoder_post_1head_2d", 1e-5F},
      {"encoder_pre_4heads_2d", 1e-5F},
      {"encoder_post_4heads_3d", 1e-5F},
      {"encoder_pre_1head_3d", 1e-5F},
      {"encoder_pre_2heads_3d_tanh", 1e-5F},
      {"encoder_stack2_4heads_3d", 1e-5F},
      {"encoder_post_2heads_3d_opset14", 1e-5F},
  };
  // The ASSERT on the sizes ends the whole test, so fixtures after a size mismatch are not run. A
  // difference above the bound is an EXPECT and lets the loop go on.
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureRun run = run_fixture(c.name);
    ASSERT_EQ(run.output.size(), run.expected.size());
    const float difference = largest_difference(run.output, run.expected);
    // Printed on success too, so that the log shows how close a fixture is to its bound and how
    // many operations the import left.
    std::cout << c.name << ": " << run.model.graph.ops.size() << " ops, largest difference " << difference << "\n";
    EXPECT_LE(difference, c.bound);
  }
}

// The whole error is compared, not just a part of its text. The message must give the node by its
// name in the model, /activation/Unique, as well as the operator.
TEST(ImportFixtures, UnsupportedOperatorIsNamed) {
  const Result<ImportedModel> model = import_model_file(fixture_path("refused_unique.onnx"));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), CompileError::graph("node /activation/Unique: unsupported operator Unique"));
}


// ---- small models built in the test ----------------------------------------------------

// Builds an ONNX model node by node.
class ModelBuilder {
 public:
  // The opset decides which form of an operator the tests have to build. At 17 ReduceMean and
  // ReduceMax take their axes as an attribute while ReduceSum takes them as an input, and the
  // cases below rely on that. Another default would make those nodes mean something else.
  explicit ModelBuilder(std::int64_t opset = 17) {
    model_.set_ir_version(8);
    // No domain is set, which in ONNX means the default operator domain.
    model_.add_opset_import()->set_version(opset);
  }
  // dims of 0 stand for a dynamic dimension named "d<i>".
  ModelBuilder& input(const std::string& name, const std::vector<std::int64_t>& dims,
                      int type = onnx::TensorProto::FLOAT) {
    onnx::ValueInfoProto* info = model_.mutable_graph()->add_input();
    info->set_name(name);
    info->mutable_type()->mutable_tensor_type()->set_elem_type(type);
    // mutable_shape() creates the shape even when the loop adds nothing to it. Empty dims
    // therefore declare a scalar of rank 0, which is not the same as an input without a shape.
    auto* shape = info->mutable_type()->mutable_tensor_type()->mutable_shape();
    for (std::size_t i = 0; i < dims.size(); ++i) {
      // A dimension of 0 or below gets a symbolic name made from its position. For example {0, 3}
      // becomes [d0, 3], and the refusal messages later quote that d0.
      if (dims[i] > 0) shape->add_dim()->set_dim_value(dims[i]);
      else shape->add_dim()->set_dim_param("d" + std::to_string(i));
    }
    // Returning the builder allows chained calls. A chain ends at node(), which returns the node
    // so that attributes or a domain can be set on it.
    return *this;
  }
  // Adds a float initializer. The number of values is not compared with the dims, and one refusal
  // case uses that to declare 2^27 elements with no data. Empty dims with one value make a scalar.
  ModelBuilder& constant(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<float>& values) {
    onnx::TensorProto* tensor = model_.mutable_graph()->add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(onnx::TensorProto::FLOAT);
    for (const std::int64_t dim : dims) tensor->add_dims(dim);
    for (const float value : values) tensor->add_float_data(value);
    return *this;
  }
  // Adds an int64 initializer of rank 1, its length taken from the values. This is the form in
  // which the tests pass target shapes, axes, slice bounds and indices; a single value gives shape
  // [1], not a scalar.
  ModelBuilder& integers(const std::string& name, const std::vector<std::int64_t>& values) {
    onnx::TensorProto* tensor = model_.mutable_graph()->add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(onnx::TensorProto::INT64);
    tensor->add_dims(static_cast<std::int64_t>(values.size()));
    for (const std::int64_t value : values) tensor->add_int64_data(value);
    return *this;
  }
  // A bool initializer, its values as raw bytes or in the int32 field.
  ModelBuilder& booleans(const std::string& name, const std::vector<std::int64_t>& dims,
                         const std::vector<std::uint8_t>& values, bool raw) {
    onnx::TensorProto* tensor = model_.mutable_graph()->add_initializer();
    tensor->set_name(name);
    tensor->set_data_type(onnx::TensorProto::BOOL);
    for (const std::int64_t dim : dims) tensor->add_dims(dim);
    // ONNX allows both encodings of a bool tensor: one byte per element in raw_data, or one int32
    // per element in int32_data. An importer that reads just one of them would see the other as a
    // tensor without data, so the Where cases use both.
    if (raw) tensor->set_raw_data(std::string(values.begin(), values.end()));
    else for (const std::uint8_t value : values) tensor->add_int32_data(value);
    return *this;
  }
  // The node gets a single output here; a caller that needs more adds them to the returned node,
  // as the Split case does. The refusals below expect such a node to be called by its output with
  // a slash before it, as in "node /y". The reference belongs to the builder's model and lives no
  // longer than it.
  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output) {
    return add_node(model_, op, inputs, output);
  }
  // The output is declared by name alone, with no type or shape, so the shapes that tests read
  // from model->outputs are worked out by the importer.
  ModelBuilder& output(const std::string& name) {
    model_.mutable_graph()->add_output()->set_name(name);
    return *this;
  }
  // Serializes the model as it stands and leaves the builder usable. The progress test depends on
  // this: it serializes, adds one more node and serializes again.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const {
    const std::string text = model_.SerializeAsString();
    return {text.begin(), text.end()};
  }

 private:
  onnx::ModelProto model_;
};

// The model `build` makes on the input x [2, 3] with the output y, imported.
Result<ImportedModel> import_on_rows(const std::function<void(ModelBuilder&)>& build) {
  ModelBuilder builder;
  // x is declared before build runs and y after it, so a build function has just to read x and
  // produce a value called y.
  builder.input("x", {2, 3});
  build(builder);
  builder.output("y");
  return import_model(builder.bytes());
}

// Each model built on x [2, 3] is refused with exactly its message.
void expect_refusals_on_rows(
    const std::vector<std::pair<std::function<void(ModelBuilder&)>, std::string>>& refusals) {
  // The ASSERT returns from this helper and not from the calling test. The tests therefore call it
  // as their last statement, and a row that is wrongly accepted ends the checking of the rows
  // after it.
  for (const auto& [build, message] : refusals) {
    SCOPED_TRACE(message);
    const Result<ImportedModel> model = import_on_rows(build);
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), CompileError::graph(message));
  }
}

// Kinds are listed in graph order with repeats kept, so comparing the list checks the order and
// the number of operations. This is how the tests see that a pattern was fused or a constant
// folded: an extra operation makes the lists differ.
std::vector<std::string> op_names(const vok_compiler::Graph& graph) {
  std::vector<std::string> names;
  for (const vok_compiler::Op& op : graph.ops) names.emplace_back(vok_compiler::operation_name(op.kind));
  return names;
}

// Comparing bits is stricter than comparing floats in one way and more lenient in another. 0.0 and
// -0.0 are equal as floats but have the patterns 0x00000000 and 0x80000000, while a NaN is unequal
// to itself as a float but matches a NaN with the same bits.
std::vector<std::uint32_t> bit_patterns(const std::vector<float>& values) {
  std::vector<std::uint32_t> result;
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// For models whose one input is called x. It returns the first output, or an empty vector after a
// failure, which the caller's comparison with its expected values then reports a second time.
std::vector<float> evaluate_model(const ImportedModel& model, const std::vector<float>& x) {
  // The model is passed as an lvalue, so its weights stay in place and the caller can go on using
  // it.
  const Result<vok_compiler::TensorValues> values = model_values(model, {{"x", x}});
  EXPECT_TRUE(values) << values.error();
  if (!values) return {};
  const Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model.graph, *values);
  EXPECT_TRUE(outputs) << outputs.error();
  return outputs ? outputs->front() : std::vector<float>{};
}

// Each case is checked twice: ops fixes which operations the importer chose, and expected fixes
// what they compute. Either check alone would miss errors, since a slower unfused graph gives the
// right numbers and the right kinds can carry wrong constants.
struct RewriteCase {
  const char* label;
  std::function<void(ModelBuilder&)> build;  // x is [2, 3]; the model's output is y
  std::vector<std::string> ops;              // the graph's operation kinds
  std::vector<float> expected;               // for x = 1, 2, 3, 4, 5, 6
};

TEST(ImportRewrites, MapToGraphOperations) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const std::vector<RewriteCase> cases = {
      // 2 * x^T B^T + 0.5 * C with B = [[1, 0], [0, 1], [1, 1]]^T stored as [2, 3]
      // transposed: x^T is [3, 2] = [[1, 4], [2, 5], [3, 6]]; B^T (transB of [2, 2]).
      {"gemm transposes, alpha, beta",
       [](ModelBuilder& m) {
         // Just one transpose is expected, that of x. Transposing b and scaling by alpha and beta
         // happen on constants during the import and leave no operation. Second row: x^T gives [2,
         // 5], so 2 * (2*1 + 5*2, 2*3 + 5*4) + (5, 10) = (29, 62).
         m.constant("b", {2, 2}, {1, 2, 3, 4}).constant("c", {2}, {10, 20});
         onnx::NodeProto& gemm = m.node("Gemm", {"x", "b", "c"}, "y");
         set_int(gemm, "transA", 1);
         set_int(gemm, "transB", 1);
         set_float(gemm, "alpha", 2);
         set_float(gemm, "beta", 0.5F);
       },
       {"transpose", "matmul", "add_broadcast"},
       // row [1, 4]: 2 * (1*1 + 4*2, 1*3 + 4*4) + (5, 10) = (23, 48)
       {23, 48, 29, 62, 35, 76}},
      {"sub and div by broadcast constants",
       [](ModelBuilder& m) {
         // The divisors are powers of two, so their reciprocals 0.5, 0.25 and 0.125 are exact and
         // the division may become a product without changing a bit. Third element: (3 - 4) *
         // 0.125 = -0.125.
         m.constant("c", {3}, {1, 2, 4}).constant("d", {1, 3}, {2, 4, 8});
         m.node("Sub", {"x", "c"}, "s");
         m.node("Div", {"s", "d"}, "y");
       },
       {"sub", "mul_broadcast"},
       {0, 0, -0.125F, 1.5F, 0.75F, 0.25F}},
      {"constant first, scalar",
       [](ModelBuilder& m) {
         // Here the constant is the left operand and a scalar. Multiplication commutes, so the
         // importer can still use the form that takes a computed tensor and a constant.
         m.constant("c", {}, {3});
         m.node("Mul", {"c", "x"}, "y");
       },
       {"mul_broadcast"},
       {3, 6, 9, 12, 15, 18}},
      // A divisor whose reciprocal is not exact: the division itself, not a product.
      {"division by a constant",
       [](ModelBuilder& m) {
         // None of 1/3, 1/7 and 1/10 is exact in binary. Multiplying by the rounded reciprocal
         // could differ from the division in the last bit, so the graph must keep a div here.
         m.constant("c", {1, 3}, {3, 7, 10});
         m.node("Div", {"x", "c"}, "y");
       },
       {"div"},
       {1.0F / 3.0F, 2.0F / 7.0F, 3.0F / 10.0F, 4.0F / 3.0F, 5.0F / 7.0F, 6.0F / 10.0F}},
      {"constant minus a computed tensor",
       [](ModelBuilder& m) {
         // c - x is expressed as x * -1 + c, since subtraction does not commute. First element: 1
         // * -1 + 10 = 9; last: 6 * -1 + 30 = 24.
         m.constant("c", {3}, {10, 20, 30});
         m.node("Sub", {"c", "x"}, "y");
       },
       {"mul_broadcast", "add_broadcast"},
       {9, 18, 27, 6, 15, 24}},
      {"product and sum of computed tensors",
       [](ModelBuilder& m) {
         // With no constant involved the plain element-wise kinds are expected, not the broadcast
         // ones. Last element: 6 * 6 - 6 = 30.
         m.node("Mul", {"x", "x"}, "s");
         m.node("Sub", {"s", "x"}, "y");
       },
       {"mul", "sub"},
       {0, 2, 6, 12, 20, 30}},
      {"division by a computed tensor",
       [](ModelBuilder& m) {
         m.node("Mul", {"x", "x"}, "s");
         m.node("Div", {"s", "x"}, "y");
       },
       {"mul", "div"},
       {1, 2, 3, 4, 5, 6}},
      {"softmax over the first axis",
       [](ModelBuilder& m) { set_int(m.node("Softmax", {"x"}, "y"), "axis", 0); },
       {"softmax"},
       {0.047425874F, 0.047425874F, 0.047425874F, 0.95257413F, 0.95257413F, 0.95257413F}},
      // x^T through a reshape to [3, 2] and back folds into nothing but the transpose.
      {"reshapes fold, transposes map",
       [](ModelBuilder& m) {
         // The Reshape goes to [1, 2, 3] and the Squeeze removes axis 0 again, which gives [2, 3].
         // The elements keep their order through both, so the transpose can read x directly.
         m.integers("to", {1, 2, 3}).integers("axes", {0});
         m.node("Reshape", {"x", "to"}, "r");
         m.node("Squeeze", {"r", "axes"}, "q");
         onnx::NodeProto& transpose = m.node("Transpose", {"q"}, "y");
         // The attribute is filled in by hand. ONNX attributes carry their type separately from
         // the value, so both the type and the ints have to be set.
         onnx::AttributeProto* perm = transpose.add_attribute();
         perm->set_name("perm");
         perm->set_type(onnx::AttributeProto::INTS);
         perm->add_ints(1);
         perm->add_ints(0);
       },
       {"transpose"},
       {1, 4, 2, 5, 3, 6}},
      // Shape, Gather, Concat and arithmetic on constants give the target [3, 2].
      {"shape chain folded",
       [](ModelBuilder& m) {
         // The indices are tensors of one element and not scalars, so each Gather returns a tensor
         // of rank 1, which Concat needs. Shape gives [2, 3], index 1 picks [3], index 0 picks
         // [2], and joined they form the target [3, 2].
         m.integers("one", {1}).integers("zero", {0}).integers("half", {2});
         m.node("Shape", {"x"}, "shape");
         onnx::NodeProto& gather = m.node("Gather", {"shape", "one"}, "columns");
         set_int(gather, "axis", 0);
         // An integer division, 3 / 2, whose result nothing reads. The expected list holds just
         // gelu, so this node must leave nothing in the graph.
         m.node("Div", {"columns", "half"}, "unused");
         m.node("Gather", {"shape", "zero"}, "rows");
         onnx::NodeProto& concat = m.node("Concat", {"columns", "rows"}, "target");
         set_int(concat, "axis", 0);
         // Gelu works element by element and the data order does not change, so the reshape to [3,
         // 2] needs no operation of its own.
         m.node("Reshape", {"x", "target"}, "r");
         set_text(m.node("Gelu", {"r"}, "y"), "approximate", "tanh");
       },
       {"gelu"},
       {vok_compiler::gelu(1), vok_compiler::gelu(2), vok_compiler::gelu(3), vok_compiler::gelu(4),
        vok_compiler::gelu(5), vok_compiler::gelu(6)}},
      {"erf form of gelu",
       [](ModelBuilder& m) {
         // The five nodes compute 0.5 * x * (1 + erf(x / sqrt(2))) and must be recognised as one
         // operation. x enters twice, at the Div and at the first Mul, and both must be the same
         // value for the pattern to hold.
         m.constant("root2", {}, {1.4142135F}).constant("one", {}, {1}).constant("half", {}, {0.5F});
         m.node("Div", {"x", "root2"}, "d");
         m.node("Erf", {"d"}, "e");
         m.node("Add", {"e", "one"}, "a");
         m.node("Mul", {"x", "a"}, "m");
         m.node("Mul", {"m", "half"}, "y");
       },
       {"gelu_erf"},
       {vok_compiler::gelu_erf(1), vok_compiler::gelu_erf(2), vok_compiler::gelu_erf(3), vok_compiler::gelu_erf(4),
        vok_compiler::gelu_erf(5), vok_compiler::gelu_erf(6)}},
      {"layer normalisation with gain and bias",
       [](ModelBuilder& m) {
         // With epsilon 0 the numbers can be checked by hand: the row [1, 2, 3] has mean 2 and
         // variance 2/3. The gain of 2 falls on the middle element, which is 0 after normalising,
         // and the bias adds 1 to the last one: 1.2247449 + 1 = 2.2247448 in float.
         m.constant("gain", {3}, {1, 2, 1}).constant("bias", {3}, {0, 0, 1});
         set_float(m.node("LayerNormalization", {"x", "gain", "bias"}, "y"), "epsilon", 0);
       },
       {"layer_norm", "mul_broadcast", "add_broadcast"},
       // each row is (-1, 0, 1) times sqrt(3/2) = 1.2247449
       {-1.2247449F, 0, 2.2247448F, -1.2247449F, 0, 2.2247448F}},
      // A gain of ones and a bias of zeros are left out.
      {"layer normalisation with the identity gain and bias",
       [](ModelBuilder& m) {
         // One of the zeros is -0.0, so the identity bias has to be recognised by value and not by
         // an all-zero bit pattern.
         m.constant("gain", {3}, {1, 1, 1}).constant("bias", {3}, {0, -0.0F, 0});
         set_float(m.node("LayerNormalization", {"x", "gain", "bias"}, "y"), "epsilon", 0);
       },
       {"layer_norm"},
       {-1.2247449F, 0, 1.2247449F, -1.2247449F, 0, 1.2247449F}},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_on_rows(c.build);
    ASSERT_TRUE(model) << model.error();
    // Compared before evaluating, so that a changed rewrite is reported together with any wrong
    // numbers it causes.
    EXPECT_EQ(op_names(model->graph), c.ops);
    const std::vector<float> y = evaluate_model(*model, x);
    // Must be fatal: the loop below indexes both vectors by the length of y.
    ASSERT_EQ(y.size(), c.expected.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], c.expected[i], 1e-6) << i;
  }
}

// Element-wise operations of two computed tensors where one broadcasts onto the other
// (numpy's alignment at the last axis): the smaller operand stays at its own shape and
// the graph broadcasts it; the result is what broadcasting the values gives.
TEST(ImportRewrites, ComputedOperandsBroadcast) {
  struct Case {
    const char* op;
    std::vector<std::int64_t> x;
    std::vector<std::int64_t> z;
    const char* kind;  // the graph operation
  };
  // The cases place the smaller operand on the right and on the left, and stretch leading, middle
  // and trailing unit dimensions. The smaller operand comes first just for Add and Mul, where
  // swapping the two does not change the result.
  const std::vector<Case> cases = {
      {"Add", {2, 3, 4}, {4}, "add_broadcast"},       {"Mul", {2, 3, 4}, {3, 1}, "mul_broadcast"},
      {"Sub", {2, 3, 4}, {1, 3, 4}, "sub"},           {"Div", {2, 3, 4}, {2, 3, 1}, "div"},
      {"Add", {4}, {2, 3, 4}, "add_broadcast"},       {"Mul", {1, 3, 1}, {2, 3, 4}, "mul_broadcast"},
      {"Div", {2, 1, 3, 4}, {1, 1, 1, 4}, "div"},
  };
  // The number of elements of a shape; empty dims give 1, the size of a scalar.
  const auto count = [](const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (const std::int64_t d : dims) n *= static_cast<std::size_t>(d);
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + testing::PrintToString(c.x) + " " + testing::PrintToString(c.z));
    ModelBuilder builder;
    builder.input("x", c.x).input("z", c.z);
    builder.node(c.op, {"x", "z"}, "y");
    builder.output("y");
    const Result<ImportedModel> model = import_model(builder.bytes());
    ASSERT_TRUE(model) << model.error();
    // The operands are reshaped to the shapes the operation takes, and nothing else is made.
    std::vector<std::string> kinds = op_names(model->graph);
    std::erase(kinds, "reshape");
    // With the reshapes removed exactly one operation may remain. An operand that was expanded by
    // an operation of its own would show up as a second entry.
    EXPECT_EQ(kinds, std::vector<std::string>{c.kind});
    std::vector<float> x(count(c.x));
    std::vector<float> z(count(c.z));
    // Neighbouring elements differ, so a wrong alignment changes the result. x runs 1, 2, 3 and z
    // runs 0.5, 2.5, 4.5; z has no zero, so the Div cases stay finite.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.0F + static_cast<float>(i);
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = 0.5F + 2.0F * static_cast<float>(i);
    // The result by the broadcasting rule, index by index.
    const std::size_t rank = std::max(c.x.size(), c.z.size());
    // Shapes are aligned at the last axis by filling up with ones on the left. Against a rank of
    // 3, {4} becomes {1, 1, 4} and {3, 1} becomes {1, 3, 1}.
    std::vector<std::int64_t> xs(rank - c.x.size(), 1), zs(rank - c.z.size(), 1), shape(rank);
    xs.insert(xs.end(), c.x.begin(), c.x.end());
    zs.insert(zs.end(), c.z.begin(), c.z.end());
    // Taking the larger dimension is right because in each case the two are equal or one of them
    // is 1. It would not detect shapes that do not broadcast.
    for (std::size_t k = 0; k < rank; ++k) shape[k] = std::max(xs[k], zs[k]);
    std::vector<float> expected(count(shape));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // Splits the flat index i into one index per axis, last axis first, and builds both
      // operands' flat positions on the way. For shape [2, 3, 4] and i = 17 the indices are 1, 1,
      // 1. An x of the full shape is read at 1 + 1*4 + 1*12 = 17, and a z of {3, 1} at 1.
      std::size_t rest = i, xi = 0, zi = 0, xstride = 1, zstride = 1;
      // Tests k before decreasing it, so the body sees rank - 1 down to 0 and the unsigned counter
      // does not wrap inside the loop.
      for (std::size_t k = rank; k-- > 0;) {
        const std::size_t index = rest % static_cast<std::size_t>(shape[k]);
        rest /= static_cast<std::size_t>(shape[k]);
        // An axis of length 1 adds nothing to the position, which repeats its one element along
        // the result. Its stride factor is 1 as well, so the outer axes are not disturbed.
        xi += (xs[k] == 1 ? 0 : index) * xstride;
        zi += (zs[k] == 1 ? 0 : index) * zstride;
        xstride *= static_cast<std::size_t>(xs[k]);
        zstride *= static_cast<std::size_t>(zs[k]);
      }
      const std::string op = c.op;
      // Div is the branch left over at the end, so a case with a further operator needs its own
      // branch here. op is a std::string so that == compares the text and not two pointers.
      expected[i] = op == "Add" ? x[xi] + z[zi] : op == "Sub" ? x[xi] - z[zi] : op == "Mul" ? x[xi] * z[zi] : x[xi] / z[zi];
    }
    const Result<vok_compiler::TensorValues> values = model_values(*model, {{"x", x}, {"z", z}});
    ASSERT_TRUE(values) << values.error();
    const Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values);
    ASSERT_TRUE(outputs) << outputs.error();
    // Each element is a single float operation on both sides, so the results can be required to
    // agree in every bit and no tolerance is needed.
    EXPECT_EQ(bit_patterns(outputs->front()), bit_patterns(expected));
  }
}

// A one-element constant of higher rank than the value it meets broadcasts: the result
// has numpy's shape, with leading unit dimensions, whether the nodes are fused into one
// operation or not. A Softmax over axis 0 then normalises over that unit axis: ones.
TEST(ImportShapes, LeadingUnitDimensionsOfConstantsAreKept) {
  // The Softmax that the test appends after build makes the rank of r visible in the values, while
  // shape checks it directly.
  struct Case {
    const char* label;
    std::vector<std::int64_t> x;
    std::function<void(ModelBuilder&)> build;  // from x to r, the value the Softmax reads
    vok_compiler::Shape shape;                 // numpy's shape of r
  };
  // The divisor has shape [1, 1, 1], so already d has shape [1, 2, 3] although x is [2, 3]. A
  // fused operation works on x itself, and the importer has to put the leading dimension back into
  // the shape of r.
  const auto gelu_erf = [](ModelBuilder& m) {
    m.constant("root2", {1, 1, 1}, {std::sqrt(2.0F)}).constant("one", {}, {1}).constant("half", {}, {0.5F});
    m.node("Div", {"x", "root2"}, "d");
    m.node("Erf", {"d"}, "e");
    m.node("Add", {"e", "one"}, "a");
    m.node("Mul", {"x", "a"}, "p");
    m.node("Mul", {"p", "half"}, "r");
  };
  // Computes 0.5 * x * (1 + tanh(k * (x + c * x^3))). The constant of rank 3 is the last one here,
  // so the rank grows at the final Mul and not at the first node as in the erf form.
  const auto gelu_tanh = [](ModelBuilder& m) {
    m.constant("c", {}, {0.044715F}).constant("k", {}, {0.7978845608F}).constant("one", {}, {1});
    m.constant("half", {1, 1, 1}, {0.5F});
    m.node("Mul", {"x", "x"}, "x2");
    m.node("Mul", {"x", "x2"}, "x3");
    m.node("Mul", {"x3", "c"}, "cx3");
    m.node("Add", {"x", "cx3"}, "s");
    m.node("Mul", {"s", "k"}, "ks");
    m.node("Tanh", {"ks"}, "t");
    m.node("Add", {"t", "one"}, "a");
    m.node("Mul", {"x", "a"}, "p");
    m.node("Mul", {"p", "half"}, "r");
  };
  // Layer normalisation written out: the deviation from the mean over the square root of variance
  // plus eps. The rank grows in the middle: v is [2, 1], adding eps of shape [1, 1, 1] makes it
  // [1, 2, 1], and the Div then gives [1, 2, 3].
  const auto layer_norm = [](ModelBuilder& m) {
    m.constant("two", {}, {2}).constant("eps", {1, 1, 1}, {1e-5F});
    // keepdims is left out and defaults to 1 in ONNX, so the mean is [2, 1] and can be subtracted
    // from each row of x.
    set_ints(m.node("ReduceMean", {"x"}, "mean"), "axes", {-1});
    m.node("Sub", {"x", "mean"}, "d");
    m.node("Pow", {"d", "two"}, "q");
    set_ints(m.node("ReduceMean", {"q"}, "v"), "axes", {-1});
    m.node("Add", {"v", "eps"}, "a");
    m.node("Sqrt", {"a"}, "s");
    m.node("Div", {"d", "s"}, "r");
  };
  // The same idea without the mean: x is multiplied by 1 / sqrt(mean(x^2) + eps). The reciprocal
  // is a node of its own with a constant numerator, so the pattern ends in a Mul and not in a Div.
  const auto rms_norm = [](ModelBuilder& m) {
    m.constant("two", {}, {2}).constant("eps", {1, 1, 1}, {1e-6F}).constant("one", {}, {1});
    m.node("Pow", {"x", "two"}, "q");
    set_ints(m.node("ReduceMean", {"q"}, "v"), "axes", {-1});
    m.node("Add", {"v", "eps"}, "a");
    m.node("Sqrt", {"a"}, "s");
    m.node("Div", {"one", "s"}, "inv");
    m.node("Mul", {"x", "inv"}, "r");
  };
  // Returns a build function for a given weight shape. dims is captured by value, since the
  // returned function runs long after this call has ended.
  const auto product = [](std::vector<std::int64_t> dims) {
    return [dims](ModelBuilder& m) {
      // The weight is inner x last, and the dimensions before those two must be 1, because the
      // value count below leaves them out. {1, 1, 3, 5} gives 3 * 5 = 15 values. The dims need a
      // rank of at least 2.
      const std::int64_t inner = dims[dims.size() - 2];
      m.constant("w", dims, std::vector<float>(static_cast<std::size_t>(inner * dims.back()), 0.25F));
      m.node("MatMul", {"x", "w"}, "r");
    };
  };
  // The matrix cases follow numpy's matmul: the unit batch of the weight goes in front of the
  // result, so [4, 3] x [1, 3, 5] is [1, 4, 5]. A vector counts as one row that is dropped
  // afterwards, so [4] x [1, 4, 5] is [1, 5].
  const std::vector<Case> cases = {
      {"gelu erf", {2, 3}, gelu_erf, {1, 2, 3}},
      {"gelu tanh", {2, 3}, gelu_tanh, {1, 2, 3}},
      {"layer norm", {2, 3}, layer_norm, {1, 2, 3}},
      {"rms norm", {2, 3}, rms_norm, {1, 2, 3}},
      {"gelu erf of a larger rank", {1, 1, 1, 2, 3}, gelu_erf, {1, 1, 1, 2, 3}},
      {"matrix times a weight with a unit batch", {4, 3}, product({1, 3, 5}), {1, 4, 5}},
      {"batch times a weight with two unit batches", {2, 4, 3}, product({1, 1, 3, 5}), {1, 2, 4, 5}},
      {"vector times a weight with a unit batch", {4}, product({1, 4, 5}), {1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModelBuilder builder;
    builder.input("x", c.x);
    c.build(builder);
    // If the leading dimension were lost, axis 0 would be the next one, for example the two rows
    // of [2, 3], and the results would be shares below 1.
    set_int(builder.node("Softmax", {"r"}, "y"), "axis", 0);
    builder.output("y");
    const Result<ImportedModel> model = import_model(builder.bytes());
    ASSERT_TRUE(model) << model.error();
    ASSERT_EQ(model->outputs.size(), 1U);
    EXPECT_EQ(model->outputs[0].shape, c.shape);
    std::size_t count = 1;
    for (const std::int64_t d : c.x) count *= static_cast<std::size_t>(d);
    std::vector<float> x(count);
    // Values rise in steps of 0.25 from -1, so no row is constant and the normalisations do not
    // divide nothing by nearly nothing.
    for (std::size_t i = 0; i < count; ++i) x[i] = 0.25F * static_cast<float>(i) - 1.0F;
    const std::vector<float> y = evaluate_model(*model, x);
    std::size_t elements = 1;
    for (const std::uint64_t d : c.shape) elements *= d;
    // An exact comparison is possible because a softmax over a single element divides a number by
    // itself. The vector lengths are compared as well, which checks the element count of shape.
    EXPECT_EQ(y, std::vector<float>(elements, 1.0F));
  }
}

// A packed projection x W + b [.., 3n] sliced into its three parts is one weight, one
// product and three slices of its result, and each part has the bits of its own product
// x W_i + b_i: every element is the same sum.
TEST(ImportRewrites, PackedProjectionIsOneProductSliced) {
  const std::vector<float> w = {0.5F, -1.25F, 2, 0.1F, 3, -0.7F, 1.5F, 0.3F, -2, 0.9F, 1.1F, 0.2F,
                                -0.4F, 0.6F, 1.7F, -1.9F, 0.05F, 2.5F};  // [3, 6]
  const std::vector<float> b = {0.01F, -0.02F, 0.3F, 0.4F, -0.5F, 0.6F};
  ModelBuilder packed;
  // The same values go into two models: packed computes everything with one [3, 6] weight and
  // slices afterwards, separate has three [3, 2] weights with a product each.
  packed.input("x", {2, 3}).constant("w", {3, 6}, w).constant("b", {6}, b).integers("axes", {-1});
  packed.node("MatMul", {"x", "w"}, "p");
  packed.node("Add", {"p", "b"}, "q");
  ModelBuilder separate;
  separate.input("x", {2, 3});
  // Part k covers columns 2k to 2k + 2, the end excluded: 0 to 2, 2 to 4 and 4 to 6. The loop
  // extends both models in step, so their outputs come in the same order.
  for (int part = 0; part < 3; ++part) {
    const std::string k = std::to_string(part);
    packed.integers("s" + k, {2 * part}).integers("e" + k, {2 * part + 2});
    packed.node("Slice", {"q", "s" + k, "e" + k, "axes"}, "y" + k);
    std::vector<float> wk;
    // Cuts the part's two columns out of each row of w. For part 1 these are (2, 0.1), (-2, 0.9)
    // and (1.7, -1.9).
    for (int row = 0; row < 3; ++row) wk.insert(wk.end(), w.begin() + row * 6 + 2 * part, w.begin() + row * 6 + 2 * part + 2);
    separate.constant("w" + k, {3, 2}, wk).constant("b" + k, {2}, {b[2 * part], b[2 * part + 1]});
    separate.node("MatMul", {"x", "w" + k}, "p" + k);
    separate.node("Add", {"p" + k, "b" + k}, "y" + k);
    packed.output("y" + k);
    separate.output("y" + k);
  }
  const Result<ImportedModel> one = import_model(packed.bytes());
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(op_names(one->graph), (std::vector<std::string>{"matmul", "add_broadcast", "slice", "slice", "slice"}));
  // The weights are w and b alone. The slice bounds and axes are used up during the import and
  // must not stay behind as weights.
  EXPECT_EQ(one->weights.size(), 2U);
  const Result<ImportedModel> three = import_model(separate.bytes());
  ASSERT_TRUE(three) << three.error();
  const std::vector<float> x = {1.5F, -2.25F, 0.75F, 3.1F, 0.2F, -1.3F};
  // Evaluates a model on x and joins the bits of its outputs in output order, so that two models
  // with several outputs can be compared in one step.
  const auto run = [&](const ImportedModel& model) {
    const Result<vok_compiler::TensorValues> values = model_values(model, {{"x", x}});
    EXPECT_TRUE(values) << values.error();
    const Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model.graph, *values);
    EXPECT_TRUE(outputs) << outputs.error();
    std::vector<std::uint32_t> bits;
    for (const std::vector<float>& output : *outputs) {
      const std::vector<std::uint32_t> part = bit_patterns(output);
      bits.insert(bits.end(), part.begin(), part.end());
    }
    return bits;
  };
  const std::vector<std::uint32_t> sliced = run(*one);
  // Three outputs of shape [2, 2]. Checking the length first rules out that two equally incomplete
  // results pass the comparison below.
  EXPECT_EQ(sliced.size(), 12U);
  EXPECT_EQ(sliced, run(*three));
}

// Each activation operator becomes its graph operation, with its attributes, and
// evaluates to the reference kernel's bits on negative, signed-zero and large values.
TEST(ImportRewrites, ActivationsMapToTheirOperations) {
  // -0.0 is there for the sign of zero, which a comparison of bits sees, and 40 for the range in
  // which sigmoid and tanh have reached their limit.
  const std::vector<float> x = {-3, -1, -0.0F, 0.5F, 2, 40};
  struct Case {
    const char* label;
    std::function<void(ModelBuilder&)> build;  // x is [2, 3]; the model's output is y
    std::vector<std::string> ops;
    std::function<float(float)> kernel;
  };
  // The table holds LeakyRelu and Gelu both with and without their attribute. A default that is
  // wrong or an attribute that is ignored would change the bits or the kind.
  const std::vector<Case> cases = {
      {"Relu", [](ModelBuilder& m) { m.node("Relu", {"x"}, "y"); }, {"relu"},
       [](float v) { return vok_compiler::relu(v); }},
      {"Sigmoid", [](ModelBuilder& m) { m.node("Sigmoid", {"x"}, "y"); }, {"sigmoid"},
       [](float v) { return vok_compiler::sigmoid(v); }},
      {"Tanh", [](ModelBuilder& m) { m.node("Tanh", {"x"}, "y"); }, {"tanh"},
       [](float v) { return vok_compiler::tanh(v); }},
      {"LeakyRelu with alpha", [](ModelBuilder& m) { set_float(m.node("LeakyRelu", {"x"}, "y"), "alpha", 0.3F); },
       {"leaky_relu"}, [](float v) { return vok_compiler::leaky_relu(v, 0.3F); }},
      {"LeakyRelu default alpha 0.01", [](ModelBuilder& m) { m.node("LeakyRelu", {"x"}, "y"); }, {"leaky_relu"},
       [](float v) { return vok_compiler::leaky_relu(v, 0.01F); }},
      {"Gelu exact by default", [](ModelBuilder& m) { m.node("Gelu", {"x"}, "y"); }, {"gelu_erf"},
       [](float v) { return vok_compiler::gelu_erf(v); }},
      {"Gelu approximate none", [](ModelBuilder& m) { set_text(m.node("Gelu", {"x"}, "y"), "approximate", "none"); },
       {"gelu_erf"}, [](float v) { return vok_compiler::gelu_erf(v); }},
      {"Gelu approximate tanh", [](ModelBuilder& m) { set_text(m.node("Gelu", {"x"}, "y"), "approximate", "tanh"); },
       {"gelu"}, [](float v) { return vok_compiler::gelu(v); }},
      // SiLU as PyTorch exports it: x * Sigmoid(x).
      {"SiLU as Sigmoid and Mul",
       [](ModelBuilder& m) {
         // Both nodes must join into one silu. A sigmoid or mul left in the graph would fail the
         // comparison of kinds even if the values agreed.
         m.node("Sigmoid", {"x"}, "s");
         m.node("Mul", {"x", "s"}, "y");
       },
       {"silu"}, [](float v) { return vok_compiler::silu(v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_on_rows(c.build);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(op_names(model->graph), c.ops);
    std::vector<float> expected;
    // The expected values come from the reference kernels, called on one element at a time. The
    // test therefore checks the mapping and the attributes, not the accuracy of the kernels.
    for (const float v : x) expected.push_back(c.kernel(v));
    EXPECT_EQ(bit_patterns(evaluate_model(*model, x)), bit_patterns(expected));
  }
}

TEST(ImportRewrites, DynamicDimensionsFixedByTheCaller) {
  ModelBuilder builder;
  // The first dimension is dynamic and called d0; the second is fixed at 3.
  builder.input("x", {0, 3});
  builder.node("Gelu", {"x"}, "y");
  builder.output("y");
  EXPECT_EQ(import_model(builder.bytes()).error(),
            CompileError::graph("input x: dynamic dimension d0 (give the input's shape: --input-shape x=D0,D1 on the "
                                "command line, input_shapes={\"x\": (D0, D1)} in Python)"));
  // The first member of the options gives shapes by input name. With [4, 3] for x nothing is
  // unknown any more and the import succeeds.
  const Result<ImportedModel> model = import_model(builder.bytes(), {{{"x", {4, 3}}}, {}, {}});
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->inputs, (std::vector<ModelTensor>{{"x", {4, 3}, vok_compiler::TensorId{0}}}));
  // Tensor 0 is the input and tensor 1 the result of the Gelu, so the given shape must have been
  // carried through the node and not just stored on the input.
  EXPECT_EQ(model->graph.tensors[1].shape, (vok_compiler::Shape{4, 3}));
  // A given shape may fill in dynamic dimensions but not change fixed ones: 2 contradicts the
  // model's 3. In the message a dynamic dimension is written as 0.
  EXPECT_EQ(import_model(builder.bytes(), {{{"x", {4, 2}}}, {}, {}}).error(),
            CompileError::graph("input x: shape [4, 2] disagrees with the model's [0, 3]"));
}

// The refusal of an input whose shape is not fully known says how to give it, on the
// command line and in Python, with as many dimensions as the input has.
TEST(ImportRefusals, DynamicShapeNamesTheOptionThatFixesIt) {
  struct Case {
    const char* label;
    std::vector<std::int64_t> dims;  // 0: dynamic; none at all: no shape
    std::string message;
  };
  // For rank 1 the Python hint is (D0,) with a comma, since (D0) without one is just a number in
  // brackets and not a tuple.
  const std::vector<Case> cases = {
      {"rank 1", {0}, "input x: dynamic dimension d0 (give the input's shape: --input-shape x=D0 on the command line, "
                      "input_shapes={\"x\": (D0,)} in Python)"},
      {"rank 3", {4, 3, 0}, "input x: dynamic dimension d2 (give the input's shape: --input-shape x=D0,D1,D2 on the "
                            "command line, input_shapes={\"x\": (D0, D1, D2)} in Python)"},
      {"no shape", {}, "input x: no shape (give the input's shape: --input-shape x=D0,D1,... on the command line, "
                       "input_shapes={\"x\": (D0, D1, ...)} in Python)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    onnx::ModelProto model = model_with_input(c.dims);
    // Clearing the shape is different from giving one without dimensions: the rank itself is now
    // unknown, so the message can just show D0, D1 and dots.
    if (c.dims.empty()) model.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->clear_shape();
    for (int i = 0; i < static_cast<int>(c.dims.size()); ++i) {
      if (c.dims[static_cast<std::size_t>(i)] == 0) {
        // In ONNX a dimension holds either a value or a name, so setting the name replaces the 0
        // that was there.
        model.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()
            ->mutable_dim(i)->set_dim_param("d" + std::to_string(i));
      }
    }
    // Relu itself can be imported, so the refusal can come from the input alone.
    add_node(model, "Relu", {"x"}, "y");
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), CompileError::graph(c.message));
  }
}

// Every node no lowering maps is named in one refusal, by operator in the order first
// met, however late in the graph (the first five names of each operator); one alone
// keeps the message of a single node.
TEST(ImportRefusals, EveryUnsupportedOperatorAtOnce) {
  // The first Relu and the final Add are supported and must not be listed, even though the Add
  // reads the result of an unsupported node. The two Foo nodes are not neighbours, which shows
  // that nodes are grouped by operator.
  ModelBuilder builder;
  builder.input("x", {2, 3});
  builder.node("Relu", {"x"}, "sliced");
  builder.node("Foo", {"x"}, "a1");
  builder.node("Bar", {"a1"}, "c1");
  builder.node("Foo", {"c1"}, "b1");
  // Gelu exists in the default domain, but an operator is identified by domain and name together.
  // In another domain it is unsupported, and the message puts the domain in front.
  builder.node("Gelu", {"b1"}, "d1").set_domain("com.example");
  builder.node("Add", {"d1", "sliced"}, "y");
  builder.output("y");
  EXPECT_EQ(import_model(builder.bytes()).error(),
            CompileError::graph("unsupported operators: Foo (2 nodes: /a1, /b1), Bar (1 node: /c1), "
                                "com.example.Gelu (1 node: /d1)"));
  // One operator with two nodes already takes the plural form with a count. The form for a single
  // node applies just when one node in all is unsupported.
  ModelBuilder two;
  two.input("x", {2, 3});
  two.node("Foo", {"x"}, "a1");
  two.node("Foo", {"a1"}, "y");
  two.output("y");
  EXPECT_EQ(import_model(two.bytes()).error(), CompileError::graph("unsupported operators: Foo (2 nodes: /a1, /y)"));
  ModelBuilder many;
  many.input("x", {2, 3});
  std::string last = "x";
  // Seven Foo nodes in a chain, more than the five whose names are written out. The message must
  // still give the full count of 7 and end the names with dots.
  for (int i = 0; i < 7; ++i) {
    many.node("Foo", {last}, "f" + std::to_string(i));
    last = "f" + std::to_string(i);
  }
  many.node("Relu", {last}, "y");
  many.output("y");
  EXPECT_EQ(import_model(many.bytes()).error(),
            CompileError::graph("unsupported operators: Foo (7 nodes: /f0, /f1, /f2, /f3, /f4, ...)"));
}

// The list of supported operators is the lowering table: an operator is listed exactly
// when a node of it is not refused as unsupported, each once, with its opsets in order.
TEST(SupportedOperators, AreTheOperatorsTheImporterMaps) {
  const std::vector<SupportedOperator> listed = supported_operators();
  std::set<std::string> names;
  for (const SupportedOperator& op : listed) {
    SCOPED_TRACE(std::string(op.name));
    // insert() returns false in second when the name is already there, so this is the check for
    // duplicates.
    EXPECT_TRUE(names.insert(std::string(op.name)).second);
    EXPECT_GE(op.first_opset, 1);
    EXPECT_LE(op.first_opset, op.last_opset);
  }
  // Operators of ONNX's default domain, mapped or not.
  const std::vector<std::string> candidates = {
      "Abs", "Add", "And", "ArgMax", "AveragePool", "BatchNormalization", "Cast", "Ceil", "Celu", "Clip",
      "Concat", "Constant", "ConstantOfShape", "Conv", "ConvTranspose", "Cos", "CumSum", "DepthToSpace", "Div",
      "Dropout", "Einsum", "Elu", "Equal", "Erf", "Exp", "Expand", "Flatten", "Floor", "Gather", "GatherElements",
      "Gelu", "Gemm", "GlobalAveragePool", "GlobalMaxPool", "Greater", "HardSigmoid", "Identity",
      "InstanceNormalization", "LayerNormalization", "LeakyRelu", "Less", "Log", "LogSoftmax", "MatMul", "Max",
      "MaxPool", "Min", "Mod", "Mul", "Neg", "Not", "Or", "Pad", "Pow", "Range", "Reciprocal", "ReduceMax",
      "ReduceMean", "ReduceSum", "Relu", "Reshape", "Resize", "ScatterND", "Shape", "Sigmoid", "Sign", "Sin",
      "Slice", "Softmax", "Softplus", "Split", "Sqrt", "Squeeze", "Sub", "Tanh", "Tile", "TopK", "Transpose",
      "Trilu", "Unsqueeze", "Where", "Acos", "Acosh", "Asin", "Asinh", "Atan", "Atanh", "Cosh", "HardSwish",
      "Mish", "Round", "Selu", "Shrink", "Sinh", "Softsign", "Tan", "ThresholdedRelu", "PRelu", "LessOrEqual",
      "GreaterOrEqual", "Xor", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum", "ReduceLogSumExp",
      "ReduceSumSquare", "Size", "Sum", "Mean", "Hardmax", "SpaceToDepth", "MeanVarianceNormalization", "LRN", "GRU", "RNN", "LSTM", "Upsample"};
  // Collects the candidates that the importer did not refuse as unsupported, for the comparison of
  // both sets at the end.
  std::set<std::string> mapped;
  for (const std::string& op : candidates) {
    SCOPED_TRACE(op);
    ModelBuilder builder;
    builder.input("x", {2, 3});
    // The node has one input and no attributes whatever the operator is. Many supported operators
    // are refused for that reason, for instance for a missing operand, so a failed import alone
    // does not mean that an operator is unmapped.
    builder.node(op, {"x"}, "y");
    builder.output("y");
    const Result<ImportedModel> model = import_model(builder.bytes());
    // Just this exact message counts as unsupported; another error means that a lowering was found
    // and then rejected the node. The error is read after !model, so it is not touched on a
    // successful import.
    const bool refused = !model && model.error().message == "node /y: unsupported operator " + op;
    EXPECT_EQ(!refused, names.contains(op));
    if (!refused) mapped.insert(op);
  }
  // Every listed operator was among the candidates, so the list holds nothing else.
  EXPECT_EQ(mapped, names);
}

TEST(ImportRefusals, NameTheNodeOrInput) {
  struct Case {
    const char* label;
    // Unlike the cases above, each one declares its own inputs, because some are about the input
    // itself. The loop adds just the output y.
    std::function<void(ModelBuilder&)> build;  // after nothing: add inputs, nodes, output y
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unsupported operator",
       [](ModelBuilder& m) { m.input("x", {2, 3}).node("Unique", {"x"}, "y"); },
       "node /y: unsupported operator Unique"},
      {"other domain",
       [](ModelBuilder& m) { m.input("x", {2, 3}).node("Gelu", {"x"}, "y").set_domain("com.example"); },
       "node /y: unsupported operator com.example.Gelu"},
      {"non-float input",
       [](ModelBuilder& m) { m.input("x", {2, 3}, onnx::TensorProto::INT64).node("Gelu", {"x"}, "y"); },
       "input x: non-float tensor (element type int64)"},
      // Element types by name, with the node that reads the constant.
      {"float16 constant",
       [](ModelBuilder& m) {
         // The constant is a Constant node and not an initializer, so the message can name the
         // node /h and its attribute value. The tensor has no dims and one element, so its element
         // type is the one reason for the refusal.
         m.input("x", {2, 3});
         onnx::AttributeProto* value = m.node("Constant", {}, "h").add_attribute();
         value->set_name("value");
         value->set_type(onnx::AttributeProto::TENSOR);
         value->mutable_t()->set_data_type(onnx::TensorProto::FLOAT16);
         value->mutable_t()->add_int32_data(0);
         m.node("Add", {"x", "h"}, "y");
       },
       "node /h: value: element type float16 is not supported (float, double, int32, int64 and bool are)"},
      {"pad of a mode the graph lacks",
       [](ModelBuilder& m) {
         // ONNX lists the padding at the start of every axis and then at the end: no rows, and one
         // column on each side. These amounts are valid, so the mode is what gets refused.
         m.input("x", {2, 3}).integers("p", {0, 1, 0, 1});
         onnx::AttributeProto* mode = m.node("Pad", {"x", "p"}, "y").add_attribute();
         mode->set_name("mode");
         mode->set_type(onnx::AttributeProto::STRING);
         mode->set_s("wrap");
       },
       "node /y: unsupported Pad mode wrap"},
      {"resize by computed scales",
       [](ModelBuilder& m) {
         // s is an input of the model, so its values are not known during the import and the
         // output shape cannot be worked out.
         m.input("x", {1, 1, 2, 2}).input("s", {4});
         m.node("Resize", {"x", "", "s"}, "y");
       },
       "node /y: input s must be a constant"},
      {"batched product with other leading dimensions",
       [](ModelBuilder& m) {
         // The matrix parts fit, 3 x 4 times 4 x 5. The leading dimensions 2 and 3 are neither
         // equal nor 1, so the batches are the reason for the refusal.
         m.input("x", {2, 3, 4}).input("z", {3, 4, 5}).node("MatMul", {"x", "z"}, "y");
       },
       "node /y: unsupported broadcast of batch dimensions [2, 3, 4] x [3, 4, 5]"},
      {"unknown value",
       [](ModelBuilder& m) { m.input("x", {2, 3}).node("Gelu", {"nowhere"}, "y"); },
       "node /y: unknown input nowhere"},
      // The decomposed layer normalisation with its first mean read from nothing: the
      // pattern does not match (and reads no input that is not there).
      {"node without inputs",
       [](ModelBuilder& m) {
         // Everything after the first ReduceMean is well formed, so the matcher has reason to walk
         // back as far as that node. The message must come from the node itself, /m, and not from
         // the Div at the end.
         m.input("x", {2, 3}).constant("two", {}, {2}).constant("eps", {}, {1e-5F});
         m.node("ReduceMean", {}, "m");
         m.node("Sub", {"x", "m"}, "d");
         m.node("Pow", {"d", "two"}, "p");
         m.node("ReduceMean", {"p"}, "v");
         m.node("Add", {"v", "eps"}, "a");
         m.node("Sqrt", {"a"}, "s");
         m.node("Div", {"d", "s"}, "y");
       },
       "node /m: ReduceMean needs an input"},
      // No element ceiling on what the file holds: the shape is checked against the data.
      {"initializer larger than its data",
       [](ModelBuilder& m) { m.input("x", {2, 3}).constant("w", {std::int64_t{1} << 27}, {}).node("Add", {"x", "w"}, "y"); },
       "node /y: initializer w: data does not match the shape [134217728]"},
      {"gather index out of range",
       [](ModelBuilder& m) {
         // Shape gives the two elements [2, 3], so index 5 lies beyond them. The Gather is
         // computed during the import, and that is where the range is checked.
         m.input("x", {2, 3}).integers("i", {5});
         m.node("Shape", {"x"}, "s");
         m.node("Gather", {"s", "i"}, "y");
       },
       "node /y: index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ModelBuilder builder;
    c.build(builder);
    builder.output("y");
    const Result<ImportedModel> model = import_model(builder.bytes());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), CompileError::graph(c.message));
  }
}

// The lowerings that take another way when an operand is computed (Concat, Gather, Cast,
// Where) refuse an operand that is not there by its name, the first such operand in
// input order (Where: the condition before the values), whichever way the others lead.
TEST(ImportRefusals, AnOperandThatIsNotThereIsNamed) {
  struct Case {
    const char* op;
    std::vector<std::string> inputs;
    std::string missing;
  };
  // Each operator appears with the missing operand in different positions, next to a constant (w,
  // c) or a computed tensor (x). In the case with both gone and lost missing, the condition gone
  // is the one to be reported.
  const std::vector<Case> cases = {
      {"Concat", {"gone", "x"}, "gone"},     {"Concat", {"x", "gone"}, "gone"},
      {"Gather", {"gone", "x"}, "gone"},     {"Gather", {"w", "gone"}, "gone"},
      {"Cast", {"gone"}, "gone"},            {"Where", {"gone", "lost", "x"}, "gone"},
      {"Where", {"c", "gone", "x"}, "gone"}, {"Where", {"c", "x", "gone"}, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + std::string(" reading ") + c.inputs[0] + ", " + c.inputs.back());
    ModelBuilder builder;
    // One set of values serves every case: x is computed, w and c are constants. A case just uses
    // those it names, and the others must not disturb the import.
    builder.input("x", {2, 3}).constant("w", {2, 3}, {1, 2, 3, 4, 5, 6}).booleans("c", {2, 3}, {1, 0, 1, 0, 1, 0}, true);
    builder.node(c.op, c.inputs, "y");
    builder.output("y");
    const Result<ImportedModel> model = import_model(builder.bytes());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), CompileError::graph("node /y: unknown input " + c.missing));
  }
}

TEST(ImportRefusals, MalformedAndTruncatedFiles) {
  std::ifstream file(fixture_path("mlp_gelu_tanh.onnx"), std::ios::binary);
  // The brackets around the first iterator are needed. Without them the line would declare a
  // function and not a vector.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Guards the loop below, which would pass without checking anything if the fixture could not be
  // read and bytes were empty.
  ASSERT_GT(bytes.size(), 1000U);
  const std::string malformed = "model: not an ONNX model file (malformed or truncated)";
  // Every cut through the file either fails to parse or leaves a model that is refused
  // with a message; none is taken for the whole model.
  for (std::size_t length = 0; length < bytes.size(); length += 97) {
    SCOPED_TRACE(length);
    const Result<ImportedModel> model = import_model(std::span(bytes).first(length));
    EXPECT_FALSE(model);
  }
  // A cut just before the end falls inside the data and makes the parse itself fail, so here the
  // exact message can be required.
  EXPECT_EQ(import_model(std::span(bytes).first(bytes.size() - 3)).error(), CompileError::graph(malformed));
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_EQ(import_model(garbage).error(), CompileError::graph(malformed));
  // A file that cannot be read is told apart from one that cannot be parsed, and its message
  // starts with the path.
  EXPECT_EQ(import_model_file("/nonexistent/model.onnx").error(),
            CompileError::graph("/nonexistent/model.onnx: cannot read"));
}

TEST(ImportFixtures, ModelInputsAndOutputs) {
  const Result<ImportedModel> model = import_model_file(fixture_path("encoder_post_4heads_3d.onnx"));
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->inputs.size(), 1U);
  EXPECT_EQ(model->inputs[0].name, "x");
  EXPECT_EQ(model->inputs[0].shape, (vok_compiler::Shape{1, 8, 32}));
  // The model's shape and the graph's shape differ on purpose: callers see [1, 8, 32] as in the
  // file, while the graph works on [8, 32] without the unit batch. Both hold 256 elements.
  EXPECT_EQ(model->graph.tensors[model->inputs[0].tensor.value].shape, (vok_compiler::Shape{8, 32}));
  ASSERT_EQ(model->outputs.size(), 1U);
  EXPECT_EQ(model->outputs[0].name, "y");
  // The graph's outputs and the model's outputs must refer to the same tensor, since results are
  // computed through one and named through the other.
  EXPECT_EQ(model->graph.outputs, std::vector<vok_compiler::TensorId>{model->outputs[0].tensor});
  // Every weight has a value of its element count, and nothing else has one.
  std::size_t weights = 0;
  // Counting the graph's weight tensors and finding each one in the store shows one direction. The
  // equal sizes after the loop show the other: the store has no value without a tensor.
  for (const vok_compiler::Tensor& tensor : model->graph.tensors) {
    if (tensor.kind != vok_compiler::TensorKind::Weight) continue;
    ++weights;
    ASSERT_TRUE(model->weights.contains(tensor.id)) << tensor.name;
    EXPECT_EQ(model->weights.elements(tensor.id), tensor.elements()) << tensor.name;
    const Result<std::vector<float>> values = model->weights.values(tensor.id);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(values->size(), tensor.elements()) << tensor.name;
  }
  EXPECT_EQ(model->weights.size(), weights);
  // Four heads, one softmax over the scores of all of them, [4, 8, 8].
  std::vector<vok_compiler::Shape> scores;
  // Gathers the output shape of each softmax. A single entry [4, 8, 8] means that the heads stay
  // together in one operation; one softmax per head would give four entries.
  for (const vok_compiler::Op& op : model->graph.ops) {
    if (std::holds_alternative<vok_compiler::Softmax>(op.kind)) scores.push_back(model->graph.tensors[op.output.value].shape);
  }
  EXPECT_EQ(scores, (std::vector<vok_compiler::Shape>{{4, 8, 8}}));
  EXPECT_EQ(model_values(*model, {}).error(), CompileError::graph("missing model input x"));
  // x is given with no values at all, yet the message is about z. A name the model does not have
  // is reported ahead of the wrong length of x.
  EXPECT_EQ(model_values(*model, {{"x", {}}, {"z", {}}}).error(), CompileError::graph("unknown model input z"));
}

// Moving the weights out gives exactly the values copying gives, the same errors, and
// leaves the model without weights (so that they are held once).
TEST(ImporterTest, ModelValuesMovedOutEqualThoseCopied) {
  // Not const, since the test later moves from it.
  Result<ImportedModel> model = import_model_file(fixture_path("mlp_gelu_tanh.onnx"));
  ASSERT_TRUE(model) << model.error();
  // Without this the check for empty weights at the end would mean nothing on a model that had
  // none to begin with.
  ASSERT_FALSE(model->weights.empty());
  const std::map<std::string, std::vector<float>> inputs = read_arrays(fixture_path("mlp_gelu_tanh.input.json"));
  const Result<vok_compiler::TensorValues> copied = model_values(*model, inputs);
  ASSERT_TRUE(copied) << copied.error();
  // A copy is used up here, so that the error of the moving overload can be tested while the
  // original keeps its weights for the real comparison.
  ImportedModel refused = *model;
  EXPECT_EQ(model_values(std::move(refused), {}).error(), CompileError::graph("missing model input x"));
  // std::move picks the overload that takes the weights out of the model. The copying call came
  // first, because after this line there is nothing left to copy.
  const Result<vok_compiler::TensorValues> moved = model_values(std::move(*model), inputs);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, *copied);
  EXPECT_TRUE(model->weights.empty());  // NOLINT(bugprone-use-after-move): only the weights move
  EXPECT_FALSE(model->graph.ops.empty());
}

// The progress callback sees the node count from 0 to the total, never backwards, every
// call with the same total, on a model of 250 nodes (so that hundredths are not every node)
// and on a refused one (no completion then).
TEST(ImporterTest, ProgressGoesFromNothingToEveryNode) {
  ModelBuilder builder;
  builder.input("x", {2, 3});
  std::string last = "x";
  // A chain of 250 supported nodes, each reading the one before it.
  for (int i = 0; i < 250; ++i) {
    const std::string next = "r" + std::to_string(i);
    builder.node("Relu", {last}, next);
    last = next;
  }
  builder.output(last);
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  ImportOptions options;
  // The callback stores into calls by reference, so calls must outlive options, which it does by
  // being declared first.
  options.progress = [&calls](std::size_t done, std::size_t total) { calls.emplace_back(done, total); };
  const std::vector<std::uint8_t> bytes = builder.bytes();
  ASSERT_TRUE(import_model(bytes, options));
  ASSERT_GE(calls.size(), 3U);
  // Far fewer than the 251 calls that one per node would give. The limit leaves room for a first
  // call at 0 and about one for each hundredth.
  EXPECT_LE(calls.size(), 102U);
  EXPECT_EQ(calls.front(), (std::pair<std::size_t, std::size_t>{0, 250}));
  EXPECT_EQ(calls.back(), (std::pair<std::size_t, std::size_t>{250, 250}));
  for (std::size_t i = 1; i < calls.size(); ++i) {
    // Strictly less, so a count must not be reported twice either.
    EXPECT_LT(calls[i - 1].first, calls[i].first);
    EXPECT_EQ(calls[i].second, 250U);
  }

  // Extends the same model with an unsupported node 251 and gives it a name, which the message
  // must use in place of one made from the output.
  builder.node("Unique", {last}, "y").set_name("/bad");
  builder.output("y");
  // Drops the calls of the first import; otherwise its final 250 of 250 would be mixed with those
  // of the refused one.
  calls.clear();
  const Result<ImportedModel> refused = import_model(builder.bytes(), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CompileError::graph("node /bad: unsupported operator Unique"));
  ASSERT_FALSE(calls.empty());
  // Equal numbers would tell the caller that the import had finished.
  EXPECT_LT(calls.back().first, calls.back().second);
}

// Computed tensors masked, split, cast and sliced: the graph operations they become, the
// weights they leave (a mask as small as its condition), and the values bit for bit.
TEST(ImportComputedTensors, OperationsWeightsAndValues) {
  const std::vector<float> x = {-3, -1, -0.0F, 0.5F, 2, 40};  // x is [2, 3]
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Its entries are 0, 1 and 2, so the products with x are exact. The full result is [-3, -1, -0,
  // -6] and [0.5, 2, 40, 1], of which the cases below take parts.
  const std::vector<float> w = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0};  // [3, 4]: exact products
  struct Case {
    const char* label;
    std::function<void(ModelBuilder&)> build;  // the model's output is y
    std::vector<std::string> ops;
    // Listed in tensor order. The shapes show what the import stores: a fill value stays a single
    // element and a mask keeps its own shape.
    std::vector<vok_compiler::Shape> weights;  // the shapes of the graph's weights
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"Where filling -inf where a bool mask (int32 field) holds",
       [](ModelBuilder& m) {
         // The mask holds at positions 0, 2 and 5, which become -inf. The fill comes out as a
         // weight of shape [1] although it is a scalar in the model.
         m.booleans("m", {2, 3}, {1, 0, 1, 0, 0, 1}, false).constant("f", {}, {-inf});
         m.node("Where", {"m", "f", "x"}, "y");
       },
       {"where"}, {{1}, {2, 3}}, {-inf, -1, -inf, 0.5F, 2, -inf}},
      // The chosen elements are copied: a chosen -0 stays -0.
      {"Where keeping x where a bool mask (raw bytes) holds",
       [](ModelBuilder& m) {
         // The same mask with the branches exchanged: x is kept at 0, 2 and 5, and 7 goes
         // everywhere else.
         m.booleans("m", {2, 3}, {1, 0, 1, 0, 0, 1}, true).constant("f", {1}, {7});
         m.node("Where", {"m", "x", "f"}, "y");
       },
       {"where"}, {{1}, {2, 3}}, {-3, 7, -0.0F, 7, 7, 40}},
      {"Where with a mask of one row over every row",
       [](ModelBuilder& m) {
         // The mask stays [3] and is not written out to [2, 3]. It holds for column 1, so -1 and 2
         // become -2.
         m.booleans("m", {3}, {0, 1, 0}, true).constant("f", {}, {-2});
         m.node("Where", {"m", "f", "x"}, "y");
       },
       {"where"}, {{1}, {3}}, {-3, -2, -0.0F, 0.5F, -2, 40}},
      {"Split of a pending product: one product, then its slices",
       [&w](ModelBuilder& m) {
         // Sizes 1 and 3 cut the [2, 4] product into columns 0 and 1 to 3. y is the first part, -3
         // and 0.5. z is no output of the model, but its slice is still expected in the graph.
         m.constant("w", {3, 4}, w).integers("s", {1, 3});
         m.node("MatMul", {"x", "w"}, "p");
         onnx::NodeProto& split = m.node("Split", {"p", "s"}, "y");
         split.add_output("z");
         set_int(split, "axis", -1);
       },
       {"matmul", "slice", "slice"}, {{3, 4}}, {-3, 0.5F}},
      {"Cast to float of a product keeps its bias in the product",
       [&w](ModelBuilder& m) {
         // The value is float already, so the Cast adds no operation and the bias can still follow
         // the product directly. First row: -3 + 1, -1 + 2, -0 + 3, -6 + 4 = -2, 1, 3, -2.
         m.constant("w", {3, 4}, w).constant("b", {4}, {1, 2, 3, 4});
         m.node("MatMul", {"x", "w"}, "p");
         set_int(m.node("Cast", {"p"}, "c"), "to", onnx::TensorProto::FLOAT);
         m.node("Add", {"c", "b"}, "y");
       },
       {"matmul", "add_broadcast"}, {{3, 4}, {4}}, {-2, 1, 3, -2, 1.5F, 4, 43, 5}},
      {"Slice of rows and columns",
       [](ModelBuilder& m) {
         // Starts, ends and axes are read together: axis 0 from 1 to 2 and the last axis from 1 to
         // 3. That leaves 2 and 40. Two slice operations are expected, one for each axis.
         m.integers("s", {1, 1}).integers("e", {2, 3}).integers("a", {0, -1});
         m.node("Slice", {"x", "s", "e", "a"}, "y");
       },
       {"slice", "slice"}, {}, {2, 40}},
      // The halves of heads swapped (rotary embeddings): no reshape on the way.
      {"Concat of slices of a tensor reshaped with a unit dimension",
       [](ModelBuilder& m) {
         // h is [1, 2, 3], a its first column and b the other two. Joined as b, a the first row
         // -3, -1, -0 becomes -1, -0, -3. The last axis is given as -1 throughout, so it has to be
         // translated correctly for the shape with the unit dimension.
         m.integers("shape", {1, 2, 3}).integers("zero", {0}).integers("one", {1}).integers("end", {3});
         m.integers("last", {-1});
         m.node("Reshape", {"x", "shape"}, "h");
         m.node("Slice", {"h", "zero", "one", "last"}, "a");
         m.node("Slice", {"h", "one", "end", "last"}, "b");
         set_int(m.node("Concat", {"b", "a"}, "y"), "axis", -1);
       },
       {"slice", "slice", "concat"}, {}, {-1, -0.0F, -3, 2, 40, 0.5F}},
      {"Slice of every element is no operation",
       [](ModelBuilder& m) {
         // ONNX clamps slice bounds to the axis. On a length of 3 the start -5 becomes 0 and the
         // largest int64 becomes 3, so the whole axis is kept. Adding the length to the bounds
         // must not overflow for this.
         m.integers("s", {-5}).integers("e", {std::numeric_limits<std::int64_t>::max()}).integers("a", {1});
         m.node("Slice", {"x", "s", "e", "a"}, "k");
         m.node("Relu", {"k"}, "y");
       },
       {"relu"}, {}, {0, 0, 0, 0.5F, 2, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_on_rows(c.build);
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(op_names(model->graph), c.ops);
    std::vector<vok_compiler::Shape> weights;
    for (const vok_compiler::Tensor& tensor : model->graph.tensors) {
      // Collected in the order of the graph's tensors, which the expected lists follow.
      if (tensor.kind == vok_compiler::TensorKind::Weight) weights.push_back(tensor.shape);
    }
    EXPECT_EQ(weights, c.weights);
    EXPECT_EQ(bit_patterns(evaluate_model(*model, x)), bit_patterns(c.expected));
  }
}

// The binary family's operators, and Add, Sub, Div and Pow on operands their own forms do
// not take: on x [2, 3], its first column a [2, 1] and its second row b [1, 3], both
// computed, and constants. Constants alone fold (a comparison into a boolean constant);
// a comparison of computed tensors is a mask that Where and Cast read.
TEST(ImportComputedTensors, BinaryFamilyBroadcastsBothWays) {
  const std::vector<float> x = {-3, -1, -0.0F, 0.5F, 2, 40};  // x is [2, 3]
  constexpr float inf = std::numeric_limits<float>::infinity();
  // The integers are used as start, end and axis, in that order: rows 1 to 2 on axis 0. b keeps
  // its unit dimension because a slice does not drop axes.
  const auto with_b = [](ModelBuilder& m) {
    m.integers("zero", {0}).integers("one", {1}).integers("two", {2});
    m.node("Slice", {"x", "one", "two", "zero"}, "b");  // [1, 3]: 0.5, 2, 40
  };
  const auto with_a_and_b = [&](ModelBuilder& m) {
    // Must run first, since it defines the constants that the slice for a reads.
    with_b(m);
    m.node("Slice", {"x", "zero", "one", "one"}, "a");  // [2, 1]: -3, 0.5
  };
  struct Case {
    const char* label;
    std::function<void(ModelBuilder&)> build;  // the model's output is y
    std::vector<std::string> ops;              // reshapes left out
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"Add of a column and a row",
       [&](ModelBuilder& m) {
         // Neither operand has the shape of the result: [2, 1] and [1, 3] both stretch to [2, 3].
         // First row: -3 + 0.5, -3 + 2, -3 + 40. The kind is add, not add_broadcast.
         with_a_and_b(m);
         m.node("Add", {"a", "b"}, "y");
       },
       {"slice", "slice", "add"}, {-2.5F, -1, 37, 1, 2.5F, 40.5F}},
      {"Sub of a smaller computed tensor and x",
       [&](ModelBuilder& m) {
         // The smaller operand is on the left, and subtraction does not allow a swap. The second
         // row is b minus itself, which gives zeros.
         with_b(m);
         m.node("Sub", {"b", "x"}, "y");
       },
       {"slice", "sub"}, {3.5F, 3, 40, 0, 0, 0}},
      {"Div of a constant by x",
       [](ModelBuilder& m) { m.constant("c", {3}, {1, 2, 4}).node("Div", {"c", "x"}, "y"); },
       {"div"}, {1.0F / -3.0F, -2, -inf, 2, 1, 4.0F / 40.0F}},
      {"Pow of x by a computed exponent",
       [&](ModelBuilder& m) {
         // Covers the edges of pow: a negative base with exponent 0.5 gives NaN, -0 to the 40th
         // gives +0, and 40 to the 40th overflows to infinity. The NaN can be matched here because
         // bits are compared.
         with_b(m);
         m.node("Pow", {"x", "b"}, "y");
       },
       {"slice", "pow"}, {std::pow(-3.0F, 0.5F), 1, 0, std::pow(0.5F, 0.5F), 4, inf}},
      {"Pow of x by 3",
       [](ModelBuilder& m) { m.constant("e", {}, {3}).node("Pow", {"x", "e"}, "y"); },
       {"pow"}, {-27, -1, -0.0F, 0.125F, 8, 64000}},
      {"Less of a column and a row as Where's condition",
       [&](ModelBuilder& m) {
         // -3 is below every element of b, so the first row keeps x. In the second row 0.5 < 0.5
         // is false and takes the fill 100, while 2 and 40 stay.
         with_a_and_b(m);
         m.constant("f", {}, {100});
         m.node("Less", {"a", "b"}, "l");
         m.node("Where", {"l", "x", "f"}, "y");
       },
       {"slice", "slice", "less", "where"}, {-3, -1, -0.0F, 100, 2, 40}},
      {"Equal of x and a row, cast to float",
       [&](ModelBuilder& m) {
         // No operation is expected for the Cast: the result of equal serves directly as the
         // floats 0 and 1.
         with_b(m);
         m.node("Equal", {"x", "b"}, "e");
         set_int(m.node("Cast", {"e"}, "y"), "to", onnx::TensorProto::FLOAT);
       },
       {"slice", "equal"}, {0, 0, 0, 1, 1, 1}},
      {"And of two comparisons",
       [&](ModelBuilder& m) {
         // The Less gives 1, 1, 1, 0, 1, 1 and the Greater 0, 0, 0, 1, 1, 1, because -0 is not
         // greater than 0. Both hold just at the last two positions.
         with_a_and_b(m);
         m.constant("z", {}, {0});
         m.node("Less", {"a", "b"}, "l");
         m.node("Greater", {"x", "z"}, "g");
         m.node("And", {"l", "g"}, "both");
         set_int(m.node("Cast", {"both"}, "y"), "to", onnx::TensorProto::FLOAT);
       },
       {"slice", "slice", "less", "greater", "and"}, {0, 0, 0, 0, 1, 1}},
      {"Max of three operands, pairwise from the left",
       [&](ModelBuilder& m) {
         // Three operands become two operations: first x with b, then that result with the column
         // c. In the second row c is 1 and replaces just the 0.5.
         with_b(m);
         m.constant("c", {2, 1}, {0, 1});
         m.node("Max", {"x", "b", "c"}, "y");
       },
       {"slice", "max", "max"}, {0.5F, 2, 40, 1, 2, 40}},
      {"Min of x and a constant",
       [](ModelBuilder& m) { m.constant("c", {3}, {-2, -2, -2}).node("Min", {"x", "c"}, "y"); },
       {"min"}, {-3, -2, -2, -2, -2, -2}},
      {"PRelu with a slope per column",
       [](ModelBuilder& m) { m.constant("s", {3}, {0.5F, 2, -1}).node("PRelu", {"x", "s"}, "y"); },
       {"prelu"}, {-1.5F, -2, -0.0F, 0.5F, 2, 40}},
      {"Mod with fmod 1 keeps the dividend's sign",
       [](ModelBuilder& m) {
         // The result takes the sign of the dividend, as in C: -3 by 2 gives -1, -1 by 0.75 gives
         // -0.25, and -0 stays -0.
         m.constant("d", {3}, {2, 0.75F, 3});
         set_int(m.node("Mod", {"x", "d"}, "y"), "fmod", 1);
       },
       {"mod"}, {-1, -0.25F, -0.0F, 0.5F, 0.5F, 1}},
      {"Max of constants folds into the weight",
       [](ModelBuilder& m) {
         // The maximum of [1, 5, -2] and the column [0, 3] is [1, 5, 0] and [3, 5, 3]. It is
         // computed during the import, so what remains is one addition with a constant.
         m.constant("c1", {3}, {1, 5, -2}).constant("c2", {2, 1}, {0, 3});
         m.node("Max", {"c1", "c2"}, "m");
         m.node("Add", {"x", "m"}, "y");
       },
       {"add_broadcast"}, {-2, 4, 0, 3.5F, 7, 43}},
      {"Greater of constants folds into a boolean condition",
       [](ModelBuilder& m) {
         // 1 > 0 and 5 > 0 hold and -2 > 0 does not, so the third column takes -7. The comparison
         // leaves no operation, just the mask for the where.
         m.constant("c1", {3}, {1, 5, -2}).constant("c0", {}, {0}).constant("f", {}, {-7});
         m.node("Greater", {"c1", "c0"}, "g");
         m.node("Where", {"g", "x", "f"}, "y");
       },
       {"where"}, {-3, -1, -7, 0.5F, 2, -7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_on_rows(c.build);
    ASSERT_TRUE(model) << model.error();
    std::vector<std::string> ops = op_names(model->graph);
    // Reshapes are left out because the cases are about the operation chosen; how operands are
    // brought to its shape is not fixed here.
    std::erase(ops, "reshape");
    EXPECT_EQ(ops, c.ops);
    EXPECT_EQ(bit_patterns(evaluate_model(*model, x)), bit_patterns(c.expected));
  }

  // In order: a mode of Mod that is not mapped, a constant of length 2 against a last axis of 3,
  // an int64 operand in a comparison, and a missing second operand.
  const std::vector<std::pair<std::function<void(ModelBuilder&)>, std::string>> refusals = {
      {[](ModelBuilder& m) { m.constant("d", {3}, {2, 2, 2}).node("Mod", {"x", "d"}, "y"); },
       "node /y: Mod with fmod 0 (the remainder with the divisor's sign) is not supported"},
      {[](ModelBuilder& m) { m.constant("c", {2}, {1, 2}).node("Max", {"x", "c"}, "y"); },
       "node /y: shapes do not broadcast"},
      {[](ModelBuilder& m) { m.integers("i", {1, 2, 3}).node("Less", {"x", "i"}, "y"); },
       "node /y: non-float tensor i"},
      {[](ModelBuilder& m) { m.node("Less", {"x"}, "y"); }, "node /y: Less takes 2 inputs, got 1"},
  };
  expect_refusals_on_rows(refusals);
}

// The reductions on x [2, 3]: axes as an input (ReduceSum from opset 13) or as an
// attribute (the others before opset 18), negative axes, keepdims, every axis, no axis
// with noop_with_empty_axes, and a constant folded.
TEST(ImportComputedTensors, ReductionsOverTheNodesAxes) {
  const std::vector<float> x = {-3, -1, -0.0F, 0.5F, 2, 40};  // x is [2, 3]
  struct Case {
    const char* label;
    std::function<void(ModelBuilder&)> build;  // the model's output is y
    std::vector<std::string> ops;              // reshapes left out
    std::vector<std::int64_t> shape;           // the output's model shape
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {"ReduceSum over axes given as an input, kept",
       [](ModelBuilder& m) { m.integers("a", {-1}).node("ReduceSum", {"x", "a"}, "y"); },
       {"reduce_sum"}, {2, 1}, {-4, 42.5F}},
      {"ReduceMean over an attribute's axis, dropped",
       [](ModelBuilder& m) {
         // With keepdims 0 the reduced axis disappears and the shape is [3]. The columns give (-3
         // + 0.5) / 2 = -1.25, (-1 + 2) / 2 = 0.5 and 40 / 2 = 20.
         onnx::NodeProto& mean = m.node("ReduceMean", {"x"}, "y");
         set_ints(mean, "axes", {0});
         set_int(mean, "keepdims", 0);
       },
       {"reduce_mean"}, {3}, {-1.25F, 0.5F, 20}},
      {"ReduceMax over every axis",
       [](ModelBuilder& m) { set_int(m.node("ReduceMax", {"x"}, "y"), "keepdims", 0); },
       {"reduce_max"}, {}, {40}},
      {"ReduceLogSumExp over the last axis",
       [](ModelBuilder& m) { set_ints(m.node("ReduceLogSumExp", {"x"}, "y"), "axes", {1}); },
       {"reduce_log_sum_exp"}, {2, 1},
       vok_compiler::reduce(vok_compiler::ReduceFunction::LogSumExp, x, {2, 3}, {1}, true)},
      {"ReduceSum without axes and noop_with_empty_axes is the input",
       [](ModelBuilder& m) {
         // Without axes ReduceSum would normally sum over everything; the attribute turns that
         // into passing x through. The Relu after it shows that nothing else is left in the graph.
         set_int(m.node("ReduceSum", {"x"}, "r"), "noop_with_empty_axes", 1);
         m.node("Relu", {"r"}, "y");
       },
       {"relu"}, {2, 3}, {0, 0, 0, 0.5F, 2, 40}},
      {"ReduceSumSquare of a constant folds into the weight",
       [](ModelBuilder& m) {
         // The sums over the rows are 1 + 16, 4 + 25 and 9 + 36, so 17, 29, 45 as a [1, 3]
         // constant, which is then added to both rows of x. First element: -3 + 17 = 14.
         m.constant("c", {2, 3}, {1, 2, 3, 4, 5, 6});
         set_ints(m.node("ReduceSumSquare", {"c"}, "s"), "axes", {0});
         m.node("Add", {"x", "s"}, "y");
       },
       {"add_broadcast"}, {2, 3}, {14, 28, 45, 17.5F, 31, 85}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_on_rows(c.build);
    ASSERT_TRUE(model) << model.error();
    std::vector<std::string> ops = op_names(model->graph);
    std::erase(ops, "reshape");
    EXPECT_EQ(ops, c.ops);
    ASSERT_EQ(model->outputs.size(), 1U);
    // The shape is checked separately from the values, because [2, 1] and [2] hold the same
    // elements and the reshapes were removed from the list of kinds. An empty shape is a scalar
    // with one value.
    EXPECT_EQ(model->outputs[0].shape, vok_compiler::Shape(c.shape.begin(), c.shape.end()));
    EXPECT_EQ(bit_patterns(evaluate_model(*model, x)), bit_patterns(c.expected));
  }

  // Axis 2 does not exist for rank 2. The axes 1 and -1 are different numbers for the same axis,
  // so repeats have to be looked for after negative axes are translated.
  const std::vector<std::pair<std::function<void(ModelBuilder&)>, std::string>> refusals = {
      {[](ModelBuilder& m) { m.integers("a", {2}).node("ReduceSum", {"x", "a"}, "y"); },
       "node /y: axis 2 out of range for rank 2"},
      {[](ModelBuilder& m) { set_ints(m.node("ReduceL1", {"x"}, "y"), "axes", {1, -1}); }, "node /y: repeated axis"},
  };
  expect_refusals_on_rows(refusals);
}

// A masked Where gives the fill wherever the mask picks it, also over an infinite or NaN
// value, and keeps the other elements exactly.
TEST(ImportComputedTensors, MaskedWhereOverAnInfinityIsTheFill) {
  ModelBuilder builder;
  builder.input("x", {2, 3}).constant("big", {}, {1e38F}).constant("f", {}, {-5});
  // Masks the last two positions: one product that is finite, 2 x 1e38, and one that overflows.
  // Masking by arithmetic would fail on the second, as infinity times 0 is NaN.
  builder.booleans("m", {2, 3}, {0, 0, 0, 0, 1, 1}, true);
  builder.node("Mul", {"x", "big"}, "p");  // 40 x 1e38 overflows to infinity
  builder.node("Where", {"m", "f", "p"}, "y");
  builder.output("y");
  const Result<ImportedModel> model = import_model(builder.bytes());
  ASSERT_TRUE(model) << model.error();
  const std::vector<float> y = evaluate_model(*model, {-3, -1, 0, 0.5F, 2, 40});
  ASSERT_EQ(y.size(), 6U);
  // An unmasked element must come through exactly, so it is compared without a tolerance.
  EXPECT_EQ(y[0], -3e38F);
  EXPECT_EQ(y[4], -5);
  EXPECT_EQ(y[5], -5);
}

// Two masks filled with -inf one after the other (a causal mask, then a padding mask),
// then softmax: every row keeps its unmasked scores, no row turns into NaN.
TEST(ImportComputedTensors, TwoMasksOfMinusInfinityBeforeSoftmax) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  ModelBuilder builder;
  builder.input("x", {2, 3}).constant("f", {}, {-inf});
  // The first mask hides columns 1 and 2 in row 0 and column 2 in row 1; the second hides column 2
  // in both rows. Column 2 is thus filled twice and must still be -inf afterwards, not NaN.
  builder.booleans("causal", {2, 3}, {0, 1, 1, 0, 0, 1}, true);
  builder.booleans("pad", {3}, {0, 0, 1}, true);
  builder.node("Where", {"causal", "f", "x"}, "a");
  builder.node("Where", {"pad", "f", "a"}, "b");
  set_int(builder.node("Softmax", {"b"}, "y"), "axis", -1);
  builder.output("y");
  const Result<ImportedModel> model = import_model(builder.bytes());
  ASSERT_TRUE(model) << model.error();
  // Both masks stay operations of their own, in the order of the nodes.
  EXPECT_EQ(op_names(model->graph), (std::vector<std::string>{"where", "where", "softmax"}));
  const std::vector<float> y = evaluate_model(*model, {-3, -1, 0, 0.5F, 2, 40});
  ASSERT_EQ(y.size(), 6U);
  // Row 1 is left with the scores 0.5 and 2, so its first share is 1 / (1 + e^1.5), about 0.182,
  // and the second about 0.818. Row 0 has one score left, which gets the full share of 1.
  const float low = 1.0F / (1.0F + std::exp(1.5F));  // softmax of (0.5, 2)
  const std::vector<float> expected = {1, 0, 0, low, 1 - low, 0};
  for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], 1e-6) << i;
}

}  // namespace
}  // namespace vok_onnx::tests
