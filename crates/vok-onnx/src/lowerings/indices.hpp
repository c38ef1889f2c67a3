// What Gather and GatherElements share: their operands read once, and constant indices
// as the graph takes them, a weight of whole numbers.
#pragma once

#include <cstddef>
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

// The operands of a gather node: the data as a graph tensor in its model shape, the
// indices' value and model shape, and the axis (attribute "axis", default 0; "axis out
// of range" unless within the data's rank, negative from the end).
struct GatherOperands {
  Shape data_shape;
  TensorId table;
  const Value* indices = nullptr;
  Shape index_shape;
  std::size_t axis = 0;
};

inline Result<GatherOperands> gather_operands(LoweringContext& context, const Node& node) {
  Result<const Value*> data = context.value(node, 0);
  if (!data) return std::unexpected(data.error());
  GatherOperands operands;
  operands.data_shape = (*data)->shape;
  Result<const Value*> indices = context.value(node, 1);
  if (!indices) return std::unexpected(indices.error());
  operands.indices = *indices;
  operands.index_shape = (*indices)->shape;
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", 0), operands.data_shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  operands.axis = *axis;
  Result<TensorId> table = context.shaped(node.input(0), operands.data_shape, node);
  if (!table) return std::unexpected(table.error());
  operands.table = *table;
  return operands;
}

}  // namespace vok_onnx::detail
