// A model file read without copying its large weights: the file is mapped, and the
// message that protobuf parses is a copy of it without the raw bytes of its large
// initializers, which are then read where they lie in the mapping. Parsing the whole file
// would copy every weight into the parsed message (and, for one large weight, grow its
// string through reallocations), so that the model's weights would be in memory twice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vok_onnx::detail {

// A raw-data field taken out of the message: the initializer it belongs to (its position
// among the graph's initializers, in file order) and its bytes in the file.
struct MovedBytes {
  std::size_t initializer = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct SlimModel {
  std::string message;  // the file's bytes without the moved fields
  std::vector<MovedBytes> moved;
};

// The file without the raw bytes of every graph initializer whose raw data has at least
// `threshold` bytes, or nothing when the file is not made of the fields this walk knows
// (malformed, groups, a tensor with its raw data twice): the caller then parses the file
// as it is, and protobuf reports what is wrong with it.
std::optional<SlimModel> slim_model(std::span<const std::uint8_t> file, std::uint64_t threshold);

}  // namespace vok_onnx::detail
