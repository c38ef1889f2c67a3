#include <string>

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// x * Sigmoid(x), as PyTorch exports nn.SiLU(): the Sigmoid read by the Mul alone, the
// Mul's other operand the Sigmoid's input, in either order.
void match_silu(const ModelGraph& graph, const Uses& uses, const ScalarOf& /*scalar*/, int sigmoid_index,
                Patterns& found) {
  const Node& sigmoid = graph.node(sigmoid_index);
  if (sigmoid.input_size() != 1 || sigmoid.output_size() != 1) return;
  const std::string x = input_of(sigmoid, 0);
  int mul_index = -1;
  const Node* mul = uses.only_reader(output_of(sigmoid, 0), "Mul", &mul_index);
  if (mul == nullptr || mul->output_size() != 1 || other_operand(*mul, output_of(sigmoid, 0)) != x) return;
  found.inner.insert(sigmoid_index);
  found.ends[mul_index] = Fused{Fused::Kind::Silu, x, scoped(*mul, "silu")};
}

}  // namespace vok_onnx::detail
