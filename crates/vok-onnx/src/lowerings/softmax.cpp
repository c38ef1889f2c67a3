// Softmax over any axis (opset 13 on; before it, over the last): over the last axis on the
// value's rows as it is held, over another on the model's shape.
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

Result<void> lower_softmax(LoweringContext& context, const Node& node) {
  Result<const Value*> found = context.value(node, 0);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  const std::int64_t default_axis = context.opset() >= 13 ? -1 : 1;
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", default_axis), shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  // Before opset 13 softmax normalises over all dimensions from the axis on.
  if (context.opset() < 13 && *axis + 1 != shape.size()) return refuse(where(node) + "unsupported softmax axis");
  // Over the last axis on the value's rows; over another axis on the model's shape.
  const bool last = *axis + 1 == shape.size();
  Result<TensorId> tensor = last ? context.rows_of(node.input(0), node) : context.shaped(node.input(0), shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  const std::size_t graph_axis = last ? context.graph().tensors[tensor->value].shape.size() - 1 : *axis;
  Result<TensorId> out = context.graph().softmax(context.fresh(node.name()), *tensor, graph_axis);
  if (!out) return std::unexpected(out.error());
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
