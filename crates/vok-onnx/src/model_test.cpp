// The one-call model API on the committed fixtures: named inputs in, named outputs out,
// shaped as the model declares them, the same bits as importing and evaluating by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "test_models.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_onnx/model.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::CompileError;
using vok_compiler::Result;

// The outputs as importing, decoding and evaluating by hand give them.
std::vector<std::vector<float>> by_hand(const std::string& name, const ModelInputs& inputs, unsigned threads) {
  const Result<ImportedModel> model = import_model_file(fixture_path(name + ".onnx"));
  EXPECT_TRUE(model) << model.error();
  const Result<vok_compiler::TensorValues> values = model_values(*model, inputs);
  EXPECT_TRUE(values) << values.error();
  Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values, {.threads = threads});
  EXPECT_TRUE(outputs) << outputs.error();
  return std::move(*outputs);
}

TEST(Model, RunsFixturesByNameAsEvaluateDoes) {
  // An MLP, a two-layer encoder and an embedding whose input is integer ids.
  for (const std::string name : {"mlp_gelu_erf", "encoder_stack2_4heads_3d", "families/embedding_projection"}) {
    SCOPED_TRACE(name);
    const ModelInputs inputs = read_arrays(fixture_path(name + ".input.json"));
    Result<Model> model = Model::import_file(fixture_path(name + ".onnx"));
    ASSERT_TRUE(model) << model.error();
    // Where each weight is: a run reads the weights in place and leaves them there.
    std::map<std::uint64_t, const float*> held;
    for (const auto& [id, values] : model->weights()) held[id.value] = values.data();
    for (const unsigned threads : {1U, 3U, 1U}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Result<std::vector<ModelOutput>> outputs = model->run(inputs, {.threads = threads});
      ASSERT_TRUE(outputs) << outputs.error();
      const std::vector<std::vector<float>> expected = by_hand(name, inputs, threads);
      ASSERT_EQ(outputs->size(), model->outputs().size());
      for (std::size_t i = 0; i < outputs->size(); ++i) {
        EXPECT_EQ((*outputs)[i].name, model->outputs()[i].name);
        EXPECT_EQ((*outputs)[i].shape, model->outputs()[i].shape);
        EXPECT_EQ((*outputs)[i].values, expected[i]);
      }
      std::map<std::uint64_t, const float*> after;
      for (const auto& [id, values] : model->weights()) after[id.value] = values.data();
      EXPECT_EQ(after, held);
    }
    // The single run that takes the weights over gives the same.
    Result<ImportedModel> imported = import_model_file(fixture_path(name + ".onnx"));
    ASSERT_TRUE(imported) << imported.error();
    const Result<std::vector<ModelOutput>> once = run_model(std::move(*imported), inputs);
    ASSERT_TRUE(once) << once.error();
    EXPECT_EQ(*once, *model->run(inputs));
  }
}

TEST(Model, RefusesInputsByTheirModelNames) {
  const std::string name = "families/embedding_projection";
  const ModelInputs good = read_arrays(fixture_path(name + ".input.json"));
  Result<Model> model = Model::import_file(fixture_path(name + ".onnx"));
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(good.at("ids").size(), 8U);
  const std::size_t weights = model->weights().size();
  const auto with = [&](std::vector<float> ids) {
    ModelInputs inputs = good;
    inputs["ids"] = std::move(ids);
    return inputs;
  };
  ModelInputs unknown = good;
  unknown["idz"] = {1};
  struct Case {
    std::string what;
    ModelInputs inputs;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown", unknown, "unknown model input idz"},
      {"missing", {}, "missing model input ids"},
      {"short", with({1, 2, 3}), "model input ids has 3 values, expected 8"},
      {"not whole", with({1, 2, 3, 4, 5, 6, 7, 1.5F}), "tensor ids value 1.5 at 7 is not an integer"},
      {"past the table", with({1, 2, 3, 4, 5, 6, 7, 50}), "op /embedding/Gather: id 50 is out of range for 50 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::vector<ModelOutput>> outputs = model->run(c.inputs);
    ASSERT_FALSE(outputs);
    EXPECT_EQ(outputs.error(), CompileError::graph(c.message));
    Result<ImportedModel> imported = import_model_file(fixture_path(name + ".onnx"));
    ASSERT_TRUE(imported) << imported.error();
    const Result<std::vector<ModelOutput>> once = run_model(std::move(*imported), c.inputs);
    ASSERT_FALSE(once);
    EXPECT_EQ(once.error(), CompileError::graph(c.message));
  }
  // A refused run leaves the model as it was.
  EXPECT_EQ(model->weights().size(), weights);
  EXPECT_TRUE(model->run(good));
}

TEST(Model, ImportErrorsAsTheImporterGivesThem) {
  const Result<Model> model = Model::import_file(fixture_path("nothing.onnx"));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), CompileError::graph(fixture_path("nothing.onnx") + ": cannot read"));
}

// A weight the file holds as plain floats is read where the parsed file keeps it and never
// decoded; only a weight that is not a run of the file's floats (here a transposed one) is
// decoded, once, however often the model runs.
TEST(Model, ReadsTheFilesFloatsInPlace) {
  constexpr std::int64_t kIn = 48;
  constexpr std::int64_t kOut = 40;  // 1,920 elements: more than a weight shared by value
  for (const bool transposed : {false, true}) {
    SCOPED_TRACE(transposed ? "transposed weight" : "plain weight");
    onnx::ModelProto proto = model_with_input({2, kIn});
    std::vector<float> values(static_cast<std::size_t>(kIn * kOut));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 17) / 8.0F - 1.0F;
    onnx::TensorProto& weight =
        add_floats(proto, "w", transposed ? std::vector<std::int64_t>{kOut, kIn} : std::vector<std::int64_t>{kIn, kOut}, {});
    weight.set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    if (transposed) {
      set_ints(add_node(proto, "Transpose", {"w"}, "wt"), "perm", {1, 0});
      add_node(proto, "MatMul", {"x", "wt"}, "y");
    } else {
      add_node(proto, "MatMul", {"x", "w"}, "y");
    }
    Result<ImportedModel> imported = import_proto(proto);
    ASSERT_TRUE(imported) << imported.error();
    // A copy shares the count of decodes.
    const Weights observer = imported->weights;
    const std::vector<float> x(2 * kIn, 0.25F);
    const std::vector<std::vector<float>> expected = [&] {
      const Result<vok_compiler::TensorValues> decoded = model_values(*imported, {{"x", x}});
      EXPECT_TRUE(decoded) << decoded.error();
      return *vok_compiler::evaluate(imported->graph, *decoded);
    }();
    const std::uint64_t before = observer.decode_count();
    Result<Model> model = Model::from(std::move(*imported));
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(observer.decode_count() - before, transposed ? 1U : 0U);
    for (int run = 0; run < 2; ++run) {
      const Result<std::vector<ModelOutput>> outputs = model->run({{"x", x}});
      ASSERT_TRUE(outputs) << outputs.error();
      EXPECT_EQ(outputs->front().values, expected.front());
    }
    EXPECT_EQ(observer.decode_count() - before, transposed ? 1U : 0U);
  }
}

}  // namespace
}  // namespace vok_onnx::tests
