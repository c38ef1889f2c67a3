#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// rms_norm over the last axis of the value the matched pattern starts from (the fused
// node's first input), recorded as the node's result; the graph computes it on the matrix
// whose rows are the value's last axis.
Result<void> lower_rms_norm(LoweringContext& context, const Node& node) {
  const Fused& fused = *node.fused();
  const std::string& input = node.input(0);
  const std::string& name = fused.name;
  const std::int64_t axis = fused.axis;
  const float epsilon = fused.epsilon;
  Result<const Value*> found = context.value(node, 0);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  if (shape.empty() || axis_of(axis, shape.size()) != std::optional<std::size_t>(shape.size() - 1)) {
    return refuse(where(node) + "normalisation over other than the last axis");
  }
  if (!vok_compiler::element_count(shape) || shape.back() == 0) return refuse(where(node) + "invalid shape");
  Result<TensorId> tensor = context.shaped(input, matrix_shape(shape), node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().rms_norm(context.fresh(name), *tensor, epsilon);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
