#include <cstdint>

#include "lowering.hpp"

namespace vok_onnx::detail {

// Size: the input's element count, an integer scalar known at import.
Result<void> lower_size(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  std::uint64_t count = 1;
  for (const std::uint64_t dimension : (*input)->shape) count *= dimension;
  return context.set(node, Value{Shape{}, Constant{Shape{}, std::vector<std::int64_t>{static_cast<std::int64_t>(count)}}});
}

}  // namespace vok_onnx::detail
