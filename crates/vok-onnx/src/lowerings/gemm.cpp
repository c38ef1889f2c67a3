// Gemm: alpha A' B' + beta C with B constant, a pending product whose bias is C when C
// holds one value per column; any other C is added at its own shape by the graph.
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// alpha A' B' + beta C with A' = A or its transpose, likewise B'; B and C constant.
Result<void> lower_gemm(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  const float alpha = attributes.real("alpha", 1.0F);
  const float beta = attributes.real("beta", 1.0F);
  Result<const Value*> left = context.value(node, 0);
  if (!left) return std::unexpected(left.error());
  Result<const Value*> right_value = context.value(node, 1, LoweringContext::Floats::AsHeld);
  if (!right_value) return std::unexpected(right_value.error());
  const auto* right = std::get_if<Constant>(&(*right_value)->form);
  if (right == nullptr) return refuse(where(node) + "input " + node.input(1) + " must be a constant");
  const Constant b = *right;  // a copy: transposing A below may change the values' forms
  if (b.is_integer() || b.shape.size() != 2 || (*left)->shape.size() != 2) return refuse(where(node) + "unsupported gemm shapes");
  const bool transpose_b = attributes.integer("transB", 0) != 0;
  const std::uint64_t inner = transpose_b ? b.shape[1] : b.shape[0];
  const std::uint64_t columns = transpose_b ? b.shape[0] : b.shape[1];
  // B (or its transpose), times alpha unless that is 1: a view, nothing read.
  const WeightView b_values = b.lazy ? *b.lazy : WeightView::of(b.floats());
  WeightView weight_values =
      transpose_b ? b_values.permuted(b.shape, {1, 0}) : b_values.as({inner, columns});
  if (alpha != 1.0F) weight_values = weight_values.scaled(alpha);
  Shape a = (*left)->shape;
  Result<TensorId> rows = context.shaped(node.input(0), a, node);
  if (!rows) return std::unexpected(rows.error());
  if (attributes.integer("transA", 0) != 0) {
    // A transposed in the graph first.
    rows = context.graph().transpose(context.fresh(node.name() + ".transpose_a"), *rows, {1, 0});
    if (!rows) return std::unexpected(rows.error());
    a = {a[1], a[0]};
  }
  if (a[1] != inner) return refuse(where(node) + "incompatible gemm " + shape_text(a) + " x " + shape_text(b.shape));
  const Shape shape{a[0], columns};
  std::vector<float> bias;
  std::optional<Constant> full_bias;
  if (node.input_size() > 2 && !node.input(2).empty()) {
    Result<const Constant*> c = context.constant(node, 2);
    if (!c) return std::unexpected(c.error());
    if ((*c)->is_integer() || broadcast_shape((*c)->shape, shape) != shape) return refuse(where(node) + "bias does not broadcast");
    // One value, or one per column ([columns] after leading units): a bias of the product.
    const Shape per_column = squeezed((*c)->shape);
    std::vector<float> scaled = (*c)->floats();
    if (beta != 1.0F) for (float& element : scaled) element = beta * element;
    if (per_column == Shape{1} || per_column == Shape{columns}) {
      bias = broadcast_to(scaled, (*c)->shape, Shape{columns});
    } else {
      full_bias = Constant{(*c)->shape, std::move(scaled)};
    }
  }
  if (Result<void> done = context.set_product(node, *rows, std::move(weight_values), inner, columns, std::move(bias), shape);
      !done) {
    return done;
  }
  if (!full_bias) return {};
  Result<TensorId> product = context.tensor_of(node.output(0), "node " + node.name());
  if (!product) return std::unexpected(product.error());
  // The bias at its own shape, broadcast onto the product by the graph.
  const Shape bias_shape = squeezed(full_bias->shape);
  Result<TensorId> bias_tensor = context.constant_weight(node.name() + ".bias", bias_shape, std::move(full_bias->floats()));
  if (!bias_tensor) return std::unexpected(bias_tensor.error());
  Result<TensorId> sum = context.graph().add_broadcast(context.fresh(node.name() + ".add"), *product, *bias_tensor);
  if (!sum) return std::unexpected(sum.error());
  return context.set(node, Value{shape, Block{*sum}});
}

}  // namespace vok_onnx::detail
