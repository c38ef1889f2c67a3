#include <cmath>

#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

// Pow of a float constant by a constant exponent (floats or integers), broadcast both
// ways: each element the double power rounded to float (the scale sqrt(d) that GPT-2's
// attention builds as d ** 0.5).
Result<void> fold_pow(LoweringContext& context, const Node& node, const Constant& base,
                      const Constant& exponent) {
  if (base.is_integer()) return refuse(where(node) + "unsupported Pow of integers");
  const std::optional<Shape> shape = broadcast_shape(base.shape, exponent.shape);
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  if (Result<std::uint64_t> count = folded_count(node, *shape, base.size() + exponent.size()); !count) return std::unexpected(count.error());
  const std::vector<std::uint64_t> from_base = source_positions(base.shape, *shape);
  const std::vector<std::uint64_t> from_exponent = source_positions(exponent.shape, *shape);
  const std::vector<float>& bases = base.floats();
  std::vector<float> powers = exponent.visit([&](const auto& exponents) {
    std::vector<float> out;
    out.reserve(from_base.size());
    for (std::size_t i = 0; i < from_base.size(); ++i) {
      const auto e = static_cast<double>(exponents[from_exponent[i]]);
      out.push_back(static_cast<float>(std::pow(static_cast<double>(bases[from_base[i]]), e)));
    }
    return out;
  });
  return context.set(node, Value{*shape, Constant{*shape, std::move(powers)}});
}

}  // namespace

// Pow of constants is folded. Pow of a computed tensor by the exponent 2 (one constant
// value, float or integer) is the product of the tensor with itself, which is exactly how
// the square rounds. Any other exponent, or a computed one, is the graph's binary pow.
Result<void> lower_pow(LoweringContext& context, const Node& node) {
  Result<const Value*> exponent_value = context.value(node, 1);
  if (!exponent_value) return std::unexpected(exponent_value.error());
  if (!std::holds_alternative<Constant>((*exponent_value)->form)) {
    return lower_binary_as(context, node, vok_compiler::BinaryFunction::Pow);
  }
  Result<const Constant*> exponent = context.constant(node, 1);
  if (!exponent) return std::unexpected(exponent.error());
  const Constant& e = **exponent;
  Result<const Value*> base = context.value(node, 0);
  if (!base) return std::unexpected(base.error());
  if (const auto* constant = std::get_if<Constant>(&(*base)->form)) return fold_pow(context, node, *constant, e);
  // An exponent of higher rank gives the result more dimensions than the base.
  const bool square = e.size() == 1 && e.shape.size() <= (*base)->shape.size() &&
                      e.visit([]<class T>(const std::vector<T>& values) { return values[0] == T{2}; });
  if (!square) return lower_binary_as(context, node, vok_compiler::BinaryFunction::Pow);
  return lower_unary(context, node, [](Graph& graph, const std::string& name, TensorId input) {
    return graph.mul(name, input, input);
  });
}

}  // namespace vok_onnx::detail
