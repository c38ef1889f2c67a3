// The importer on models exported from PyTorch (fixtures/make_fixtures.py): each
// imports, compiles under the default options and evaluates to torch's own outputs.
#include "importer.hpp"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace vok_onnx::tests {
namespace {

using vok_compiler::CompileError;
using vok_compiler::Result;

std::string fixture_path(const std::string& name) { return std::string(VOK_ONNX_FIXTURES) + "/" + name; }

std::map<std::string, std::vector<float>> read_arrays(const std::string& path) {
  std::ifstream file(path);
  const nlohmann::json root = nlohmann::json::parse(file);
  std::map<std::string, std::vector<float>> arrays;
  for (const auto& [name, values] : root.items()) {
    for (const auto& value : values) arrays[name].push_back(static_cast<float>(value.get<double>()));
  }
  return arrays;
}

struct FixtureRun {
  ImportedModel model;
  std::vector<float> output;
  std::vector<float> expected;
};

// Imports the fixture, compiles it with the default options and evaluates it on its
// stored input.
FixtureRun run_fixture(const std::string& name) {
  Result<ImportedModel> model = import_model_file(fixture_path(name + ".onnx"));
  EXPECT_TRUE(model) << model.error();
  if (!model) return {};
  const Result<vok_compiler::Schedule> schedule = vok_compiler::compile(model->graph, vok_compiler::CompilerOptions{});
  EXPECT_TRUE(schedule) << schedule.error();
  const Result<vok_compiler::TensorValues> values = model_values(*model, read_arrays(fixture_path(name + ".input.json")));
  EXPECT_TRUE(values) << values.error();
  if (!values) return {};
  const Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values);
  EXPECT_TRUE(outputs) << outputs.error();
  if (!outputs) return {};
  EXPECT_EQ(outputs->size(), 1U);
  return {std::move(*model), outputs->front(), read_arrays(fixture_path(name + ".expected.json")).at("y")};
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

struct FixtureCase {
  const char* name;
  float bound;  // largest absolute difference from torch allowed
};

TEST(ImportFixtures, EvaluateToTorchOutputs) {
  const std::vector<FixtureCase> cases = {
      {"mlp_gelu_tanh", 1e-4F},
      {"mlp_gelu_erf", 1e-3F},
      {"encoder_post_1head_2d", 1e-3F},
      {"encoder_pre_4heads_2d", 1e-3F},
      {"encoder_post_4heads_3d", 1e-3F},
      {"encoder_pre_1head_3d", 1e-3F},
      {"encoder_pre_2heads_3d_tanh", 1e-4F},
      {"encoder_stack2_4heads_3d", 1e-3F},
      {"encoder_post_2heads_3d_opset14", 1e-3F},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const FixtureRun run = run_fixture(c.name);
    ASSERT_EQ(run.output.size(), run.expected.size());
    const float difference = largest_difference(run.output, run.expected);
    std::cout << c.name << ": " << run.model.graph.ops.size() << " ops, largest difference " << difference << "\n";
    EXPECT_LE(difference, c.bound);
  }
}

TEST(ImportFixtures, UnsupportedOperatorIsNamed) {
  const Result<ImportedModel> model = import_model_file(fixture_path("mlp_relu.onnx"));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), CompileError::graph("node /activation/Relu: unsupported operator Relu"));
}

}  // namespace
}  // namespace vok_onnx::tests
