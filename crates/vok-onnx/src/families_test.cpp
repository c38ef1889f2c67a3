// The everyday PyTorch model families (fixtures/families, written by
// `make_fixtures.py --families`): each family the importer takes must evaluate to torch's
// outputs within the tolerance its index entry gives; each family it does not take yet
// must be refused with a message that names what stops it, never imported into a graph
// that computes something else and never a crash.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_onnx/importer.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::Result;

// What the importer does with each family today: nullptr where the family imports and
// must match torch, otherwise a part of the message that refuses it. Supporting a family
// means replacing its message by nullptr here, nothing else.
struct Expectation {
  const char* name;
  const char* refused;
};

const Expectation kExpectations[] = {
    {"encoder_layer_defaults", nullptr},
    {"encoder_stack2_defaults", nullptr},
    {"encoder_layer_causal", nullptr},
    {"encoder_layer_batch2", nullptr},
    {"encoder_layer_seq_first", nullptr},
    {"decoder_layer_causal", nullptr},
    {"mha_self", nullptr},
    {"mha_causal", nullptr},
    {"attention_computed_mask", nullptr},
    {"gpt2_block", nullptr},
    {"llama_block", nullptr},
    {"llama_block_rotary", nullptr},
    {"bert_embed_encoder", nullptr},
    {"vit_patch_encoder", nullptr},
    {"mlp_swiglu", nullptr},
    {"mlp_split_packed", nullptr},
    {"mlp_rms_norm", nullptr},
    {"rotary_projection", nullptr},
    {"embedding_projection", nullptr},
    {"mlp_batch_norm", nullptr},
    {"cnn_small", nullptr},
    {"cnn_strided_grouped_dilated", nullptr},
    {"conv_patch_projection", nullptr},
};

struct Family {
  std::string name;
  double tolerance;
};

std::vector<Family> read_index() {
  std::ifstream file(fixture_path("families/index.json"));
  const nlohmann::json root = nlohmann::json::parse(file);
  std::vector<Family> families;
  for (const nlohmann::json& entry : root.at("families")) {
    families.push_back({entry.at("name").get<std::string>(), entry.at("tolerance").get<double>()});
  }
  return families;
}

// The outputs of the family's model on its stored input, or the first error on the way
// (import, the input values, evaluation).
Result<std::map<std::string, std::vector<float>>> run_family(const std::string& name) {
  const std::string base = fixture_path("families/" + name);
  Result<ImportedModel> model = import_model_file(base + ".onnx");
  if (!model) return std::unexpected(model.error());
  const Result<vok_compiler::TensorValues> values = model_values(*model, read_arrays(base + ".input.json"));
  if (!values) return std::unexpected(values.error());
  Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values);
  if (!outputs) return std::unexpected(outputs.error());
  std::map<std::string, std::vector<float>> named;
  for (std::size_t i = 0; i < model->outputs.size() && i < outputs->size(); ++i) {
    named[model->outputs[i].name] = std::move((*outputs)[i]);
  }
  return named;
}

// The largest absolute difference between two arrays of equal length; NaN where either
// holds a value that is not finite, so that no bound accepts it.
double largest_difference(const std::vector<float>& actual, const std::vector<float>& expected) {
  double largest = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (!std::isfinite(actual[i]) || !std::isfinite(expected[i])) return std::nan("");
    largest = std::max(largest, std::fabs(static_cast<double>(actual[i]) - static_cast<double>(expected[i])));
  }
  return largest;
}

TEST(Families, IndexAndTableNameTheSameFamilies) {
  const std::vector<Family> families = read_index();
  ASSERT_FALSE(families.empty());
  std::set<std::string> indexed;
  for (const Family& family : families) {
    EXPECT_TRUE(indexed.insert(family.name).second) << family.name << " is indexed twice";
    EXPECT_TRUE(family.tolerance > 0 && family.tolerance <= 1e-4) << family.name;
  }
  std::set<std::string> expected;
  for (const Expectation& expectation : kExpectations) {
    EXPECT_TRUE(expected.insert(expectation.name).second) << expectation.name << " is in the table twice";
  }
  EXPECT_EQ(indexed, expected);
}

TEST(Families, MatchTorchOrAreRefusedByName) {
  std::map<std::string, const char*> refusals;
  for (const Expectation& expectation : kExpectations) refusals[expectation.name] = expectation.refused;
  for (const Family& family : read_index()) {
    SCOPED_TRACE(family.name);
    const auto entry = refusals.find(family.name);
    ASSERT_NE(entry, refusals.end()) << "no expectation for the family";
    const Result<std::map<std::string, std::vector<float>>> outputs = run_family(family.name);
    if (entry->second != nullptr) {
      ASSERT_FALSE(outputs) << "imports and evaluates now: make its expectation nullptr";
      const std::string& message = outputs.error().message;
      EXPECT_NE(message.find(entry->second), std::string::npos) << outputs.error();
      // A refusal names what it refuses: a node, or the model input.
      EXPECT_TRUE(message.starts_with("node ") || message.starts_with("input ")) << outputs.error();
      std::cout << family.name << ": refused: " << message << "\n";
      continue;
    }
    ASSERT_TRUE(outputs) << outputs.error();
    const std::map<std::string, std::vector<float>> expected =
        read_arrays(fixture_path("families/" + family.name + ".expected.json"));
    ASSERT_EQ(outputs->size(), expected.size());
    for (const auto& [name, values] : expected) {
      SCOPED_TRACE(name);
      const auto output = outputs->find(name);
      ASSERT_NE(output, outputs->end()) << "the model has no output " << name;
      ASSERT_EQ(output->second.size(), values.size());
      const double difference = largest_difference(output->second, values);
      std::cout << family.name << ": largest difference " << difference << " (tolerance " << family.tolerance
                << ")\n";
      EXPECT_LE(difference, family.tolerance);
    }
  }
}

}  // namespace
}  // namespace vok_onnx::tests
