// Hardmax over one axis (opset 13 on; before it, over the last only): 1 at the first
// maximum along the axis, 0 elsewhere. The maxima are marked, each mark weighted by
// n - i (i its index along the axis), and the largest weight, the first maximum, is
// kept: comparisons and two reduce max, no integer indices.
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_hardmax(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  using vok_compiler::ReduceFunction;
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  const Result<std::size_t> axis = softmax_like_axis(context, node, shape, "hardmax");
  if (!axis) return std::unexpected(axis.error());
  const std::uint64_t n = shape[*axis];
  // n - i along the axis: [n, 1, ..., 1] broadcast over the axes after it.
  Shape along(shape.size() - *axis, 1);
  along[0] = n;
  std::vector<float> weights;
  for (std::uint64_t i = 0; i < n; ++i) weights.push_back(static_cast<float>(n - i));
  const TensorId x = compose.input(0);
  const TensorId maxima = compose.binary(BinaryFunction::Equal, x, compose.reduce(ReduceFunction::Max, x, {*axis}));
  const TensorId weighted = compose.binary(BinaryFunction::Mul, maxima, compose.weight(along, std::move(weights)));
  const TensorId first = compose.binary(BinaryFunction::Equal, weighted, compose.reduce(ReduceFunction::Max, weighted, {*axis}));
  return compose.set(0, first, shape);
}

}  // namespace vok_onnx::detail
