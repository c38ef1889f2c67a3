#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// Gather along axis 0 of a constant float table [V, d] by computed ids (an integer model
// input): gather_rows, its result of shape ids + [d]. An id outside [0, V) is refused when
// the graph is evaluated; a negative id (which would count from the end) is one of them.
Result<void> lower_gather_rows(LoweringContext& context, const Node& node) {
  // The table as it is held: a view of the model's bytes stays one (it becomes the weight
  // without being decoded here).
  Result<const Value*> table = context.value(node, 0, LoweringContext::Floats::AsHeld);
  if (!table) return std::unexpected(table.error());
  const auto* rows = std::get_if<Constant>(&(*table)->form);
  if (rows == nullptr) return refuse(where(node) + "unsupported Gather from a computed tensor");
  if (rows->is_integer() || rows->shape.size() != 2) {
    return refuse(where(node) + "unsupported Gather by computed ids from other than a float table of rank 2");
  }
  const std::int64_t axis = Attributes(node).integer("axis", 0);
  if (axis_of(axis, 2) != std::optional<std::size_t>(0)) {
    return refuse(where(node) + "unsupported Gather by computed ids along axis " + std::to_string(axis));
  }
  const Shape table_shape = rows->shape;
  Result<const Value*> ids = context.value(node, 1);
  if (!ids) return std::unexpected(ids.error());
  Shape shape = (*ids)->shape;
  shape.push_back(table_shape[1]);
  Result<TensorId> id_tensor = context.tensor_of(node.input(1), "node " + node.name());
  if (!id_tensor) return std::unexpected(id_tensor.error());
  if (context.graph().tensors[id_tensor->value].dtype != vok_compiler::DType::I32) {
    return refuse(where(node) + "unsupported Gather by computed float indices (only integer model inputs are ids)");
  }
  Result<TensorId> table_tensor = context.shaped(node.input(0), table_shape, node);
  if (!table_tensor) return std::unexpected(table_tensor.error());
  Result<TensorId> out = context.graph().gather_rows(context.fresh(node.name()), *table_tensor, *id_tensor);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
