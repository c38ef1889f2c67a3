// Weights in side files: read where the entry points, and only inside the model's
// folder (no absolute path, no "..", no symbolic link out of it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "vok_onnx/importer.hpp"

#include "test_models.hpp"

namespace vok_onnx::tests {
namespace {

namespace fs = std::filesystem;
using vok_compiler::CompileError;
using vok_compiler::Result;

const std::vector<float> kWeight = {1, 2, 3, 4, 5, 6};  // [3, 2]

// x [2, 3] times w [3, 2], w in a side file at `location` (offset, length as given; an
// empty text leaves the entry out).
onnx::ModelProto model_with_external(const std::string& location, const std::string& offset,
                                     const std::string& length) {
  onnx::ModelProto model = model_with_input({2, 3});
  onnx::TensorProto& weight = add_floats(model, "w", {3, 2}, {});
  weight.set_data_location(onnx::TensorProto::EXTERNAL);
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", location}, {"offset", offset},
                                   {"length", length}}) {
    if (value.empty()) continue;
    onnx::StringStringEntryProto* entry = weight.add_external_data();
    entry->set_key(key);
    entry->set_value(value);
  }
  add_node(model, "MatMul", {"x", "w"}, "y");
  return model;
}

class ExternalData : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vok_onnx_external_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "model" / "sub");
    // The weight at offset 8 of w.bin, after 8 bytes of something else.
    std::string bytes(8, 'z');
    bytes.append(reinterpret_cast<const char*>(kWeight.data()), kWeight.size() * sizeof(float));
    write(root_ / "model" / "w.bin", bytes);
    write(root_ / "model" / "sub" / "w.bin", bytes);
    write(root_ / "outside.bin", bytes);
    fs::create_symlink(root_ / "outside.bin", root_ / "model" / "out_link.bin");
    fs::create_symlink("sub/w.bin", root_ / "model" / "in_link.bin");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  Result<ImportedModel> import(const onnx::ModelProto& model) const {
    const fs::path path = root_ / "model" / "model.onnx";
    write(path, model.SerializeAsString());
    return import_model_file(path.string());
  }
  fs::path root_;
};

TEST_F(ExternalData, ReadFromTheSideFile) {
  for (const char* location : {"w.bin", "sub/w.bin", "./sub/w.bin", "in_link.bin"}) {
    SCOPED_TRACE(location);
    const Result<ImportedModel> model = import(model_with_external(location, "8", "24"));
    ASSERT_TRUE(model) << model.error();
    ASSERT_EQ(model->weights.size(), 1U);
    EXPECT_EQ(model->weights.values(model->weights.tensors()[0]), kWeight);
  }
  // Without a length, the rest of the file from the offset.
  const Result<ImportedModel> model = import(model_with_external("w.bin", "8", ""));
  ASSERT_TRUE(model) << model.error();
  EXPECT_EQ(model->weights.values(model->weights.tensors()[0]), kWeight);
}

TEST_F(ExternalData, RefusedOutsideTheFolderOrTheFile) {
  const std::string prefix = "node /y: initializer w: ";
  struct Case {
    std::string location, offset, length, message;
  };
  const std::string outside = (root_ / "outside.bin").string();
  const std::vector<Case> cases = {
      {outside, "8", "24", "external data file " + outside + " is not a path inside the model's folder"},
      {"../outside.bin", "8", "24", "external data file ../outside.bin is not a path inside the model's folder"},
      {"sub/../../outside.bin", "8", "24",
       "external data file sub/../../outside.bin is not a path inside the model's folder"},
      {"out_link.bin", "8", "24", "external data file out_link.bin is not a path inside the model's folder"},
      {"", "8", "24", "external data file  is not a path inside the model's folder"},
      {"nothing.bin", "8", "24", "external data file nothing.bin: cannot read"},
      {"sub", "0", "", "external data file sub: not a regular file"},
      {"w.bin", "40", "", "external data beyond the end of w.bin"},
      {"w.bin", "8", "28", "external data beyond the end of w.bin"},
      {"w.bin", "12", "", "data does not match the shape [3, 2]"},
      {"w.bin", "-8", "24", "external data offset is not a number"},
      {"w.bin", "8", "99999999999999999999", "external data length is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const Result<ImportedModel> model = import(model_with_external(c.location, c.offset, c.length));
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error(), CompileError::graph(prefix + c.message));
  }
}

