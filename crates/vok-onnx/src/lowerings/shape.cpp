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
  std::vector<std::int64_t> dimensions;
  for (std::int64_t i = start; i < end; ++i) dimensions.push_back(static_cast<std::int64_t>(shape[static_cast<std::size_t>(i)]));
  const Shape result_shape{dimensions.size()};
  return context.set(node, Value{result_shape, Constant{result_shape, std::move(dimensions)}});
}

}  // namespace vok_onnx::detail
