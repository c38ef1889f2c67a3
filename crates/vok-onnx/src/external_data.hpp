// Weights kept in side files beside the model (how large models are exported): each file
// is memory-mapped once and read where a tensor's entry points, and only files inside
// the model's folder are read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <onnx/onnx_pb.h>

#include <vok_compiler/lib.hpp>

namespace vok_onnx::detail {

// A read-only mapping of a whole file; unmapped when destroyed.
class MappedFile {
 public:
  // The file at `path`, or an error message (without a prefix) saying why it cannot be.
  static vok_compiler::Result<std::unique_ptr<MappedFile>> open(const std::string& path);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

// The side files of one model, by the folder the model is in.
class ExternalData {
 public:
  // `folder` empty: the model came as bytes, and external data is refused.
  explicit ExternalData(std::string folder) : folder_(std::move(folder)) {}

  // The bytes a tensor's external-data entry names, or a refusal prefixed with `what`.
  // The location must be a relative path without ".." whose real path (symbolic links
  // resolved) lies inside the model's folder; offset and length must lie within it.
  vok_compiler::Result<std::span<const std::uint8_t>> bytes_of(const onnx::TensorProto& tensor,
                                                                const std::string& what);

  // Tells the system that `bytes` (from `bytes_of`, now decoded) are not needed again:
  // the whole pages inside them leave memory (a page read again later is read back).
  static void release(std::span<const std::uint8_t> bytes);

 private:
  std::string folder_;
  std::string real_folder_;  // resolved on first use
  std::map<std::string, std::unique_ptr<MappedFile>> files_;
};

}  // namespace vok_onnx::detail
