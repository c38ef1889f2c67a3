#include <limits>
#include <type_traits>

#include "lowering.hpp"

namespace vok_onnx::detail {

// Neg of a constant is folded (integers too, for shape arithmetic; the lowest int64 has
// no negation and is refused). Of a computed tensor of any rank it is the product with
// -1, which is exact: mul_broadcast by a weight [1].
Result<void> lower_neg(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  if (const auto* constant = std::get_if<Constant>(&(*input)->form)) {
    Constant result = *constant;
    const bool overflow = result.visit([]<class T>(std::vector<T>& values) {
      for (T& value : values) {
        if constexpr (std::is_integral_v<T>) {
          if (value == std::numeric_limits<T>::min()) return true;
        }
        value = -value;
      }
      return false;
    });
    if (overflow) return refuse(where(node) + "integer overflow");
    const Shape shape = result.shape;
    return context.set(node, Value{shape, std::move(result)});
  }
  Result<TensorId> minus = context.constant_weight(node.name() + ".minus_one", Shape{1}, {-1.0F});
  if (!minus) return std::unexpected(minus.error());
  const TensorId factor = *minus;
  return lower_unary(context, node, [factor](Graph& graph, const std::string& name, TensorId input) {
    return graph.mul_broadcast(name, input, factor);
  });
}

}  // namespace vok_onnx::detail
