// Attention as whole tensors: the exported transformer layers become one batched product
// for the scores and one for the weighted values per attention, one softmax, one product
// per projection (the packed query/key/value projection one weight and one product, its
// parts slices of the result), biases and gains as vectors, a mask shared by every head
// added once, and small constants repeated across layers made once.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/layout.hpp"
#include "vok_onnx/importer.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::Graph;
using vok_compiler::Result;
using vok_compiler::Shape;

std::size_t count_kind(const Graph& graph, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(graph.ops.begin(), graph.ops.end(), [&](const vok_compiler::Op& op) {
    return vok_compiler::operation_name(op.kind) == kind;
  }));
}

// The number of values the model file holds in initializers and Constant nodes.
std::uint64_t model_constant_values(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromString(bytes.str()));
  const auto values = [](const onnx::TensorProto& tensor) {
    std::uint64_t count = 1;
    for (const std::int64_t d : tensor.dims()) count *= static_cast<std::uint64_t>(d);
    return count;
  };
  std::uint64_t total = 0;
  for (const onnx::TensorProto& tensor : model.graph().initializer()) total += values(tensor);
  for (const onnx::NodeProto& node : model.graph().node()) {
    for (const onnx::AttributeProto& attribute : node.attribute()) {
      if (node.op_type() == "Constant" && attribute.has_t()) total += values(attribute.t());
    }
  }
  return total;
}

struct AttentionCase {
  const char* fixture;  // under fixtures/
  std::size_t attentions;
  std::size_t weights;  // the model's initializers, plus the scale made once
  Shape input;          // the input's graph tensor: the matrix of its rows
  Shape mask;           // the weight added to the scores ({} without a mask)
};

TEST(Attention, IsOneBatchedProductPerStep) {
  const std::vector<AttentionCase> cases = {
      {"encoder_post_4heads_3d.onnx", 1, 12 + 1, {8, 32}, {}},
      {"families/encoder_layer_batch2.onnx", 1, 12 + 1, {16, 32}, {}},
      // Torch multiplies the scores by 1.0 before adding the mask: one more constant.
      {"families/encoder_layer_causal.onnx", 1, 13 + 2, {8, 32}, {8, 8}},
      // Two layers read the one scale weight.
      {"families/encoder_stack2_defaults.onnx", 2, 24 + 1, {8, 32}, {}},
  };
  for (const AttentionCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    const Result<ImportedModel> model = import_model_file(fixture_path(c.fixture));
    ASSERT_TRUE(model) << model.error();
    const Graph& graph = model->graph;
    EXPECT_EQ(count_kind(graph, "batch_matmul"), 2 * c.attentions);
    EXPECT_EQ(count_kind(graph, "softmax"), c.attentions);
    // Query, key and value are three slices of the one packed product.
    EXPECT_EQ(count_kind(graph, "slice"), 3 * c.attentions);
    // ... each read straight from that product's result, with no reshape between.
    std::set<std::uint64_t> sliced;
    for (const vok_compiler::Op& op : graph.ops) {
      if (vok_compiler::operation_name(op.kind) == std::string_view("slice")) sliced.insert(op.inputs.at(0).value);
    }
    EXPECT_EQ(sliced.size(), c.attentions);
    // Packed projection, output projection and the two feed-forward products.
    EXPECT_EQ(count_kind(graph, "matmul"), 4 * c.attentions);
    for (const vok_compiler::Op& op : graph.ops) EXPECT_EQ(op.name.find(".head"), std::string::npos) << op.name;
    EXPECT_EQ(graph.tensors[model->inputs[0].tensor.value].shape, c.input);

    // No weight holds more values than the model's constants do: biases and gains stay
    // vectors and no projection is cut into per-head pieces.
    std::uint64_t held = 0;
    std::size_t weights = 0;
    for (const vok_compiler::Tensor& tensor : graph.tensors) {
      if (tensor.kind != vok_compiler::TensorKind::Weight) continue;
      ++weights;
      held += tensor.elements();
    }
    EXPECT_EQ(weights, c.weights);
    EXPECT_LE(held, model_constant_values(fixture_path(c.fixture)));

    // The mask: one add_broadcast of a weight of the scores' last two dimensions.
    std::vector<Shape> masks;
    for (const vok_compiler::Op& op : graph.ops) {
      if (vok_compiler::operation_name(op.kind) != "add_broadcast") continue;
      const vok_compiler::Tensor& left = graph.tensors[op.inputs[0].value];
      const vok_compiler::Tensor& right = graph.tensors[op.inputs[1].value];
      if (left.shape.size() >= 3 && right.kind == vok_compiler::TensorKind::Weight) masks.push_back(right.shape);
    }
    EXPECT_EQ(masks, c.mask.empty() ? std::vector<Shape>{} : std::vector<Shape>{c.mask});

    // And the model still computes torch's result.
    const std::string stem = std::string(c.fixture).substr(0, std::string(c.fixture).size() - 5);
    const Result<vok_compiler::TensorValues> values = model_values(*model, read_arrays(fixture_path(stem + ".input.json")));
    ASSERT_TRUE(values) << values.error();
    const Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(graph, *values);
    ASSERT_TRUE(outputs) << outputs.error();
    const std::vector<float> expected = read_arrays(fixture_path(stem + ".expected.json")).at("y");
    ASSERT_EQ(outputs->front().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(outputs->front()[i], expected[i], 1e-5) << i;
  }
}

// Every small weight (the scale, a mask, a gain of one value) is made once for its shape
// and values: no two weights of at most 1,024 values are equal.
TEST(Attention, SmallEqualWeightsAreOneWeight) {
  for (const char* fixture : {"families/encoder_stack2_defaults.onnx", "encoder_stack2_4heads_3d.onnx"}) {
    SCOPED_TRACE(fixture);
    const Result<ImportedModel> model = import_model_file(fixture_path(fixture));
    ASSERT_TRUE(model) << model.error();
    std::map<std::pair<Shape, std::vector<float>>, std::string> seen;
    std::size_t shared_reads = 0;
    for (const vok_compiler::Tensor& tensor : model->graph.tensors) {
      if (tensor.kind != vok_compiler::TensorKind::Weight || tensor.elements() > 1024) continue;
      const Result<std::vector<float>> values = model->weights.values(tensor.id);
      ASSERT_TRUE(values) << values.error();
      const auto [found, inserted] = seen.emplace(std::pair{tensor.shape, *values}, tensor.name);
      EXPECT_TRUE(inserted) << tensor.name << " repeats " << found->second;
      std::size_t readers = 0;
      for (const vok_compiler::Op& op : model->graph.ops) {
        readers += static_cast<std::size_t>(std::count(op.inputs.begin(), op.inputs.end(), tensor.id));
      }
      if (readers > 1) ++shared_reads;
    }
    // The attention scale of both layers is one weight read twice.
    EXPECT_GE(shared_reads, 1U);
  }
}

}  // namespace
}  // namespace vok_onnx::tests
