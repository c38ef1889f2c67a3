#include <string>
#include <vector>

#include "lowerings/broadcast.hpp"
#include "lowerings/constant_folding.hpp"

namespace vok_onnx::detail {

// Where(condition, a, b) with a constant condition and one of a and b computed, the other
// a constant fill (masked_fill: -inf or the lowest float over attention scores). With
// keep 1 where the computed value x is chosen and 0 elsewhere, and fill' the fill where
// it is chosen and 0 elsewhere (both constants of the condition and the fill broadcast
// together), the result is x * keep + fill', a mul_broadcast and an add_broadcast: for a
// finite x that is x * 1 + 0 = x, or x * 0 + fill = fill, exactly (a chosen -0 becomes
// +0). An infinite or NaN x where the fill is chosen gives NaN.
// When x itself must be broadcast to the result, keep is a weight of the result's shape
// and x is the operand broadcast onto it.
Result<void> lower_where_computed(LoweringContext& context, const Node& node) {
  Result<const Value*> condition_value = context.value(node, 0);
  if (!condition_value) return std::unexpected(condition_value.error());
  const auto* condition = std::get_if<Constant>(&(*condition_value)->form);
  if (condition == nullptr) return refuse(where(node) + "unsupported Where with a computed condition");
  if (!condition->integer) return refuse(where(node) + "the condition must be boolean");
  Result<const Value*> a = context.value(node, 1);
  if (!a) return std::unexpected(a.error());
  Result<const Value*> b = context.value(node, 2);
  if (!b) return std::unexpected(b.error());
  const auto* a_constant = std::get_if<Constant>(&(*a)->form);
  const auto* b_constant = std::get_if<Constant>(&(*b)->form);
  if (a_constant == nullptr && b_constant == nullptr) {
    return refuse(where(node) + "unsupported Where of two computed tensors");
  }
  const bool computed_first = a_constant == nullptr;
  const Constant& fill = computed_first ? *b_constant : *a_constant;
  const std::string& fill_name = node.input(computed_first ? 2 : 1);
  const std::string& computed_name = node.input(computed_first ? 1 : 2);
  if (fill.integer) return refuse(where(node) + "non-float tensor " + fill_name);
  const Shape computed_shape = (computed_first ? *a : *b)->shape;

  std::optional<Shape> result_shape = broadcast_both(condition->shape, computed_shape);
  if (result_shape) result_shape = broadcast_both(*result_shape, fill.shape);
  const std::optional<Shape> mask_shape = broadcast_both(condition->shape, fill.shape);
  if (!result_shape || !mask_shape) return refuse(where(node) + "shapes do not broadcast");
  Result<std::uint64_t> result_count = folded_count(node, *result_shape);
  if (!result_count) return std::unexpected(result_count.error());
  const bool covers = vok_compiler::element_count(computed_shape) == *result_count;

  // keep and fill' over the mask's shape, or over the result's when x is broadcast.
  const Shape& over = covers ? *mask_shape : *result_shape;
  Result<std::uint64_t> count = folded_count(node, over);
  if (!count) return std::unexpected(count.error());
  const std::vector<std::uint64_t> from_condition = broadcast_positions(condition->shape, over);
  const std::vector<std::uint64_t> from_fill = broadcast_positions(fill.shape, over);
  std::vector<float> keep(*count);
  std::vector<float> fills(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const bool takes_computed = (condition->ints[from_condition[i]] != 0) == computed_first;
    keep[i] = takes_computed ? 1.0F : 0.0F;
    fills[i] = takes_computed ? 0.0F : fill.floats[from_fill[i]];
  }
  const Shape weight_shape = squeezed(over);

  TensorId left;
  TensorId right;
  Result<TensorId> keep_tensor = context.constant_weight(node.name() + ".keep", weight_shape, std::move(keep));
  if (!keep_tensor) return std::unexpected(keep_tensor.error());
  if (covers) {
    // x as it is when its dimensions are the result's, leading units aside.
    // (The mask, aligned with the result at the last axis, then broadcasts onto it.)
    Result<LaidOut> laid = laid_out(context, node, computed_name, computed_shape);
    if (!laid) return std::unexpected(laid.error());
    left = laid->tensor;
    right = *keep_tensor;
  } else {
    Result<TensorId> tensor = context.shaped(computed_name, squeezed(computed_shape), node);
    if (!tensor) return std::unexpected(tensor.error());
    left = *keep_tensor;
    right = *tensor;
  }
  Result<TensorId> kept = context.graph().mul_broadcast(context.fresh(node.name() + ".keep"), left, right);
  if (!kept) return refuse(where(node) + kept.error().message);
  Result<TensorId> fill_tensor = context.constant_weight(node.name() + ".fill", weight_shape, std::move(fills));
  if (!fill_tensor) return std::unexpected(fill_tensor.error());
  Result<TensorId> out = context.graph().add_broadcast(context.fresh(node.name()), *kept, *fill_tensor);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{*result_shape, Block{*out}});
}

}  // namespace vok_onnx::detail
