#include "lowerings/broadcasting.hpp"
#include "lowerings/constant_folding.hpp"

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
  if (a.integer != b.integer) return refuse(where(node) + "operands of different element types");
  const std::optional<Shape> shape = broadcast_shape(a.shape, b.shape);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  if (Result<std::uint64_t> count = folded_count(node, *shape, a.size() + b.size()); !count) return std::unexpected(count.error());
  const std::vector<std::uint64_t> from_a = source_positions(a.shape, *shape);
  const std::vector<std::uint64_t> from_b = source_positions(b.shape, *shape);
  Constant result{*shape, true, {}, {}};
  result.ints.reserve(from_a.size());
  for (std::size_t i = 0; i < from_a.size(); ++i) {
    const bool equal = a.integer ? a.ints[from_a[i]] == b.ints[from_b[i]] : a.floats[from_a[i]] == b.floats[from_b[i]];
    result.ints.push_back(equal ? 1 : 0);
  }
  return context.set(node, Value{*shape, std::move(result)});
}

}  // namespace vok_onnx::detail
