// What the lowerings of computed values share: shapes as messages write them, the matrix a
// value is held as, and whether a value is a product still pending. (Broadcasting and
// axes: lowerings/broadcasting.hpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include "lowering.hpp"

namespace vok_onnx::detail {

inline std::string shape_text(const Shape& shape) {
  std::ostringstream out;
  vok_compiler::write_shape(out, shape);
  return out.str();
}

// The rank-2 shape a model shape is held in as a matrix: every dimension but the last as
// rows (one row for a vector or a scalar).
inline Shape matrix_shape(const Shape& shape) {
  if (shape.empty()) return {1, 1};
  const std::uint64_t columns = shape.back();
  if (columns == 0) return {0, 0};
  return {vok_compiler::element_count(shape).value_or(0) / columns, columns};
}

// The product a value holds while it is not yet in the graph, else nothing.
inline const Linear* pending(const Block& block) {
  const auto* linear = std::get_if<std::shared_ptr<Linear>>(&block);
  return linear != nullptr && !(*linear)->made ? linear->get() : nullptr;
}

}  // namespace vok_onnx::detail
