// Sum: its operands added pairwise left to right, each pair broadcast together.
#include "lowering.hpp"

namespace vok_onnx::detail {

Result<void> lower_sum(LoweringContext& context, const Node& node) {
  return lower_binary_as(context, node, vok_compiler::BinaryFunction::Add);
}

}  // namespace vok_onnx::detail
