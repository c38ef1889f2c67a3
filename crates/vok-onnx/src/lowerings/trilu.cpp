#include "lowering.hpp"

namespace vok_onnx::detail {

// Trilu of a constant, folded at import (a causal mask built from a constant, as LLaMA-
// style models carry it): in each matrix of the last two axes, the elements on or above
// the k-th diagonal (upper, the default) or on or below it (lower) are kept, the others
// become 0. Trilu of a computed tensor is refused.
Result<void> lower_trilu(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const auto* source = std::get_if<Constant>(&(*input)->form);
  if (source == nullptr) return refuse(where(node) + "unsupported Trilu of a computed tensor");
  if (source->shape.size() < 2) return refuse(where(node) + "Trilu needs rank 2 or more");
  std::int64_t k = 0;
  if (node.input_size() > 1 && !node.input(1).empty()) {
    Result<const Constant*> diagonal = context.constant(node, 1);
    if (!diagonal) return std::unexpected(diagonal.error());
    if (!(*diagonal)->is_integer() || (*diagonal)->size() != 1) return refuse(where(node) + "k must be one integer");
    k = (*diagonal)->integers()[0];
  }
  const bool upper = Attributes(node).integer("upper", 1) != 0;
  const std::uint64_t rows = source->shape[source->shape.size() - 2];
  const std::uint64_t columns = source->shape.back();
  Constant result = *source;
  result.visit([&]<class T>(std::vector<T>& values) {
    for (std::uint64_t i = 0; i < values.size(); ++i) {
      // The row and column are each below their dimension, which fits an int64 as the
      // element count does: no overflow.
      const auto row = static_cast<std::int64_t>((i / columns) % rows);
      const auto column = static_cast<std::int64_t>(i % columns);
      const std::int64_t offset = column - row;
      const bool keep = upper ? offset >= k : offset <= k;
      if (!keep) values[i] = T{0};
    }
  });
  const Shape shape = result.shape;
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
