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
  const std::int64_t default_axis = context.opset() >= 13 ? -1 : 1;
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", default_axis), shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  // Before opset 13 the operator normalises over all dimensions from the axis on.
  if (context.opset() < 13 && *axis + 1 != shape.size()) return refuse(where(node) + "unsupported softmax axis");
  const TensorId x = compose.input(0);
  const TensorId shifted =
      compose.binary(vok_compiler::BinaryFunction::Sub, x, compose.reduce(vok_compiler::ReduceFunction::Max, x, {*axis}));
  const TensorId log_sum = compose.reduce(vok_compiler::ReduceFunction::LogSumExp, shifted, {*axis});
  return compose.set(0, compose.binary(vok_compiler::BinaryFunction::Sub, shifted, log_sum), shape);
}

}  // namespace vok_onnx::detail
