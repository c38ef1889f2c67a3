// General constant folding: a chain of nodes whose inputs are all constants becomes one
// constant at import. Each case builds such a chain ending in the float constant "c",
// which the model adds to its input x; the imported graph must hold that addition only,
// and with x = 0 its output is the folded constant, compared with values worked out by
// hand (or by the framework whose computation the chain copies, noted at the case).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_models.hpp"

namespace vok_onnx::tests {
namespace {

onnx::TensorProto& add_integers(onnx::ModelProto& model, const std::string& name, const std::vector<std::int64_t>& dims,
                                const std::vector<std::int64_t>& values) {
  onnx::TensorProto* tensor = model.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(onnx::TensorProto::INT64);
  for (const std::int64_t dim : dims) tensor->add_dims(dim);
  for (const std::int64_t value : values) tensor->add_int64_data(value);
  return *tensor;
}

onnx::NodeProto& add_cast(onnx::ModelProto& model, const std::string& input, const std::string& output,
                          onnx::TensorProto::DataType to) {
  onnx::NodeProto& node = add_node(model, "Cast", {input}, output);
  set_int(node, "to", to);
  return node;
}

struct FoldCase {
  std::string name;
  std::vector<std::int64_t> shape;               // of c and x
  std::function<void(onnx::ModelProto&)> build;  // the chain that makes c
  std::vector<float> expected;
};

constexpr std::int64_t kBeyondFloats = (std::int64_t{1} << 40) + 3;  // no float holds it

std::vector<FoldCase> fold_cases() {
  return {
      {"softmax of a constant runs the graph's own kernel", {1, 3},
       [](onnx::ModelProto& m) {
         add_floats(m, "a", {1, 3}, {0.0F, std::log(2.0F), std::log(4.0F)});
         add_node(m, "Softmax", {"a"}, "c");
       },
       {1.0F / 7, 2.0F / 7, 4.0F / 7}},
      {"a product of two constants", {2, 2},
       [](onnx::ModelProto& m) {
         add_floats(m, "a", {2, 2}, {1, 2, 3, 4});
         add_floats(m, "b", {2, 2}, {5, 6, 7, 8});
         add_node(m, "MatMul", {"a", "b"}, "c");
       },
       {19, 22, 43, 50}},
      {"a computed chain of float operators: layer norm, then exp", {1, 2},
       [](onnx::ModelProto& m) {
         add_floats(m, "a", {1, 2}, {1, 3});
         add_floats(m, "g", {2}, {1, 1});
         set_float(add_node(m, "LayerNormalization", {"a", "g"}, "n"), "epsilon", 0.0F);
         add_node(m, "Exp", {"n"}, "c");
       },
       {std::exp(-1.0F), std::exp(1.0F)}},
      {"an einsum of a constant: transposes and sums", {3},
       [](onnx::ModelProto& m) {
         add_floats(m, "a", {2, 3}, {1, 2, 3, 4, 5, 6});
         set_text(add_node(m, "Einsum", {"a"}, "c"), "equation", "ij->j");
       },
       {5, 7, 9}},
      {"a max pool of a constant", {1, 1, 2},
       [](onnx::ModelProto& m) {
         add_floats(m, "a", {1, 1, 4}, {1, 3, 2, 0});
         onnx::NodeProto& pool = add_node(m, "MaxPool", {"a"}, "c");
         set_ints(pool, "kernel_shape", {2});
         set_ints(pool, "strides", {2});
       },
       {3, 2}},
      {"an int64 chain: Div truncates toward zero, Neg, Abs, Sub, Mul, Min", {4},
       [](onnx::ModelProto& m) {
         add_integers(m, "a", {4}, {7, -7, 9, -9});
         add_integers(m, "b", {4}, {2, 2, -4, -4});
         add_integers(m, "five", {1}, {5});
         add_integers(m, "twenty", {}, {20});
         add_node(m, "Div", {"a", "b"}, "d");     // 3, -3, -2, 2
         add_node(m, "Neg", {"d"}, "n");          // -3, 3, 2, -2
         add_node(m, "Abs", {"n"}, "p");          // 3, 3, 2, 2
         add_node(m, "Sub", {"p", "five"}, "s");  // -2, -2, -3, -3
         add_node(m, "Mul", {"s", "a"}, "q");     // -14, 14, -27, 27
         add_node(m, "Min", {"q", "twenty"}, "r");
         add_cast(m, "r", "c", onnx::TensorProto::FLOAT);
       },
       {-14, 14, -27, 20}},
      {"Abs, Sign and Relu of int64 beyond what a float holds stay exact", {3},
       [](onnx::ModelProto& m) {
         add_integers(m, "a", {3}, {-kBeyondFloats, kBeyondFloats + 1, -kBeyondFloats});
         add_integers(m, "want", {3}, {kBeyondFloats, kBeyondFloats + 1, kBeyondFloats});
         add_integers(m, "signs", {3}, {-1, 1, -1});
         add_integers(m, "relu", {3}, {0, kBeyondFloats + 1, 0});
         add_node(m, "Abs", {"a"}, "abs");
         add_node(m, "Sign", {"a"}, "sign");
         add_node(m, "Relu", {"a"}, "positive");
         add_node(m, "Equal", {"abs", "want"}, "e1");
         add_node(m, "Equal", {"sign", "signs"}, "e2");
         add_node(m, "Equal", {"positive", "relu"}, "e3");
         add_node(m, "And", {"e1", "e2"}, "e12");
         add_node(m, "And", {"e12", "e3"}, "e");
         add_cast(m, "e", "c", onnx::TensorProto::FLOAT);
       },
       {1, 1, 1}},
      {"an integer reduction and transpose that only select run on floats and give integers", {2, 1},
       [](onnx::ModelProto& m) {
         add_integers(m, "a", {2, 2}, {1, -7, 4, 3});
         add_node(m, "Transpose", {"a"}, "t");  // 1, 4, -7, 3
         onnx::NodeProto& max = add_node(m, "ReduceMax", {"t"}, "r");  // [1, 4]
         set_ints(max, "axes", {0});
         add_integers(m, "shape", {2}, {2, 1});
         add_node(m, "Reshape", {"r", "shape"}, "i");
         add_integers(m, "seven", {}, {7});
         add_node(m, "Add", {"i", "seven"}, "s");  // 8, 11: integers again
         add_cast(m, "s", "c", onnx::TensorProto::FLOAT);
       },
       {8, 11}},
      {"Clip of int64 with int64 bounds runs on floats and gives integers", {3},
       [](onnx::ModelProto& m) {
         add_integers(m, "a", {3}, {-5, 3, 9});
         add_integers(m, "low", {}, {0});
         add_integers(m, "high", {}, {4});
         add_node(m, "Clip", {"a", "low", "high"}, "k");
         add_integers(m, "one", {}, {1});
         add_node(m, "Sub", {"k", "one"}, "s");  // integer arithmetic on the result: -1, 2, 3
         add_cast(m, "s", "c", onnx::TensorProto::FLOAT);
       },
       {-1, 2, 3}},
      // T5's bidirectional relative-position buckets (8 buckets, max distance 16) as the
      // exporter leaves them, mixing int64 and float; the expected buckets are T5's own
      // on the same positions. Position 0 takes log 0 = -inf, cast to int64, unused.
      {"T5's relative-position buckets", {14},
       [](onnx::ModelProto& m) {
         add_integers(m, "rel", {14}, {-40, -20, -9, -3, -2, -1, 0, 1, 2, 3, 5, 7, 15, 40});
         add_integers(m, "zero", {}, {0});
         add_integers(m, "half", {}, {4});
         add_integers(m, "exact", {}, {2});
         add_integers(m, "last", {}, {3});
         add_floats(m, "exact_f", {}, {2.0F});
         add_floats(m, "log_ratio", {}, {2.079441547393799F});
         add_floats(m, "span", {}, {2.0F});
         add_node(m, "Greater", {"rel", "zero"}, "positive");
         add_cast(m, "positive", "positive_i", onnx::TensorProto::INT64);
         add_node(m, "Mul", {"positive_i", "half"}, "side");
         add_node(m, "Abs", {"rel"}, "n");
         add_node(m, "Less", {"n", "exact"}, "small");
         add_cast(m, "n", "nf", onnx::TensorProto::FLOAT);
         add_node(m, "Div", {"nf", "exact_f"}, "q");
         add_node(m, "Log", {"q"}, "lq");
         add_node(m, "Div", {"lq", "log_ratio"}, "fraction");
         add_node(m, "Mul", {"fraction", "span"}, "scaled");
         add_cast(m, "scaled", "scaled_i", onnx::TensorProto::INT64);
         add_node(m, "Add", {"exact", "scaled_i"}, "large");
         add_node(m, "Min", {"large", "last"}, "capped");
         add_node(m, "Where", {"small", "n", "capped"}, "picked");
         add_node(m, "Add", {"side", "picked"}, "bucket");
         add_cast(m, "bucket", "c", onnx::TensorProto::FLOAT);
       },
       {3, 3, 3, 2, 2, 1, 0, 5, 6, 6, 6, 7, 7, 7}},
  };
}

TEST(ConstantFolding, ChainsOfConstantsBecomeOneConstant) {
  for (const FoldCase& c : fold_cases()) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto model = model_with_input(c.shape);
    c.build(model);
    add_node(model, "Add", {"x", "c"}, "y");
    const vok_compiler::Result<ImportedModel> imported = import_proto(model);
    ASSERT_TRUE(imported) << imported.error();
    // Every node before the addition was folded: the graph computes nothing else.
    ASSERT_EQ(imported->graph.ops.size(), 1U);
    const std::vector<float> zeros(c.expected.size(), 0.0F);
    const vok_compiler::Result<vok_compiler::TensorValues> values = model_values(*imported, {{"x", zeros}});
    ASSERT_TRUE(values) << values.error();
    const vok_compiler::Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(imported->graph, *values);
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ((*outputs)[0].size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_NEAR((*outputs)[0][i], c.expected[i], 1e-6F * (1 + std::fabs(c.expected[i]))) << "element " << i;
    }
  }
}

// An integer fold that a float cannot do exactly is refused with the lowering's own
// message, never given a rounded value.
TEST(ConstantFolding, IntegersBeyondFloatsAreRefusedWhereOnlyFloatsFold) {
  onnx::ModelProto model = model_with_input({1});
  add_integers(model, "a", {2}, {kBeyondFloats, 1});
  set_ints(add_node(model, "ReduceMax", {"a"}, "r"), "axes", {0});
  add_cast(model, "r", "c", onnx::TensorProto::FLOAT);
  add_node(model, "Add", {"x", "c"}, "y");
  const vok_compiler::Result<ImportedModel> imported = import_proto(model);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, "node /r: non-float tensor a");
}

// A fold whose result would be larger than the importer builds is left to the graph:
// the product of two small constants [8193, 1] x [1, 8193] is computed when the graph
// runs, not held at import.
TEST(ConstantFolding, ResultsBeyondTheSizeLimitStayInTheGraph) {
  constexpr std::int64_t n = 8193;  // n * n > 2^26
  onnx::ModelProto model = model_with_input({n, n});
  add_floats(model, "a", {n, 1}, std::vector<float>(n, 2.0F));
  add_floats(model, "b", {1, n}, std::vector<float>(n, 3.0F));
  add_node(model, "MatMul", {"a", "b"}, "c");
  add_node(model, "Add", {"x", "c"}, "y");
  const vok_compiler::Result<ImportedModel> imported = import_proto(model);
  ASSERT_TRUE(imported) << imported.error();
  std::size_t products = 0;
  for (const vok_compiler::Op& op : imported->graph.ops) {
    products += std::holds_alternative<vok_compiler::MatMul>(op.kind) ? 1 : 0;
  }
  EXPECT_EQ(products, 1U);
}

}  // namespace
}  // namespace vok_onnx::tests
