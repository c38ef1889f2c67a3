// Weights kept in side files beside the model (how large models are exported): each file
// is memory-mapped once and read where a tensor's entry points, and only regular files
// inside the model's folder are read. The file stays open while it is mapped, so that
// its current size can be checked before its bytes are read: a file cut short after it
// was mapped gives an error instead of a fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <memory>
#include <span>
#include <string>

#include <onnx/onnx_pb.h>

#include <vok_compiler/lib.hpp>

namespace vok_onnx::detail {

// A read-only mapping of a whole file, kept open; unmapped and closed when destroyed.
class MappedFile {
 public:
  // The file at `path`, named `location` in messages ("external data file w.bin"), or an
  // error message (without a prefix) saying why it cannot be: anything but a regular file (a FIFO, a directory, a
  // device) is refused before it is opened, so that opening it cannot block.
  static vok_compiler::Result<std::unique_ptr<MappedFile>> open(const std::string& path, const std::string& location);
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Whether `bytes` (inside the mapping) are still in the file, its size read now: reading
  // mapped bytes past the end of a file cut short since it was mapped would be a fault.
  // The refusal (without a prefix) names the file by its location.
  [[nodiscard]] vok_compiler::Result<void> check(std::span<const std::uint8_t> bytes) const;

 private:
  MappedFile(int descriptor, const std::uint8_t* data, std::size_t size, std::string location)
      : descriptor_(descriptor), data_(data), size_(size), location_(std::move(location)) {}
  int descriptor_;
  const std::uint8_t* data_;
  std::size_t size_;
  std::string location_;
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

  // The mapped file that holds `bytes` (from `bytes_of`): it lives as long as this object.
  [[nodiscard]] const MappedFile* file_of(std::span<const std::uint8_t> bytes) const;

  // The model file itself, mapped, and the raw bytes of the initializers that were left
  // in it rather than parsed (see model_file.hpp), by initializer.
  void set_model_file(std::unique_ptr<MappedFile> file,
                      std::unordered_map<const onnx::TensorProto*, std::span<const std::uint8_t>> in_file) {
    model_file_ = std::move(file);
    in_model_file_ = std::move(in_file);
  }

  // The raw bytes of `tensor` where they lie in the mapped model file, nothing when the
  // parsed model holds them, or a refusal prefixed with `what` when the file has been cut
  // short since it was mapped.
  vok_compiler::Result<std::optional<std::span<const std::uint8_t>>> in_model_file(const onnx::TensorProto& tensor,
                                                                                   const std::string& what) const;

  // Tells the system that `bytes` (from `bytes_of`, now decoded) are not needed again:
  // the whole pages inside them leave memory (a page read again later is read back).
  static void release(std::span<const std::uint8_t> bytes);

 private:
  std::string folder_;
  std::string real_folder_;  // resolved on first use
  std::map<std::string, std::unique_ptr<MappedFile>> files_;
  std::unique_ptr<MappedFile> model_file_;
  std::unordered_map<const onnx::TensorProto*, std::span<const std::uint8_t>> in_model_file_;
};

}  // namespace vok_onnx::detail
