// LRN over the channels of [N, C, D...]: the sum of squares over the window of `size`
// channels around each one ((size - 1) / 2 before it, the rest after, none beyond the
// ends) as a convolution by a column of ones over [N, 1, C, D1 D2 ...], then
// x / (bias + alpha / size * sum)^beta.
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_lrn(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  const Attributes attributes(node);
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  if (shape.size() < 3) return refuse(where(node) + "input of rank " + std::to_string(shape.size()) + " has no spatial axis");
  const std::int64_t size = attributes.integer("size", 0);
  if (size < 1) return refuse(where(node) + "size must be positive");
  const auto window = static_cast<std::uint64_t>(size);
  std::uint64_t pixels = 1;
  for (std::size_t a = 2; a < shape.size(); ++a) pixels *= shape[a];
  const TensorId x = compose.input(0);
  const TensorId squares = compose.reshape(compose.binary(BinaryFunction::Mul, x, x), {shape[0], 1, shape[1], pixels});
  const TensorId ones = compose.weight({1, 1, window, 1}, std::vector<float>(window, 1.0F));
  if (compose.failed()) return compose.done();
  const vok_compiler::Conv2d params{{1, 1}, {(window - 1) / 2, 0, window - 1 - (window - 1) / 2, 0}, {1, 1}, 1};
  Result<TensorId> sums = context.graph().conv2d(context.fresh(node.name() + ".sum"), squares, ones, params);
  if (!sums) return refuse(where(node) + sums.error().message);
  const float alpha = attributes.real("alpha", 1e-4F);
  const TensorId scaled = compose.binary(BinaryFunction::Mul, compose.reshape(*sums, shape), compose.scalar(alpha / static_cast<float>(size)));
  const TensorId base = compose.binary(BinaryFunction::Add, scaled, compose.scalar(attributes.real("bias", 1.0F)));
  const TensorId divisor = compose.binary(BinaryFunction::Pow, base, compose.scalar(attributes.real("beta", 0.75F)));
  return compose.set(0, compose.binary(BinaryFunction::Div, x, divisor), shape);
}

}  // namespace vok_onnx::detail
