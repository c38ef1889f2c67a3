// What the lowerings of computed values share: shapes as messages write them, the matrix a
// value is held as, axes, a constant's values gathered or broadcast, and whether a value
// is a product still pending.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/constant_folding.hpp"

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

// A constant's shape with its leading unit dimensions dropped ([1] for one value): the
// shape its weight has when the graph broadcasts it onto a computed value.
inline Shape squeezed(const Shape& shape) {
  const auto first = std::find_if(shape.begin(), shape.end(), [](std::uint64_t d) { return d != 1; });
  Shape result(first, shape.end());
  if (result.empty()) result.push_back(1);
  return result;
}

inline Shape without_units(const Shape& shape) {
  Shape result;
  for (const std::uint64_t dimension : shape) {
    if (dimension != 1) result.push_back(dimension);
  }
  return result;
}

template <class T>
std::vector<T> broadcast_to(const std::vector<T>& values, const Shape& from, const Shape& to) {
  return gather_positions(values, source_positions(from, to));
}

// The product a value holds while it is not yet in the graph, else nothing.
inline const Linear* pending(const Block& block) {
  const auto* linear = std::get_if<std::shared_ptr<Linear>>(&block);
  return linear != nullptr && !(*linear)->made ? linear->get() : nullptr;
}

}  // namespace vok_onnx::detail
