// MeanVarianceNormalization over `axes` (default 0, 2, 3): (x - mean) / (sqrt(variance) +
// 1e-9), as the operator's definition writes it, composed of reductions and element-wise
// operations.
#include <algorithm>
#include <string>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

// Normalizes a tensor by its own statistics: the axes are resolved against the input's rank and
// checked first, then the composer yields the moments over them, and the quotient is recorded with
// the input's shape. With the default axes an input of rank 3 is refused, since axis 3 does not
// exist there.
Result<void> lower_mean_variance_normalization(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  const std::vector<std::int64_t> written = Attributes(node).integers("axes").value_or(std::vector<std::int64_t>{0, 2, 3});
  Shape axes;
  for (const std::int64_t axis : written) {
    const std::optional<std::size_t> at = axis_of(axis, shape.size());
    if (!at) return refuse(where(node) + "axis " + std::to_string(axis) + " out of range for rank " + std::to_string(shape.size()));
    axes.push_back(*at);
  }
  // Sorting brings equal axes together, which adjacent_find needs: {2, 0, 2} becomes {0, 2, 2} and
  // is refused.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return refuse(where(node) + "repeated axis");
  const Composer::Moments moments = compose.moments(compose.input(0), axes);
  // The small term is added after the root, so where all values are equal the quotient is 0 / 1e-9
  // = 0 rather than 0 / 0. This local is the divisor; moments.deviation is the numerator, x -
  // mean.
  const TensorId deviation = compose.binary(BinaryFunction::Add, compose.map(vok_compiler::MapFunction::Sqrt, moments.variance),
                                            compose.scalar(1e-9F));
  return compose.set(0, compose.binary(BinaryFunction::Div, moments.deviation, deviation), shape);
}

}  // namespace vok_onnx::detail
