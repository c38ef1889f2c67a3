// How the lowerings of computed tensors (Slice, Split, Where with a constant condition)
// find a model axis in the graph.
//
// A computed value's graph tensor holds its elements in the model's row-major order but
// not always in the model's shape: graph inputs and products drop leading unit
// dimensions ([1, 8, 32] is a graph [8, 32]). When the two shapes agree once their leading
// unit dimensions are dropped, model axis `a` (not one of those units) is graph axis
// a - model units + graph units and the tensor is used as it is; otherwise it is reshaped
// to the model's shape first.
#pragma once

#include <cstddef>
#include <string>

#include "lowering.hpp"
#include "lowerings/forms.hpp"

namespace vok_onnx::detail {

// The number of leading dimensions of `shape` that are 1.
inline std::size_t leading_units(const Shape& shape) {
  std::size_t units = 0;
  while (units < shape.size() && shape[units] == 1) ++units;
  return units;
}

// A computed value in the graph with the map from its model axes to the tensor's axes.
struct LaidOut {
  TensorId tensor;
  Shape graph_shape;
  std::size_t model_units = 0;  // leading unit dimensions of the model shape
  std::size_t graph_units = 0;  // leading unit dimensions of the graph shape
  // The graph axis of model axis `axis`, which is not one of the model's leading units.
  [[nodiscard]] std::size_t graph_axis(std::size_t axis) const { return axis - model_units + graph_units; }
};

// The value `name` of model shape `shape` as a graph tensor whose dimensions are the
// model's, leading unit dimensions aside: its tensor as it is when that holds, else the
// tensor reshaped to `shape`. A pending product is built first.
inline Result<LaidOut> laid_out(LoweringContext& context, const Node& node, const std::string& name,
                                const Shape& shape) {
  Result<TensorId> tensor = context.tensor_of(name, "node " + node.name());
  if (!tensor) return std::unexpected(tensor.error());
  const Shape graph_shape = context.graph().tensors[tensor->value].shape;
  if (squeezed(graph_shape) == squeezed(shape)) {
    return LaidOut{*tensor, graph_shape, leading_units(shape), leading_units(graph_shape)};
  }
  Result<TensorId> reshaped = context.shaped(name, shape, node);
  if (!reshaped) return std::unexpected(reshaped.error());
  return LaidOut{*reshaped, shape, 0, 0};
}

}  // namespace vok_onnx::detail
