// The hand-built models of fixtures/cases (written by fixtures/cases.py): their index,
// and each case imported, evaluated on its stored input and set beside numpy's outputs.
#pragma once

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vok_onnx/importer.hpp"

namespace vok_onnx::tests {

struct CaseEntry {
  std::string name;
  std::string group;
  std::vector<std::string> outputs;
  bool has_input = false;
  bool has_expected = false;
  std::map<std::string, vok_compiler::Shape> shapes;  // numpy's shape of each output, where it was computed
};

inline std::string case_path(const std::string& name, const std::string& suffix) {
  return std::string(VOK_ONNX_FIXTURES) + "/cases/" + name + suffix;
}

inline std::vector<CaseEntry> read_case_index() {
  std::ifstream file(case_path("index", ".json"));
  const nlohmann::json root = nlohmann::json::parse(file);
  std::vector<CaseEntry> entries;
  for (const nlohmann::json& item : root) {
    CaseEntry entry{item.at("name").get<std::string>(), item.at("group").get<std::string>(),
                    item.at("outputs").get<std::vector<std::string>>(), item.value("input", false),
                    item.value("expected", false), {}};
    if (item.contains("shapes")) entry.shapes = item.at("shapes").get<std::map<std::string, vok_compiler::Shape>>();
    entries.push_back(std::move(entry));
  }
  return entries;
}

inline std::map<std::string, std::vector<float>> read_case_arrays(const std::string& path) {
  std::ifstream file(path);
  const nlohmann::json root = nlohmann::json::parse(file);
  std::map<std::string, std::vector<float>> arrays;
  for (const auto& [name, values] : root.items()) {
    std::vector<float>& array = arrays[name];
    for (const auto& value : values) array.push_back(static_cast<float>(value.get<double>()));
  }
  return arrays;
}

// The outputs of an imported case evaluated on its stored input, by output name.
inline vok_compiler::Result<std::map<std::string, std::vector<float>>> evaluate_case(const ImportedModel& model,
                                                                                     const CaseEntry& entry) {
  const vok_compiler::Result<vok_compiler::TensorValues> values =
      model_values(model, read_case_arrays(case_path(entry.name, ".input.json")));
  if (!values) return std::unexpected(values.error());
  const vok_compiler::Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model.graph, *values);
  if (!outputs) return std::unexpected(outputs.error());
  std::map<std::string, std::vector<float>> named;
  for (std::size_t i = 0; i < model.outputs.size() && i < outputs->size(); ++i) {
    named[model.outputs[i].name] = (*outputs)[i];
  }
  return named;
}

// The model shape the import gives the output `name`, or nothing when it has no such output.
inline std::optional<vok_compiler::Shape> output_shape(const ImportedModel& model, const std::string& name) {
  for (const ModelTensor& output : model.outputs) {
    if (output.name == name) return output.shape;
  }
  return std::nullopt;
}

// The largest |a - b| / max(1, |b|) over both arrays (infinite when their sizes differ).
inline double largest_relative_difference(const std::vector<float>& actual, const std::vector<float>& expected) {
  if (actual.size() != expected.size()) return INFINITY;
  double largest = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double difference = std::fabs(static_cast<double>(actual[i]) - expected[i]) /
                              std::max(1.0, std::fabs(static_cast<double>(expected[i])));
    largest = std::max(largest, difference);
  }
  return largest;
}

}  // namespace vok_onnx::tests
