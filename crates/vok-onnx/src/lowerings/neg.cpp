#include "lowering.hpp"

namespace vok_onnx::detail {

// Neg as the product with -1, which is exact: mul_broadcast by a weight [1].
Result<void> lower_neg(LoweringContext& context, const Node& node) {
  Result<TensorId> minus = context.constant_weight(node.name() + ".minus_one", Shape{1}, {-1.0F});
  if (!minus) return std::unexpected(minus.error());
  const TensorId factor = *minus;
  return lower_unary(context, node, [factor](Graph& graph, const std::string& name, TensorId input) {
    return graph.mul_broadcast(name, input, factor);
  });
}

}  // namespace vok_onnx::detail