TEST_F(ExternalData, RefusedFromBytesWithoutAFolder) {
  const std::string bytes = model_with_external("w.bin", "8", "24").SerializeAsString();
  const Result<ImportedModel> model =
      import_model(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), CompileError::graph("node /y: initializer w: external data needs the model's folder "
                                               "(import the model file by its path)"));
  // With the folder given, the same bytes import.
  ImportOptions options;
  options.model_folder = (root_ / "model").string();
  EXPECT_TRUE(import_model(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options));
}

// A side file cut short after the import, before its values are read: every way of
// reading them gives an error naming the file. The weight lies two pages into the file,
// so that reading its mapped bytes once they are gone would kill the process.
TEST_F(ExternalData, CutShortAfterTheImport) {
  const std::string message = "external data file w.bin: cut short since it was opened (8 bytes, 8216 needed)";
  const std::vector<std::pair<std::string, std::function<Result<void>(ImportedModel&)>>> reads = {
      {"values", [](ImportedModel& model) -> Result<void> {
         Result<std::vector<float>> values = model.weights.values(model.weights.tensors()[0]);
         if (!values) return std::unexpected(values.error());
         return {};
       }},
      {"take", [](ImportedModel& model) -> Result<void> {
         Result<std::vector<float>> values = model.weights.take(model.weights.tensors()[0]);
         if (!values) return std::unexpected(values.error());
         return {};
       }},
      {"decode_all", [](ImportedModel& model) -> Result<void> {
         Result<vok_compiler::TensorValues> values = model.weights.decode_all();
         if (!values) return std::unexpected(values.error());
         return {};
       }},
      {"model_values", [](ImportedModel& model) -> Result<void> {
         Result<vok_compiler::TensorValues> values = model_values(model, {{"x", std::vector<float>(6)}});
         if (!values) return std::unexpected(values.error());
         return {};
       }},
      {"model_values taking the weights", [](ImportedModel& model) -> Result<void> {
         Result<vok_compiler::TensorValues> values = model_values(std::move(model), {{"x", std::vector<float>(6)}});
         if (!values) return std::unexpected(values.error());
         return {};
       }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    write(root_ / "model" / "w.bin", std::string(8192, 'z') + std::string(24, 'w'));
    Result<ImportedModel> model = import(model_with_external("w.bin", "8192", "24"));
    ASSERT_TRUE(model) << model.error();
    const std::string weight = "weight " + std::to_string(model->weights.tensors()[0].value) + ": ";
    fs::resize_file(root_ / "model" / "w.bin", 8);
    const Result<void> result = read(*model);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CompileError::graph(weight + message));
  }
}

// A side file that is not a regular file is refused without being opened: opening a FIFO
// for reading would wait for a writer. A watcher opens the FIFO for writing whenever a
// reader has it open (and so would release a reader stuck in open); it must never find one.
TEST_F(ExternalData, RefusesAFifoWithoutOpeningIt) {
  const fs::path fifo = root_ / "model" / "pipe.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done = false;
  std::atomic<bool> reader_seen = false;
  std::thread watcher([&] {
    while (!done) {
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) {
        reader_seen = true;
        ::close(writer);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const Result<ImportedModel> model = import(model_with_external("pipe.bin", "0", ""));
  done = true;
  watcher.join();
  EXPECT_FALSE(reader_seen);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(),
            CompileError::graph("node /y: initializer w: external data file pipe.bin: not a regular file"));
}

}  // namespace
}  // namespace vok_onnx::tests
