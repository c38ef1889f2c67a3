// RMSNorm, batch normalisation and embeddings through the whole importer: which graph
// operations they become, and the i32 ids input with its range check at evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "case_files.hpp"
#include "fixture_files.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/layout.hpp"

namespace vok_onnx::tests {
namespace {

std::vector<std::string> operation_names(const vok_compiler::Graph& graph) {
  std::vector<std::string> names;
  for (const vok_compiler::Op& op : graph.ops) names.emplace_back(vok_compiler::operation_name(op.kind));
  return names;
}

// Each model becomes exactly these operations: the pattern rewritten as a whole, the
// batch normalisation folded into the product before it (no operation of its own).
TEST(NormalisationAndEmbedding, BecomeTheseOperations) {
  struct Expected {
    const char* model;
    std::vector<std::string> operations;
  };
  const std::vector<Expected> table = {
      {"cases/rms_norm_reciprocal_div_axism1_opset17.onnx", {"rms_norm"}},
      {"cases/rms_norm_reciprocal_gain_opset17.onnx", {"rms_norm", "mul_broadcast"}},
      {"families/mlp_rms_norm.onnx", {"matmul", "add_broadcast", "rms_norm", "mul_broadcast", "matmul", "add_broadcast"}},
      {"families/mlp_batch_norm.onnx", {"matmul", "add_broadcast", "relu", "matmul", "add_broadcast"}},
      {"cases/batch_norm_after_matmul_opset17.onnx", {"matmul", "add_broadcast"}},
      {"cases/batch_norm_input_4d_opset17.onnx", {"reshape", "mul_broadcast", "add_broadcast"}},
      {"cases/neg_opset17.onnx", {"mul_broadcast"}},
      {"cases/pow_two_int_opset13.onnx", {"mul"}},
      {"cases/gather_ids_flat_opset17.onnx", {"gather_rows", "add_broadcast"}},
      {"families/embedding_projection.onnx", {"gather_rows", "reshape", "matmul", "add_broadcast"}},
  };
  for (const Expected& expected : table) {
    SCOPED_TRACE(expected.model);
    const vok_compiler::Result<ImportedModel> model = import_model_file(fixture_path(expected.model));
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(operation_names(model->graph), expected.operations);
  }
}

// Integer model inputs are i32 graph inputs; an id outside the table, negative ones
// included, is refused when the graph is evaluated, never read past the table.
TEST(NormalisationAndEmbedding, IdsAreI32AndCheckedAtEvaluation) {
  const vok_compiler::Result<ImportedModel> model = import_model_file(case_path("gather_ids_row_opset17", ".onnx"));
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->inputs.size(), 1U);
  EXPECT_EQ(model->graph.tensors[model->inputs[0].tensor.value].dtype, vok_compiler::DType::I32);
  struct Run {
    const char* label;
    std::vector<float> ids;
    const char* error;  // nullptr: evaluates
  };
  const std::vector<Run> runs = {
      {"every row", {4, 0, 2, 2}, nullptr},
      {"past the table", {4, 5, 2, 2}, "id 5 is out of range for 5 rows"},
      {"negative", {-1, 0, 2, 2}, "id -1 is out of range for 5 rows"},
      {"not an integer", {0.5F, 0, 2, 2}, "is not an integer"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.label);
    const vok_compiler::Result<vok_compiler::TensorValues> values = model_values(*model, {{"ids", run.ids}});
    ASSERT_TRUE(values) << values.error();
    const auto outputs = vok_compiler::evaluate(model->graph, *values);
    if (run.error == nullptr) {
      ASSERT_TRUE(outputs) << outputs.error();
      EXPECT_EQ(outputs->at(0).size(), 12U);
    } else {
      ASSERT_FALSE(outputs);
      EXPECT_NE(outputs.error().message.find(run.error), std::string::npos) << outputs.error();
    }
  }
}

}  // namespace
}  // namespace vok_onnx::tests
