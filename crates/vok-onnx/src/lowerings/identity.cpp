#include <algorithm>
#include <string>
#include <vector>

#include "lowering.hpp"

namespace vok_onnx::detail {

// Identity: the same value under another name (a pending product stays one product).
Result<void> lower_identity(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  return context.set(node, **input);
}

}  // namespace vok_onnx::detail
