/*
 * Folds a Where of three constants into one constant at import, and hands a node with any computed
 * input to lower_where_computed. The constants are checked for type and broadcast to one shape.
 * Each then gets a list of source positions, one per result element, through which the result is
 * picked from x or y.
 */
#include "lowerings/broadcasting.hpp"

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
  if (!condition.is_integer()) return refuse(where(node) + "the condition must be boolean");
  // The result takes x's element type T and y is read as the same T below, so mixed types must
  // stop here.
  if (x.is_integer() != y.is_integer()) return refuse(where(node) + "operands of different element types");
  std::optional<Shape> shape = broadcast_shape(condition.shape, x.shape);
  if (shape) shape = broadcast_shape(*shape, y.shape);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  // Comes before the position lists are built: a condition of [1000, 1] and an x of [1, 1000] hold
  // 2000 elements together, but give a million entries per list.
  if (Result<std::uint64_t> count = folded_count(node, *shape, condition.size() + x.size() + y.size()); !count) return std::unexpected(count.error());
  const std::vector<std::uint64_t> from_c = source_positions(condition.shape, *shape);
  const std::vector<std::uint64_t> from_x = source_positions(x.shape, *shape);
  const std::vector<std::uint64_t> from_y = source_positions(y.shape, *shape);
  const std::vector<std::int64_t>& picks = condition.integers();
  Constant result = x.remade(*shape, [&]<class T>(const std::vector<T>& xs) {
    const std::vector<T>& ys = elements_of<T>(y);
    std::vector<T> chosen;
    chosen.reserve(from_c.size());
    // Condition [2, 1] of {1, 0}, x [1, 2] of {5, 6} and y [1] of {9} give {5, 6, 9, 9}.
    for (std::size_t i = 0; i < from_c.size(); ++i) chosen.push_back(picks[from_c[i]] != 0 ? xs[from_x[i]] : ys[from_y[i]]);
    return chosen;
  });
  return context.set(node, Value{*shape, std::move(result)});
}

}  // namespace vok_onnx::detail
