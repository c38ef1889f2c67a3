#include "lowering.hpp"

namespace vok_onnx::detail {

// Gelu as its approximate attribute says: "tanh" the tanh form, else the exact one.
Result<void> lower_gelu(LoweringContext& context, const Node& node) {
  const onnx::AttributeProto* approximate = Attributes(node).find("approximate");
  if (approximate != nullptr && approximate->s() == "tanh") return lower_unary(context, node, &Graph::gelu);
  return lower_unary(context, node, &Graph::gelu_erf);
}

}  // namespace vok_onnx::detail
