// LogSoftmax over one axis (opset 13 on; before it, over the last only): x less its
// maximum over the axis, minus the log-sum-exp of that. Taking the maximum out before the
// subtraction keeps large inputs exact: x - logsumexp(x) would cancel two large numbers.
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_log_softmax(LoweringContext& context, const Node& node) {
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  const Result<std::size_t> axis = softmax_like_axis(context, node, shape, "softmax");
  if (!axis) return std::unexpected(axis.error());
  const TensorId x = compose.input(0);
  const TensorId shifted =
      compose.binary(vok_compiler::BinaryFunction::Sub, x, compose.reduce(vok_compiler::ReduceFunction::Max, x, {*axis}));
  const TensorId log_sum = compose.reduce(vok_compiler::ReduceFunction::LogSumExp, shifted, {*axis});
  return compose.set(0, compose.binary(vok_compiler::BinaryFunction::Sub, shifted, log_sum), shape);
}

}  // namespace vok_onnx::detail
