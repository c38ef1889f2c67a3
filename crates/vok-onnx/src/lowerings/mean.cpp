// Mean: its operands added pairwise left to right (broadcast together), divided by their
// count.
#include <optional>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

// Works out the result shape and the running sum in the same pass over the operands, then records
// the quotient as output 0; a single operand skips the loop and is divided by 1.
Result<void> lower_mean(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  if (node.input_size() == 0) return refuse(where(node) + node.op_type() + " needs an operand");
  Composer compose(context, node);
  std::optional<Shape> shape = compose.shape_of(0);
  TensorId sum = compose.input(0);
  for (int index = 1; index < node.input_size(); ++index) {
    // Once one operand fails to broadcast, the shape stays empty for the rest, so the single check
    // after the loop catches a mismatch at any position.
    if (shape) shape = broadcast_shape(*shape, compose.shape_of(index));
    sum = compose.binary(BinaryFunction::Add, sum, compose.input(index));
  }
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  const TensorId mean = compose.binary(BinaryFunction::Div, sum, compose.scalar(static_cast<float>(node.input_size())));
  return compose.set(0, mean, *shape);
}

}  // namespace vok_onnx::detail
