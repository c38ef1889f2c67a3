/*
 * Folds the comparison while lowering, so no graph operation is added: the operands are checked,
 * their common shape and its size settled, and then the elements are compared pair by pair.
 */
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// Equal of two constants, broadcast: an integer constant of 1 where equal, else 0 (the
// form every boolean constant takes here). Integers compare with integers, floats with
// floats.
Result<void> lower_equal(LoweringContext& context, const Node& node) {
  Result<const Constant*> left = constant_operand(context, node, 0, "Equal");
  if (!left) return std::unexpected(left.error());
  Result<const Constant*> right = constant_operand(context, node, 1, "Equal");
  if (!right) return std::unexpected(right.error());
  const Constant& a = **left;
  const Constant& b = **right;
  // The comparison below takes its element type from a and reads b as that same type, so mixed
  // operands must be turned away first.
  if (a.is_integer() != b.is_integer()) return refuse(where(node) + "operands of different element types");
  const std::optional<Shape> shape = broadcast_shape(a.shape, b.shape);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  // Checked before the position tables are built, since each holds one entry per result element.
  if (Result<std::uint64_t> count = folded_count(node, *shape, a.size() + b.size()); !count) return std::unexpected(count.error());
  // Shapes [2,1] and [3] give [2,3]: from_a is 0,0,0,1,1,1 and from_b is 0,1,2,0,1,2.
  const std::vector<std::uint64_t> from_a = source_positions(a.shape, *shape);
  const std::vector<std::uint64_t> from_b = source_positions(b.shape, *shape);
  Constant result{*shape, a.visit([&]<class T>(const std::vector<T>& xs) {
                     const std::vector<T>& ys = elements_of<T>(b);
                     std::vector<std::int64_t> equal;
                     equal.reserve(from_a.size());
                     for (std::size_t i = 0; i < from_a.size(); ++i) equal.push_back(xs[from_a[i]] == ys[from_b[i]] ? 1 : 0);
                     return equal;
                   })};
  return context.set(node, Value{*shape, std::move(result)});
}

}  // namespace vok_onnx::detail
