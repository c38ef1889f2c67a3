// Constant indices as the graph takes them: a weight of whole numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lowering.hpp"

namespace vok_onnx::detail {

// The constant indices of input 1 of `node` as a weight of `shape`: integers only ("input
// X must hold integers"), each within [-2^24, 2^24] where a float holds it exactly
// ("index out of range").
inline Result<TensorId> index_weight(LoweringContext& context, const Node& node, const Constant& constant,
                                     const Shape& shape) {
  if (!constant.is_integer()) return refuse(where(node) + "input " + node.input(1) + " must hold integers");
  std::vector<float> values;
  values.reserve(constant.size());
  for (const std::int64_t index : constant.integers()) {
    if (index < -16777216 || index > 16777216) return refuse(where(node) + "index out of range");
    values.push_back(static_cast<float>(index));
  }
  return context.constant_weight(context.fresh(node.input(1)), shape, std::move(values));
}

}  // namespace vok_onnx::detail
