// InstanceNormalization of [N, C, D...]: each channel of each item normalised over its
// spatial axes, then scaled and shifted by the channel's scale and bias [C] (constant or
// computed), composed of reductions and element-wise operations.
#include <string>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_instance_normalization(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  if (node.input_size() != 3) return refuse(where(node) + "needs its three inputs");
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  if (shape.size() < 3) return refuse(where(node) + "input of rank " + std::to_string(shape.size()) + " has no spatial axis");
  Shape axes;
  for (std::size_t a = 2; a < shape.size(); ++a) axes.push_back(a);
  // The channel axis against the spatial ones: [C, 1, ..., 1].
  Shape per_channel(shape.size() - 1, 1);
  per_channel[0] = shape[1];
  const TensorId x = compose.input(0);
  const Composer::Moments moments = compose.moments(x, axes);
  const TensorId normalised = compose.binary(BinaryFunction::Mul, moments.deviation,
                                             compose.inverse_deviation(moments.variance, Attributes(node).real("epsilon", 1e-5F)));
  const TensorId scaled = compose.binary(BinaryFunction::Mul, normalised, compose.reshape(compose.input(1), per_channel));
  return compose.set(0, compose.binary(BinaryFunction::Add, scaled, compose.reshape(compose.input(2), per_channel)), shape);
}

}  // namespace vok_onnx::detail
