// Models that once imported wrongly, crashed the importer, made it allocate without
// bound, or were refused for no reason: each is a small model of fixtures/cases (made by
// fixtures/cases.py with numpy's outputs) or one built here, with what it must give now.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <functional>
#include <set>

#include "case_files.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::CompileError;
using vok_compiler::Result;

std::vector<std::string> op_kinds(const vok_compiler::Graph& graph) {
  std::vector<std::string> kinds;
  for (const vok_compiler::Op& op : graph.ops) kinds.emplace_back(vok_compiler::operation_name(op.kind));
  return kinds;
}

std::size_t count_of(const std::vector<std::string>& kinds, const std::string& kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// Every tensor of the graph has its own name.
void expect_unique_names(const vok_compiler::Graph& graph) {
  std::set<std::string> names;
  for (const vok_compiler::Tensor& tensor : graph.tensors) EXPECT_TRUE(names.insert(tensor.name).second) << tensor.name;
}

struct FileCase {
  const char* name;
  double tolerance;     // largest difference from numpy over max(1, |value|); unused when refused
  const char* refusal;  // the message when the case must be refused, else nullptr
  std::function<void(const ImportedModel&)> check = nullptr;
};

TEST(ImportRegressions, CasesGiveNumpysValuesOrTheirRefusal) {
  const std::vector<FileCase> cases = {
      // Flatten(-1) of [1, 3, 4] is [3, 4], so the softmax is over rows of 4.
      {"flatten_negative_axis", 1e-6, nullptr},
      // A reversed slice of a product is not the product.
      {"slice_reversed_product", 0, "node /y: unsupported slice of a computed tensor with step -1"},
      // Flatten of a constant without elements divided by zero.
      {"flatten_empty_constant", 1e-6, nullptr},
      // Steps of INT64_MAX and INT64_MIN overflowed the count.
      {"slice_largest_step", 1e-6, nullptr},
      {"slice_smallest_step", 1e-6, nullptr},
      // 64 KB of Gathers asked for 2^28 elements.
      {"gather_growing", 0, "node /g2: tensor too large"},
      // x [1, 16384, 16384] + 1 built 2^28 ones before refusing them.
      {"broadcast_huge", 0, "weight /y.constant: too large"},
      {"unnamed_nodes", 1e-6, nullptr,
       [](const ImportedModel& model) {
         expect_unique_names(model.graph);
         // The product read through Identity and Reshape is built once.
         EXPECT_EQ(count_of(op_kinds(model.graph), "matmul"), 3U);
         std::set<std::string> names;
         for (const vok_compiler::Op& op : model.graph.ops) names.insert(op.name);
         EXPECT_EQ(names, (std::set<std::string>{"MatMul#0", "MatMul#1", "MatMul#2", "Add#5"}));
       }},
      {"same_named_nodes", 1e-6, nullptr,
       [](const ImportedModel& model) {
         expect_unique_names(model.graph);
         std::vector<std::string> names;
         for (const vok_compiler::Op& op : model.graph.ops) names.push_back(op.name);
         EXPECT_EQ(names, (std::vector<std::string>{"n", "n#1", "n#2"}));
       }},
      // torch's flatten: Shape, Slice [0:0], Concat with -1, Reshape.
      {"torch_flatten", 1e-6, nullptr},
      // Attention with one position, with heads of width 1, and with the sequence first.
      {"attention_sequence_1", 1e-5, nullptr},
      {"attention_head_width_1", 1e-5, nullptr},
      {"attention_sequence_first", 1e-5, nullptr},
      {"sequence_first_product", 1e-6, nullptr},
      // The erf form of GELU in the domain "ai.onnx" is the graph's exact gelu_erf.
      {"gelu_erf_domain_ai_onnx", 1e-5, nullptr,
       [](const ImportedModel& model) { EXPECT_EQ(op_kinds(model.graph), std::vector<std::string>{"gelu_erf"}); }},
      // Element types by name, with the node that reads the constant.
      {"bool_initializer", 0,
       "node /y: non-float tensor flag"},
  };
  std::map<std::string, CaseEntry> index;
  for (const CaseEntry& entry : read_case_index()) index[entry.name] = entry;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(index.contains(c.name));
    const CaseEntry& entry = index.at(c.name);
    const Result<ImportedModel> model = import_model_file(case_path(c.name, ".onnx"));
    if (c.refusal != nullptr) {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error(), CompileError::graph(c.refusal));
      continue;
    }
    ASSERT_TRUE(model) << model.error();
    if (c.check) c.check(*model);
    const Result<std::map<std::string, std::vector<float>>> outputs = evaluate_case(*model, entry);
    ASSERT_TRUE(outputs) << outputs.error();
    const auto expected = read_case_arrays(case_path(c.name, ".expected.json"));
    for (const std::string& name : entry.outputs) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(outputs->contains(name));
      EXPECT_LE(largest_relative_difference(outputs->at(name), expected.at(name)), c.tolerance);
    }
  }
}

// ---- models built here -------------------------------------------------------------------

onnx::ModelProto model_with_input(const std::vector<std::int64_t>& dims) {
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  onnx::ValueInfoProto* input = model.mutable_graph()->add_input();
  input->set_name("x");
  input->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
  for (const std::int64_t dim : dims) input->mutable_type()->mutable_tensor_type()->mutable_shape()->add_dim()->set_dim_value(dim);
  model.mutable_graph()->add_output()->set_name("y");
  return model;
}

