#include "lowerings/window.hpp"

namespace vok_onnx::detail {

// GlobalAveragePool of an image [N, C, H, W] to [N, C, 1, 1].
Result<void> lower_global_average_pool(LoweringContext& context, const Node& node) {
  Result<TensorId> input = image_operand(context, node, "GlobalAveragePool");
  if (!input) return std::unexpected(input.error());
  Result<TensorId> out = context.graph().global_avg_pool(context.fresh(node.name()), *input);
  if (!out) return refuse(where(node) + out.error().message);
  const Shape shape = context.graph().tensors[out->value].shape;
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
