// Images in the importer: what a convolution, a folded normalisation and the pools become
// in the graph, and the exact refusals of what they do not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "case_files.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::Shape;

template <class Kind>
int count_of(const vok_compiler::Graph& graph) {
  return static_cast<int>(std::count_if(graph.ops.begin(), graph.ops.end(), [](const vok_compiler::Op& op) {
    return std::holds_alternative<Kind>(op.kind);
  }));
}

// The convolution's bias stays a vector per channel, and a normalisation after it leaves
// no operation of its own: the same two operations as a convolution with a bias.
TEST(ImportImages, ConvBiasAndFoldedNormalisation) {
  struct Case {
    const char* name;
    Shape bias;
  };
  for (const Case& c : {Case{"conv_bias_opset17", {4, 1, 1}}, Case{"conv_batch_norm_opset17", {4, 1, 1}},
                        Case{"conv_no_bias_batch_norm_opset17", {4, 1, 1}}}) {
    SCOPED_TRACE(c.name);
    const vok_compiler::Result<ImportedModel> model = import_model_file(case_path(c.name, ".onnx"));
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(count_of<vok_compiler::Conv2d>(model->graph), 1);
    EXPECT_EQ(count_of<vok_compiler::BroadcastAdd>(model->graph), 1);
    EXPECT_EQ(count_of<vok_compiler::Add>(model->graph) + count_of<vok_compiler::Mul>(model->graph), 0);
    const vok_compiler::Op& add = model->graph.ops.back();
    ASSERT_TRUE(std::holds_alternative<vok_compiler::BroadcastAdd>(add.kind));
    EXPECT_EQ(model->graph.tensors[add.inputs[1].value].shape, c.bias);
  }
  // Without a bias or a normalisation: the convolution alone.
  const vok_compiler::Result<ImportedModel> plain = import_model_file(case_path("conv_no_bias_batch2_opset17", ".onnx"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(count_of<vok_compiler::BroadcastAdd>(plain->graph), 0);
  EXPECT_EQ(plain->graph.tensors[plain->graph.ops.back().output.value].shape, (Shape{2, 4, 3, 3}));
}

TEST(ImportImages, RefusalsNameTheNodeAndWhat) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"max_pool_storage_order_opset17", "node /y: unsupported storage_order"},
      {"conv_1d_opset17", "node /y: Conv of an input of rank 3 (only images [N, C, H, W])"},
  };
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    const vok_compiler::Result<ImportedModel> model = import_model_file(case_path(name, ".onnx"));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message, message);
  }
}

}  // namespace
}  // namespace vok_onnx::tests
