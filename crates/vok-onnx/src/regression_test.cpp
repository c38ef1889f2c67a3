// Models that once imported wrongly, crashed the importer, made it allocate without
// bound, or were refused for no reason: each is a small model of fixtures/cases (made by
// fixtures/cases.py with numpy's outputs) or one built here, with what it must give now.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <functional>
#include <set>

#include "case_files.hpp"

#include "test_models.hpp"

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
      // A reversed slice of a product is not the product: it is a strided slice of it.
      {"slice_reversed_product", 1e-6, nullptr},
      // Flatten of a constant without elements divided by zero.
      {"flatten_empty_constant", 1e-6, nullptr},
      // Steps of INT64_MAX and INT64_MIN overflowed the count.
      {"slice_largest_step", 1e-6, nullptr},
      {"slice_smallest_step", 1e-6, nullptr},
      // 64 KB of Gathers asked for 2^28 elements.
      {"gather_growing", 0,
       "node /g2: the constant it builds would hold 268435456 elements, more than the importer's limit of 67108864"},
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
      ASSERT_TRUE(entry.shapes.contains(name));
      EXPECT_EQ(output_shape(*model, name), entry.shapes.at(name));
    }
  }
}

// ---- models built here -------------------------------------------------------------------

// A constant over a huge tensor stays at its own size: x [1, 16384, 16384] + 1 built 2^28
// ones (and took seconds) before refusing them; the negation for Sub, a layer-norm gain
// and a product's bias were weights of the full shape too. Each imports at once now,
// every weight no larger than the model's constant.
TEST(ImportRegressions, ConstantsOverHugeTensorsKeepTheirSize) {
  struct Case {
    const char* label;
    std::function<onnx::ModelProto()> build;
    std::uint64_t largest;  // the most values a weight may hold
  };
  const std::vector<Case> cases = {
      {"scalar summand",
       [] {
         onnx::ModelProto m = model_with_input({1, 16384, 16384});
         add_floats(m, "one", {}, {1.0F});
         add_node(m, "Add", {"x", "one"}, "y");
         return m;
       },
       1},
      {"difference of computed tensors",
       [] {
         onnx::ModelProto m = model_with_input({1, 16384, 16384});
         add_node(m, "Sub", {"x", "x"}, "y");
         return m;
       },
       0},
      {"layer-norm gain",
       [] {
         onnx::ModelProto m = model_with_input({1, 16384, 16384});
         add_floats(m, "g", {16384}, std::vector<float>(16384, 2.0F));
         add_node(m, "LayerNormalization", {"x", "g"}, "y");
         return m;
       },
       16384},
      {"bias of a product",
       [] {
         onnx::ModelProto m = model_with_input({1, std::int64_t{1} << 27, 2});
         add_floats(m, "w", {2, 2}, {1, 2, 3, 4});
         add_floats(m, "b", {2}, {1, 2});
         add_node(m, "MatMul", {"x", "w"}, "p");
         add_node(m, "Add", {"p", "b"}, "y");
         return m;
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<ImportedModel> model = import_proto(c.build());
    ASSERT_TRUE(model) << model.error();
    for (const vok_compiler::Tensor& tensor : model->graph.tensors) {
      if (tensor.kind == vok_compiler::TensorKind::Weight) {
        EXPECT_LE(tensor.elements(), c.largest) << tensor.name;
      }
    }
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

// A sequence input is held as the matrix of its rows whatever its batch and wherever the
// batch is: [S, 1, D] (sequence first), [1, S, D], [B, S, D] and the same with unit
// dimensions in between; an image [N, C, H, W] likewise (its operations reshape it).
TEST(ImportRegressions, SequenceInputsAreTheirRows) {
  struct Case {
    std::vector<std::int64_t> dims;
    vok_compiler::Shape rows;
  };
  const std::vector<Case> cases = {
      {{16, 1, 32}, {16, 32}}, {{1, 16, 32}, {16, 32}},   {{1, 16, 1, 32}, {16, 32}},
      {{2, 4, 3}, {8, 3}},     {{1, 2, 4, 3, 1}, {24, 1}}, {{1, 2, 4, 3}, {8, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.dims));
    onnx::ModelProto model = model_with_input(c.dims);
    add_node(model, "Identity", {"x"}, "y");
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->graph.tensors[imported->inputs[0].tensor.value].shape, c.rows);
  }
}

}  // namespace
}  // namespace vok_onnx::tests
