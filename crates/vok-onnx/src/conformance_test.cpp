// The conformance suite: one-node models for every operator the importer maps, across
// its attributes and opsets 13 to 17 (fixtures/cases.py writes them with numpy's outputs).
// Every case imports and evaluates to numpy's values within 1e-6 of max(1, |value|), each
// output with numpy's shape, or is refused with a message that names the node (or the
// nodes, for several unsupported operators): never silently different.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include "case_files.hpp"

namespace vok_onnx::tests {
namespace {

// The cases the importer refuses, each for want of a graph operation.
const std::set<std::string> kRefused = {
    // Images: pooling with an index layout, and Expand of a computed tensor.
    "conv_1d_opset17",
    "max_pool_storage_order_opset17",
    // Gather by float indices; Trilu of a computed tensor.
    "gather_float_indices",
    "trilu_computed_opset17",
    // Split sizes that do not add up, an axis out of range, unequal parts before opset 18;
    // a slice of a computed tensor with a step other than 1; a computed tensor cast to anything but float; the negation of the lowest
    // int64; Pow of integer constants.
    "split_sizes_short_opset13",
    "split_sizes_short_opset17",
    "split_sizes_negative_opset13",
    "split_sizes_negative_opset17",
    "split_axis_out_of_range_opset13",
    "split_axis_out_of_range_opset17",
    "split_uneven_opset13",
    "split_uneven_opset17",
    "where_computed_condition",
    "cast_computed_to_int64",
    "cast_computed_to_bool",
    "neg_lowest_int",
    "pow_integer_constants",
};

// What some of those refusals say: the node and what it cannot take.
TEST(Conformance, RefusalsSayWhatIsRefused) {
  const std::map<std::string, std::string> messages = {
      {"split_sizes_short_opset17", "node /split: split sizes [2, 3] do not add up to dimension 6 of axis 1"},
      {"split_sizes_negative_opset13", "node /split: split sizes [7, -1] do not add up to dimension 6 of axis 1"},
      {"split_axis_out_of_range_opset17", "node /split: axis 2 out of range for rank 2"},
      {"split_uneven_opset17", "node /split: dimension 5 of axis 1 does not split into 2 parts of equal size"},
      {"where_computed_condition", "node /m: unsupported cast of a computed tensor to element type bool"},
      {"cast_computed_to_int64", "node /c: unsupported cast of a computed tensor to element type int64"},
      {"neg_lowest_int", "node /st: integer overflow"},
      {"pow_integer_constants", "node /p: unsupported Pow of integers"},
  };
  for (const auto& [name, message] : messages) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(kRefused.contains(name));
    const vok_compiler::Result<ImportedModel> model = import_model_file(case_path(name, ".onnx"));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message, message);
  }
}

TEST(Conformance, MatchesNumpyOrRefusesNamingTheNode) {
  std::set<std::string> refused;
  int matched = 0;
  for (const CaseEntry& entry : read_case_index()) {
    if (entry.group != "conformance") continue;
    SCOPED_TRACE(entry.name);
    const vok_compiler::Result<ImportedModel> model = import_model_file(case_path(entry.name, ".onnx"));
    if (!model) {
      EXPECT_TRUE(model.error().message.starts_with("node ") ||
                  model.error().message.starts_with("unsupported operators: "))
          << model.error();
      refused.insert(entry.name);
      continue;
    }
    ASSERT_TRUE(entry.has_expected);
    const vok_compiler::Result<std::map<std::string, std::vector<float>>> outputs = evaluate_case(*model, entry);
    ASSERT_TRUE(outputs) << outputs.error();
    const std::map<std::string, std::vector<float>> expected = read_case_arrays(case_path(entry.name, ".expected.json"));
    for (const std::string& name : entry.outputs) {
      ASSERT_TRUE(outputs->contains(name)) << name;
      EXPECT_LE(largest_relative_difference(outputs->at(name), expected.at(name)), 1e-6) << name;
      ASSERT_TRUE(entry.shapes.contains(name)) << name;
      EXPECT_EQ(output_shape(*model, name), entry.shapes.at(name)) << name;
    }
    ++matched;
  }
  std::cout << matched << " cases match numpy, " << refused.size() << " are refused\n";
  EXPECT_EQ(refused, kRefused);
}

}  // namespace
}  // namespace vok_onnx::tests
