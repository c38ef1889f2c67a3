#include "lowerings/broadcasting.hpp"
#include "lowerings/constant_folding.hpp"

namespace vok_onnx::detail {

// Where of a constant condition (integers: not 0 is true) between two constants of one
// element type, all three broadcast together.
Result<void> lower_where(LoweringContext& context, const Node& node) {
  // A computed condition or operand: lowerings/where_computed. The condition is looked up first, so
  // that a missing condition is named before a missing operand.
  Result<const Value*> condition_value = context.value(node, 0);
  if (!condition_value) return std::unexpected(condition_value.error());
  if (!std::holds_alternative<Constant>((*condition_value)->form)) return lower_where_computed(context, node);
  for (int i = 1; i < 3; ++i) {
    Result<bool> is_computed = computed(context, node, i);
    if (!is_computed) return std::unexpected(is_computed.error());
    if (*is_computed) return lower_where_computed(context, node);
  }
  std::array<const Constant*, 3> operands{};
  for (int i = 0; i < 3; ++i) {
    Result<const Constant*> operand = constant_operand(context, node, i, "Where");
    if (!operand) return std::unexpected(operand.error());
    operands[static_cast<std::size_t>(i)] = *operand;
  }
  const Constant& condition = *operands[0];
  const Constant& x = *operands[1];
  const Constant& y = *operands[2];
  if (!condition.integer) return refuse(where(node) + "the condition must be boolean");
  if (x.integer != y.integer) return refuse(where(node) + "operands of different element types");
  std::optional<Shape> shape = broadcast_shape(condition.shape, x.shape);
  if (shape) shape = broadcast_shape(*shape, y.shape);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  if (Result<std::uint64_t> count = folded_count(node, *shape); !count) return std::unexpected(count.error());
  const std::vector<std::uint64_t> from_c = source_positions(condition.shape, *shape);
  const std::vector<std::uint64_t> from_x = source_positions(x.shape, *shape);
  const std::vector<std::uint64_t> from_y = source_positions(y.shape, *shape);
  Constant result{*shape, x.integer, {}, {}};
  for (std::size_t i = 0; i < from_c.size(); ++i) {
    const bool pick_x = condition.ints[from_c[i]] != 0;
    if (x.integer) result.ints.push_back(pick_x ? x.ints[from_x[i]] : y.ints[from_y[i]]);
    else result.floats.push_back(pick_x ? x.floats[from_x[i]] : y.floats[from_y[i]]);
  }
  return context.set(node, Value{*shape, std::move(result)});
}

}  // namespace vok_onnx::detail
