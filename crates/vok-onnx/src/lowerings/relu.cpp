/*
 * Lowers Relu by handing lower_unary a callback that adds one relu operation to the graph.
 */
#include "lowering.hpp"

namespace vok_onnx::detail {

Result<void> lower_relu(LoweringContext& context, const Node& node) {
  return lower_unary(context, node, [](Graph& graph, const std::string& name, TensorId input) {
    return graph.relu(name, input);
  });
}

}  // namespace vok_onnx::detail
