// Gemm: alpha A' B' + beta C. With B and C constant, a pending product whose bias is C when C
// holds one value per column; any other C is added at its own shape by the graph. With B
// or C computed: the graph's matrix product, then alpha and beta C as binary operations.
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

namespace {

Result<void> lower_gemm_composed(LoweringContext& context, const Node& node, float alpha, float beta) {
  using vok_compiler::BinaryFunction;
  const Attributes attributes(node);
  Composer compose(context, node);
  Shape a = compose.shape_of(0);
  Shape b = compose.shape_of(1);
  if (compose.failed()) return compose.done();
  if (a.size() != 2 || b.size() != 2) return refuse(where(node) + "unsupported gemm shapes");
  TensorId left = compose.input(0);
  TensorId right = compose.input(1);
  if (attributes.integer("transA", 0) != 0) {
    left = compose.transpose(left, {1, 0});
    a = {a[1], a[0]};
  }
  if (attributes.integer("transB", 0) != 0) {
    right = compose.transpose(right, {1, 0});
    b = {b[1], b[0]};
  }
  if (a[1] != b[0]) return refuse(where(node) + "incompatible gemm " + shape_text(a) + " x " + shape_text(b));
  const Shape shape{a[0], b[1]};
  TensorId out = compose.matmul(left, right);
  if (alpha != 1.0F) out = compose.binary(BinaryFunction::Mul, out, compose.scalar(alpha));
  if (compose.has_input(2)) {
    if (broadcast_shape(compose.shape_of(2), shape) != shape) return refuse(where(node) + "bias does not broadcast");
    TensorId c = compose.input(2);
    if (beta != 1.0F) c = compose.binary(BinaryFunction::Mul, c, compose.scalar(beta));
    out = compose.binary(BinaryFunction::Add, out, c);
  }
  return compose.set(0, out, shape);
}

}  // namespace

// alpha A' B' + beta C with A' = A or its transpose, likewise B'; B and C constant.
Result<void> lower_gemm(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  const float alpha = attributes.real("alpha", 1.0F);
  const float beta = attributes.real("beta", 1.0F);
  for (int index = 1; index < std::min(node.input_size(), 3); ++index) {
    if (node.input(index).empty()) continue;
    Result<bool> computed_input = is_computed(context, node, index);
    if (!computed_input) return std::unexpected(computed_input.error());
    if (*computed_input) return lower_gemm_composed(context, node, alpha, beta);
  }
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
