// Transpose: of a constant, a view of its values (or its values moved); of a computed
// value, a graph transpose with the permutation on the model's shape, unless only unit
// dimensions move (then the elements keep their order and nothing is made).
#include <algorithm>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

Result<void> lower_transpose(LoweringContext& context, const Node& node) {
  Result<const Value*> found = context.value(node, 0, LoweringContext::Floats::AsHeld);
  if (!found) return std::unexpected(found.error());
  const Value& input = **found;
  const std::size_t rank = input.shape.size();
  Shape permutation(rank);
  if (const std::optional<std::vector<std::int64_t>> perm = Attributes(node).integers("perm")) {
    if (perm->size() != rank) return refuse(where(node) + "invalid permutation");
    std::vector<bool> seen(rank, false);
    for (std::size_t i = 0; i < rank; ++i) {
      const std::int64_t axis = (*perm)[i];
      if (axis < 0 || static_cast<std::size_t>(axis) >= rank || seen[static_cast<std::size_t>(axis)]) {
        return refuse(where(node) + "invalid permutation");
      }
      seen[static_cast<std::size_t>(axis)] = true;
      permutation[i] = static_cast<std::uint64_t>(axis);
    }
  } else {
    for (std::size_t i = 0; i < rank; ++i) permutation[i] = rank - 1 - i;
  }
  Shape shape(rank);
  for (std::size_t i = 0; i < rank; ++i) shape[i] = input.shape[permutation[i]];

  if (const auto* constant = std::get_if<Constant>(&input.form); constant != nullptr && constant->lazy) {
    Constant result{shape, {}};
    result.lazy = constant->lazy->permuted(input.shape, permutation);
    return context.set(node, Value{shape, std::move(result)});
  }
  if (const auto* constant = std::get_if<Constant>(&input.form)) {
    const std::vector<std::uint64_t> positions = source_positions(input.shape, shape, &permutation);
    return context.set(node, Value{shape, gather_elements(*constant, shape, positions)});
  }
  // A permutation that moves only unit dimensions keeps the order of the elements.
  std::vector<std::uint64_t> moved;  // the non-unit axes in their new order
  for (const std::uint64_t axis : permutation) {
    if (input.shape[axis] != 1) moved.push_back(axis);
  }
  if (std::is_sorted(moved.begin(), moved.end())) return relabel(context, node, input, shape);
  Result<TensorId> tensor = context.shaped(node.input(0), input.shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().transpose(context.fresh(node.name()), *tensor, permutation);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