onnx::NodeProto& add_node(onnx::ModelProto& model, const std::string& op, const std::vector<std::string>& inputs,
                          const std::string& output) {
  onnx::NodeProto* node = model.mutable_graph()->add_node();
  node->set_op_type(op);
  node->set_name("/" + output);
  for (const std::string& input : inputs) node->add_input(input);
  node->add_output(output);
  return *node;
}

void add_floats(onnx::ModelProto& model, const std::string& name, const std::vector<std::int64_t>& dims,
                const std::vector<float>& values) {
  onnx::TensorProto* tensor = model.mutable_graph()->add_initializer();
  tensor->set_name(name);
  tensor->set_data_type(onnx::TensorProto::FLOAT);
  for (const std::int64_t dim : dims) tensor->add_dims(dim);
  for (const float value : values) tensor->add_float_data(value);
}

Result<ImportedModel> import_proto(const onnx::ModelProto& model, const ImportOptions& options = {}) {
  const std::string bytes = model.SerializeAsString();
  return import_model(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
}

// Weights of full shape are refused before they are made: each of these would need 2^28
// elements (1 GiB) and is refused at once.
TEST(ImportRegressions, FullShapeConstantsAreCheckedBeforeTheyAreMade) {
  struct Case {
    const char* label;
    std::function<onnx::ModelProto()> build;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"negation for Sub",
       [] {
         onnx::ModelProto m = model_with_input({1, 16384, 16384});
         add_node(m, "Sub", {"x", "x"}, "y");
         return m;
       },
       "weight /y.minus_one: too large"},
      {"layer-norm gain",
       [] {
         onnx::ModelProto m = model_with_input({1, 16384, 16384});
         add_floats(m, "g", {16384}, std::vector<float>(16384, 2.0F));
         add_node(m, "LayerNormalization", {"x", "g"}, "y");
         return m;
       },
       "weight /y.gain: too large"},
      {"bias of a product",
       [] {
         onnx::ModelProto m = model_with_input({1, std::int64_t{1} << 27, 2});
         add_floats(m, "w", {2, 2}, {1, 2, 3, 4});
         add_floats(m, "b", {2}, {1, 2});
         add_node(m, "MatMul", {"x", "w"}, "p");
         add_node(m, "Add", {"p", "b"}, "y");
         return m;
       },
       "weight /y.bias: too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_proto(c.build());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), CompileError::graph(c.message));
  }
}

// 5,000 Div and Erf pairs with their constants at the end: the pattern search looks at
// each node a bounded number of times (it took minutes when it scanned the graph per
// node), and the model is refused at its first Div, whose constant comes later.
TEST(ImportRegressions, PatternSearchIsLinear) {
  onnx::ModelProto model = model_with_input({2, 3});
  constexpr int kPairs = 5000;
  for (int i = 0; i < kPairs; ++i) {
    add_node(model, "Div", {"x", "c" + std::to_string(i)}, "d" + std::to_string(i));
    add_node(model, "Erf", {"d" + std::to_string(i)}, "e" + std::to_string(i));
  }
  for (int i = 0; i < kPairs; ++i) {
    onnx::NodeProto& constant = add_node(model, "Constant", {}, "c" + std::to_string(i));
    onnx::AttributeProto* value = constant.add_attribute();
    value->set_name("value_float");
    value->set_type(onnx::AttributeProto::FLOAT);
    value->set_f(1.4142135F);
  }
  add_node(model, "Identity", {"x"}, "y");
  const Result<ImportedModel> imported = import_proto(model);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), CompileError::graph("node /d0: unknown input c0"));
}

TEST(ImportRegressions, InputShapeForNoInputIsRefused) {
  onnx::ModelProto model = model_with_input({2, 3});
  add_node(model, "Identity", {"x"}, "y");
  ImportOptions options;
  options.input_shapes["z"] = {2, 3};
  EXPECT_EQ(import_proto(model, options).error(),
            CompileError::graph("input shape for z: the model has no input z (its inputs: x)"));
  options.input_shapes = {{"x", {2, 3}}};
  EXPECT_TRUE(import_proto(model, options));
}

// Batch 1 in any position is one matrix; more than two dimensions above 1 is a batch,
// except in an image.
TEST(ImportRegressions, SequenceFirstInputsAreOneBatch) {
  for (const std::vector<std::int64_t>& dims : {std::vector<std::int64_t>{16, 1, 32}, {1, 16, 32}, {1, 16, 1, 32}}) {
    onnx::ModelProto model = model_with_input(dims);
    add_node(model, "Identity", {"x"}, "y");
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->graph.tensors[0].shape, (vok_compiler::Shape{16, 32}));
  }
  // Three dimensions above 1 are a batch in any rank but 4, where they are an image
  // [N, C, H, W] that the image operations read whole.
  for (const std::vector<std::int64_t>& dims : {std::vector<std::int64_t>{2, 4, 3}, {1, 2, 4, 3, 1}}) {
    onnx::ModelProto model = model_with_input(dims);
    add_node(model, "Identity", {"x"}, "y");
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), CompileError::graph("input x: batch of 2 (only batch 1 is supported)"));
  }
  onnx::ModelProto image = model_with_input({1, 2, 4, 3});
  add_node(image, "Identity", {"x"}, "y");
  EXPECT_TRUE(import_proto(image));
}

}  // namespace
}  // namespace vok_onnx::tests
