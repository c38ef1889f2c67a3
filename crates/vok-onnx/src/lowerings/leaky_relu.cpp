/*
 * Reads the slope once, then hands lower_unary a callback that adds the one leaky_relu operation
 * under the given name.
 */
#include "lowering.hpp"

namespace vok_onnx::detail {

// LeakyRelu's alpha defaults to 0.01.
Result<void> lower_leaky_relu(LoweringContext& context, const Node& node) {
  const float alpha = Attributes(node).real("alpha", 0.01F);
  return lower_unary(context, node, [alpha](Graph& graph, const std::string& name, TensorId input) {
    return graph.leaky_relu(name, input, alpha);
  });
}

}  // namespace vok_onnx::detail
