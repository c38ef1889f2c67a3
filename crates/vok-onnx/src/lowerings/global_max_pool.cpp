// GlobalMaxPool of [N, C, D...]: the maximum over the spatial axes, kept as 1s.
#include <string>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_global_max_pool(LoweringContext& context, const Node& node) {
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  if (shape.size() < 3) return refuse(where(node) + "input of rank " + std::to_string(shape.size()) + " has no spatial axis");
  Shape axes;
  Shape result = shape;
  for (std::size_t a = 2; a < shape.size(); ++a) {
    axes.push_back(a);
    result[a] = 1;
  }
  return compose.set(0, compose.reduce(vok_compiler::ReduceFunction::Max, compose.input(0), axes), result);
}

}  // namespace vok_onnx::detail
