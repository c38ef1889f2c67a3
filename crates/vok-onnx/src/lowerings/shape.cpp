#include <algorithm>
#include <cstdint>

#include "lowering.hpp"

namespace vok_onnx::detail {

// Shape: the input's dimensions from `start` to `end` (negative counts from the end,
// both clamped), as integers known at import.
Result<void> lower_shape(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  const auto rank = static_cast<std::int64_t>(shape.size());
  const Attributes attributes(node);
  std::int64_t start = attributes.integer("start", 0);
  std::int64_t end = attributes.integer("end", rank);
  if (start < 0) start += rank;
  if (end < 0) end += rank;
  start = std::clamp<std::int64_t>(start, 0, rank);
  end = std::clamp<std::int64_t>(end, start, rank);
  Constant result{{static_cast<std::uint64_t>(end - start)}, true, {}, {}};
  for (std::int64_t i = start; i < end; ++i) result.ints.push_back(static_cast<std::int64_t>(shape[static_cast<std::size_t>(i)]));
  return context.set(node, Value{result.shape, result});
}

}  // namespace vok_onnx::detail
