// Clip with a computed bound: max with the lower bound, then min with the upper one, each
// broadcast as the model broadcasts it (NaN passes through, as the graph's max and min
// keep it).
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_clip_computed(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  TensorId out = compose.input(0);
  const BinaryFunction bounds[] = {BinaryFunction::Max, BinaryFunction::Min};
  for (int index = 1; index <= 2; ++index) {
    if (!compose.has_input(index)) continue;
    if (compose.shape_of(index).size() > 1 || (!compose.shape_of(index).empty() && compose.shape_of(index)[0] != 1)) {
      return refuse(where(node) + "input " + node.input(index) + " must be one float");
    }
    out = compose.binary(bounds[index - 1], out, compose.input(index));
  }
  return compose.set(0, compose.reshape(out, held_shape(shape)), shape);
}

}  // namespace vok_onnx::detail
