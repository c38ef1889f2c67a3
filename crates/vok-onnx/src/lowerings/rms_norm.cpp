#include "lowering.hpp"

namespace vok_onnx::detail {

// rms_norm over the last axis of `input` (the value the matched pattern starts from),
// recorded as the node's result; the graph computes it on the matrix whose rows are the
// value's last axis.
Result<void> lower_rms_norm(LoweringContext& context, const onnx::NodeProto& node, const std::string& input,
                            const std::string& name, std::int64_t axis, float epsilon) {
  onnx::NodeProto reading = node;
  reading.clear_input();
  reading.add_input(input);
  Result<const Value*> found = context.value(reading, 0);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  const auto rank = static_cast<std::int64_t>(shape.size());
  if (rank == 0 || (axis != -1 && axis != rank - 1)) {
    return refuse(where(node) + "normalisation over other than the last axis");
  }
  const std::uint64_t columns = shape.back();
  const std::optional<std::uint64_t> count = vok_compiler::element_count(shape);
  if (!count || columns == 0) return refuse(where(node) + "invalid shape");
  Result<TensorId> tensor = context.shaped(input, Shape{*count / columns, columns}, node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().rms_norm(context.fresh(name), *tensor, epsilon);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
