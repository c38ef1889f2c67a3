/*
 * Splits on whether the first input is computed: a constant is folded into a new constant,
 * anything else gets at most one graph operation. On both paths the target dimensions must be
 * constant integers, none negative, and a failed check returns before a value is set for the node.
 */
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

Result<void> lower_expand_computed(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  Result<std::vector<std::int64_t>> dims = constant_integers(context, node, 1);
  if (!dims) return std::unexpected(dims.error());
  Shape given;
  for (const std::int64_t dimension : *dims) {
    // Must come before the cast, which would turn -1 into 2^64 - 1.
    if (dimension < 0) return refuse(where(node) + "negative dimension");
    given.push_back(static_cast<std::uint64_t>(dimension));
  }
  // The broadcast works both ways, so the result need not be the given shape: input [3,1] with
  // given [2,1,4] becomes [2,3,4], and input [3,4] with given [3,1] stays [3,4].
  const std::optional<Shape> result = broadcast_shape(shape, given);
  if (!result) return refuse(where(node) + "shapes do not broadcast");
  // Nothing grows, so the value is passed on in the form it has, with no graph operation; a copied
  // product still pending shares its Linear with the input.
  if (*result == shape) {
    Value same = **input;
    return context.set(node, std::move(same));
  }
  Result<TensorId> tensor = context.shaped(node.input(0), shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().expand(context.fresh(node.name()), *tensor, *result);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{*result, Block{*out}});
}

}  // namespace

// Expand by a constant shape: of a constant, the constant broadcast to the broadcast of
// its shape and the given one (either may have the larger dimension); of a computed
// tensor, one graph expand of it in its model shape.
Result<void> lower_expand(LoweringContext& context, const Node& node) {
  Result<bool> input_computed = computed(context, node, 0);
  if (!input_computed) return std::unexpected(input_computed.error());
  if (*input_computed) return lower_expand_computed(context, node);
  Result<const Constant*> input = constant_operand(context, node, 0, "Expand");
  if (!input) return std::unexpected(input.error());
  Result<const Constant*> dims = constant_operand(context, node, 1, "Expand");
  if (!dims) return std::unexpected(dims.error());
  // An empty vector, shape [0], passes: given is then a scalar's shape and the input keeps its
  // own.
  if (!(*dims)->is_integer() || (*dims)->shape.size() != 1) return refuse(where(node) + "the shape must be a vector of integers");
  Shape given;
  for (const std::int64_t dimension : (*dims)->integers()) {
    if (dimension < 0) return refuse(where(node) + "negative dimension");
    given.push_back(static_cast<std::uint64_t>(dimension));
  }
  const std::optional<Shape> shape = broadcast_shape((*input)->shape, given);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  // A small input can ask for a huge result, such as [1] to [1000,1000], so the size is checked
  // before broadcast_to builds the elements.
  if (Result<std::uint64_t> count = folded_count(node, *shape, (*input)->size()); !count) return std::unexpected(count.error());
  Constant result = broadcast_to(**input, *shape);
  return context.set(node, Value{*shape, std::move(result)});
}

}  // namespace vok_onnx::detail
