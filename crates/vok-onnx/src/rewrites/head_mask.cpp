#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

std::optional<std::vector<float>> mask_over_heads(const Constant& c, const Shape& shape) {
  if (c.integer || shape.size() < 3 || c.shape.size() > shape.size()) return std::nullopt;
  const std::uint64_t rows = shape[shape.size() - 2];
  const std::uint64_t columns = shape.back();
  // The constant's dimensions, aligned at the end of the result's: 1 on every axis before
  // the last two, and on those each the head's size or 1.
  Shape dims(shape.size() - c.shape.size(), 1);
  dims.insert(dims.end(), c.shape.begin(), c.shape.end());
  for (std::size_t i = 0; i + 2 < dims.size(); ++i) {
    if (dims[i] != 1) return std::nullopt;
  }
  const std::uint64_t mask_rows = dims[dims.size() - 2];
  const std::uint64_t mask_columns = dims.back();
  if ((mask_rows != rows && mask_rows != 1) || (mask_columns != columns && mask_columns != 1)) return std::nullopt;
  if (c.floats.size() != mask_rows * mask_columns) return std::nullopt;
  std::vector<float> mask;
  mask.reserve(rows * columns);
  for (std::uint64_t i = 0; i < rows; ++i) {
    for (std::uint64_t j = 0; j < columns; ++j) {
      mask.push_back(c.floats[(mask_rows == 1 ? 0 : i) * mask_columns + (mask_columns == 1 ? 0 : j)]);
    }
  }
  return mask;
}

}  // namespace vok_onnx::detail
