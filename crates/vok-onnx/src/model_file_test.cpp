// A model file's large initializers are read where they lie in the mapped file, not parsed:
// the walk that leaves them out, and imports that match an import of the same bytes.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "model_file.hpp"
#include "test_models.hpp"
#include "vok_onnx/importer.hpp"

namespace vok_onnx::tests {
namespace {

namespace fs = std::filesystem;
using detail::slim_model;
using detail::SlimModel;
using vok_compiler::CompileError;
using vok_compiler::Result;

constexpr std::uint64_t kThreshold = std::uint64_t{1} << 16;

std::string raw_floats(std::size_t count, float scale) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = scale * static_cast<float>(i % 97) - 1.0F;
  return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)};
}

// y = x [2, 128] times w [128, 160] (80 KiB of raw bytes) plus b [160] (640 bytes).
onnx::ModelProto large_model() {
  onnx::ModelProto model = model_with_input({2, 128});
  add_floats(model, "w", {128, 160}, {}).set_raw_data(raw_floats(128 * 160, 0.01F));
  add_floats(model, "b", {160}, {}).set_raw_data(raw_floats(160, 0.5F));
  add_node(model, "MatMul", {"x", "w"}, "h");
  add_node(model, "Add", {"h", "b"}, "y");
  return model;
}

std::string varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// A length-delimited field.
std::string field(std::uint64_t number, const std::string& bytes) {
  return varint((number << 3) | 2) + varint(bytes.size()) + bytes;
}

std::span<const std::uint8_t> span_of(const std::string& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(ModelFile, LargeRawBytesAreLeftOut) {
  const onnx::ModelProto model = large_model();
  const std::string bytes = model.SerializeAsString();
  const std::optional<SlimModel> slim = slim_model(span_of(bytes), kThreshold);
  ASSERT_TRUE(slim);
  ASSERT_EQ(slim->moved.size(), 1U);
  EXPECT_EQ(slim->moved[0].initializer, 0U);
  EXPECT_EQ(bytes.substr(slim->moved[0].offset, slim->moved[0].size), model.graph().initializer(0).raw_data());
  // The rest is the model as it was, field for field.
  onnx::ModelProto parsed;
  ASSERT_TRUE(parsed.ParseFromString(slim->message));
  onnx::ModelProto expected = model;
  expected.mutable_graph()->mutable_initializer(0)->clear_raw_data();
  EXPECT_EQ(parsed.SerializeAsString(), expected.SerializeAsString());
}

TEST(ModelFile, TheWalkGivesUpOnWhatItDoesNotKnow) {
  const std::string bytes = large_model().SerializeAsString();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut inside the raw bytes", bytes.substr(0, bytes.size() / 2)},
      {"a group", bytes + "\x0b"},
      {"an unfinished tag", bytes + "\xff"},
      {"field number 0", bytes + "\x02\x00"},
      {"a length past the end", bytes + field(3, "abc").substr(0, 3)},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(slim_model(span_of(text), kThreshold));
  }
  // A tensor that gives its raw bytes twice keeps them: the walk leaves nothing out.
  onnx::TensorProto tensor = large_model().graph().initializer(0);
  const std::string twice = tensor.SerializeAsString() + field(9, tensor.raw_data());
  const std::optional<SlimModel> slim = slim_model(span_of(field(7, field(5, twice))), kThreshold);
  ASSERT_TRUE(slim);
  EXPECT_TRUE(slim->moved.empty());
}

class ModelFileImport : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("vok_onnx_model_file_" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& bytes) const {
    const fs::path path = folder_ / "model.onnx";
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  fs::path folder_;
};

// Every weight of the file's import equals the same weight imported from the bytes.
void expect_same_weights(const ImportedModel& from_file, const ImportedModel& from_bytes) {
  ASSERT_EQ(from_file.graph, from_bytes.graph);
  ASSERT_EQ(from_file.weights.tensors(), from_bytes.weights.tensors());
  for (const vok_compiler::TensorId tensor : from_file.weights.tensors()) {
    SCOPED_TRACE(tensor.value);
    const Result<std::vector<float>> file_values = from_file.weights.values(tensor);
    const Result<std::vector<float>> byte_values = from_bytes.weights.values(tensor);
    ASSERT_TRUE(file_values) << file_values.error();
    ASSERT_TRUE(byte_values) << byte_values.error();
    EXPECT_EQ(*file_values, *byte_values);
  }
}

