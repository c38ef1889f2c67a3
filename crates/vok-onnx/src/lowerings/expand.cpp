#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// Expand of a constant by a constant shape: the constant broadcast to the broadcast of
// its shape and the given one (either may have the larger dimension).
Result<void> lower_expand(LoweringContext& context, const Node& node) {
  Result<const Constant*> input = constant_operand(context, node, 0, "Expand");
  if (!input) return std::unexpected(input.error());
  Result<const Constant*> dims = constant_operand(context, node, 1, "Expand");
  if (!dims) return std::unexpected(dims.error());
  if (!(*dims)->is_integer() || (*dims)->shape.size() != 1) return refuse(where(node) + "the shape must be a vector of integers");
  Shape given;
  for (const std::int64_t dimension : (*dims)->integers()) {
    if (dimension < 0) return refuse(where(node) + "negative dimension");
    given.push_back(static_cast<std::uint64_t>(dimension));
  }
  const std::optional<Shape> shape = broadcast_shape((*input)->shape, given);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  if (Result<std::uint64_t> count = folded_count(node, *shape, (*input)->size()); !count) return std::unexpected(count.error());
  Constant result = broadcast_to(**input, *shape);
  return context.set(node, Value{*shape, std::move(result)});
}

}  // namespace vok_onnx::detail
