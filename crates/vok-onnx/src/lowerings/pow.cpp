#include "lowering.hpp"

namespace vok_onnx::detail {

// Pow of a computed tensor by the exponent 2 (one constant value, float or integer): the
// product of the tensor with itself, which is exactly how the square rounds. Any other
// exponent is refused.
Result<void> lower_pow(LoweringContext& context, const Node& node) {
  Result<const Constant*> exponent = context.constant(node, 1);
  if (!exponent) return std::unexpected(exponent.error());
  const Constant& e = **exponent;
  Result<const Value*> base = context.value(node, 0);
  if (!base) return std::unexpected(base.error());
  // An exponent of higher rank would give the result more dimensions than the base.
  if (e.shape.size() > (*base)->shape.size()) return refuse(where(node) + "unsupported Pow (exponent of higher rank)");
  const bool square = e.size() == 1 && (e.integer ? e.ints[0] == 2 : e.floats[0] == 2.0F);
  if (!square) return refuse(where(node) + "unsupported Pow (only the exponent 2 is supported)");
  return lower_unary(context, node, [](Graph& graph, const std::string& name, TensorId input) {
    return graph.mul(name, input, input);
  });
}

}  // namespace vok_onnx::detail
