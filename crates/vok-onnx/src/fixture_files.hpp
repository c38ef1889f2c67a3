// The committed model fixtures (fixtures/make_fixtures.py) as the tests read them: the
// path of a fixture file and the float arrays of an input or expected-output file.
#pragma once

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vok_onnx::tests {

inline std::string fixture_path(const std::string& name) { return std::string(VOK_ONNX_FIXTURES) + "/" + name; }

// A JSON object mapping names to arrays of numbers, each read as a float.
inline std::map<std::string, std::vector<float>> read_arrays(const std::string& path) {
  std::ifstream file(path);
  const nlohmann::json root = nlohmann::json::parse(file);
  std::map<std::string, std::vector<float>> arrays;
  for (const auto& [name, values] : root.items()) {
    for (const auto& value : values) arrays[name].push_back(static_cast<float>(value.get<double>()));
  }
  return arrays;
}

}  // namespace vok_onnx::tests
