#include <string>
#include <vector>

#include "lowerings/broadcasting.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

// Where(condition, a, b) with a computed condition (the mask of a comparison), or a
// constant condition and at least one of a and b computed (masked_fill over attention
// scores, or two computed tensors): the graph's `where` with the condition as a mask (a
// constant one a weight of 1 where it is true, 0 elsewhere) and a constant operand as a
// weight. The three broadcast together as in the model, and every element is copied
// exactly from the operand the condition picks: an infinite or NaN value that is not
// picked leaves no trace.
Result<void> lower_where_computed(LoweringContext& context, const Node& node) {
  Result<const Value*> condition_value = context.value(node, 0);
  if (!condition_value) return std::unexpected(condition_value.error());
  const auto* condition = std::get_if<Constant>(&(*condition_value)->form);
  if (condition != nullptr && !condition->is_integer()) return refuse(where(node) + "the condition must be boolean");

  // A graph tensor has at least one dimension: a scalar is held as [1], which broadcasts
  // to the same elements.
  const auto graph_shape = [](const Shape& shape) { return shape.empty() ? Shape{1} : shape; };
  std::optional<Shape> result_shape = (*condition_value)->shape;
  std::array<TensorId, 2> operands{};
  for (int i = 1; i < 3; ++i) {
    Result<const Value*> operand = context.value(node, i);
    if (!operand) return std::unexpected(operand.error());
    const Shape shape = (*operand)->shape;
    if (result_shape) result_shape = broadcast_shape(*result_shape, shape);
    if (!std::holds_alternative<Constant>((*operand)->form)) {
      Result<TensorId> tensor = context.shaped(node.input(i), graph_shape(shape), node);
      if (!tensor) return std::unexpected(tensor.error());
      operands[static_cast<std::size_t>(i - 1)] = *tensor;
      continue;
    }
    Result<const Constant*> fill = context.constant(node, i);
    if (!fill) return std::unexpected(fill.error());
    if ((*fill)->is_integer()) return refuse(where(node) + "non-float tensor " + node.input(i));
    Result<TensorId> weight = context.constant_weight(node.name() + (i == 1 ? ".then" : ".else"),
                                                      graph_shape(shape), (*fill)->floats());
    if (!weight) return std::unexpected(weight.error());
    operands[static_cast<std::size_t>(i - 1)] = *weight;
  }
  if (!result_shape) return refuse(where(node) + "shapes do not broadcast");
  if (!vok_compiler::element_count(*result_shape)) return refuse(where(node) + "tensor too large");

  Result<TensorId> mask_tensor = [&]() -> Result<TensorId> {
    // A computed condition is already a mask: a comparison's or a logical function's.
    if (condition == nullptr) return context.shaped(node.input(0), graph_shape((*condition_value)->shape), node);
    const std::vector<std::int64_t>& picks = condition->integers();
    std::vector<float> mask(picks.size());
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = picks[i] != 0 ? 1.0F : 0.0F;
    return context.constant_weight(node.name() + ".mask", graph_shape(condition->shape), std::move(mask));
  }();
  if (!mask_tensor) return std::unexpected(mask_tensor.error());
  Result<TensorId> out = context.graph().where(context.fresh(node.name()), *mask_tensor, operands[0], operands[1]);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{*result_shape, Block{*out}});
}

}  // namespace vok_onnx::detail