TEST_F(ModelFileImport, ImportsAsTheSameBytesDo) {
  // The model as protobuf writes it, and with its graph given in two parts (which protobuf
  // merges, initializers in order): the second part's large weight is the file's second.
  onnx::ModelProto first = large_model();
  onnx::ModelProto second_part;
  onnx::TensorProto* second_weight = second_part.mutable_graph()->add_initializer();
  *second_weight = first.graph().initializer(0);
  second_weight->set_name("w2");
  second_weight->set_raw_data(raw_floats(128 * 160, -0.02F));
  onnx::ModelProto two_parts_model = first;
  *two_parts_model.mutable_graph()->add_initializer() = *second_weight;
  add_node(two_parts_model, "MatMul", {"x", "w2"}, "z");
  two_parts_model.mutable_graph()->add_output()->set_name("z");
  // Graph part one: everything of the merged graph but w2 and its node and output.
  onnx::ModelProto part_one = two_parts_model;
  part_one.mutable_graph()->mutable_initializer()->RemoveLast();
  onnx::ModelProto part_two;
  *part_two.mutable_graph()->add_initializer() = *second_weight;
  *part_two.mutable_graph()->add_node() = two_parts_model.graph().node(2);
  *part_two.mutable_graph()->add_output() = two_parts_model.graph().output(1);
  part_one.mutable_graph()->mutable_node()->RemoveLast();
  part_one.mutable_graph()->mutable_output()->RemoveLast();
  const std::string two_parts = part_one.SerializeAsString() + part_two.SerializeAsString();
  onnx::ModelProto merged;
  ASSERT_TRUE(merged.ParseFromString(two_parts));
  ASSERT_EQ(merged.SerializeAsString(), two_parts_model.SerializeAsString());
  const std::optional<SlimModel> slim = slim_model(span_of(two_parts), kThreshold);
  ASSERT_TRUE(slim);
  ASSERT_EQ(slim->moved.size(), 2U);
  EXPECT_EQ(slim->moved[1].initializer, 2U);

  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"one graph", first.SerializeAsString()},
                                    {"two graph parts", two_parts}}) {
    SCOPED_TRACE(name);
    const Result<ImportedModel> from_file = import_model_file(write(bytes));
    const Result<ImportedModel> from_bytes = import_model(span_of(bytes));
    ASSERT_TRUE(from_file) << from_file.error();
    ASSERT_TRUE(from_bytes) << from_bytes.error();
    expect_same_weights(*from_file, *from_bytes);
  }
}

// A file that is not a model is refused as before: the walk gives up, protobuf says why.
TEST_F(ModelFileImport, ATruncatedFileIsRefusedAsBefore) {
  const std::string bytes = large_model().SerializeAsString();
  const Result<ImportedModel> model = import_model_file(write(bytes.substr(0, bytes.size() / 2)));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), CompileError::graph("model: not an ONNX model file (malformed or truncated)"));
}

// The file cut short after the import, before the weight left in it is read: an error
// naming the file, not a fault.
TEST_F(ModelFileImport, CutShortAfterTheImport) {
  const std::string bytes = large_model().SerializeAsString();
  const std::string path = write(bytes);
  Result<ImportedModel> model = import_model_file(path);
  ASSERT_TRUE(model) << model.error();
  const std::optional<SlimModel> slim = slim_model(span_of(bytes), kThreshold);
  ASSERT_TRUE(slim);
  fs::resize_file(path, 100);
  const std::uint64_t needed = slim->moved[0].offset + slim->moved[0].size;
  const std::string message = "model file " + path + ": cut short since it was opened (100 bytes, " +
                              std::to_string(needed) + " needed)";
  const Result<vok_compiler::TensorValues> values = model_values(*model, {{"x", std::vector<float>(256)}});
  ASSERT_FALSE(values);
  EXPECT_NE(values.error().message.find(message), std::string::npos) << values.error();
}

}  // namespace
}  // namespace vok_onnx::tests
