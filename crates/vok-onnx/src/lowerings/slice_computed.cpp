#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// Slice of a computed tensor (the halves of the last axis that rotary embeddings rotate):
// one graph slice per axis that is not kept whole, each of step 1. The bounds arrive
// normalised as ONNX defines them (negative starts, ends and axes counted back, clamped
// to the dimension), none of them empty. An axis kept whole and in order needs nothing,
// and an axis of which one element is kept is a slice of step 1 whatever its step says;
// any other step is refused, as is reading the tensor in reverse.
Result<void> lower_slice_computed(LoweringContext& context, const Node& node,
                                  std::span<const SliceRange> ranges, const Shape& result_shape) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  if (ranges.size() != shape.size()) return refuse(where(node) + "inconsistent slice bounds");
  std::vector<std::size_t> cut;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    const SliceRange& range = ranges[axis];
    if (range.count == 0) return refuse(where(node) + "empty slice");
    const bool whole = range.count == shape[axis] && (range.count == 1 || (range.start == 0 && range.step == 1));
    if (whole) continue;
    if (range.count > 1 && range.step != 1) {
      return refuse(where(node) + "unsupported slice of a computed tensor with step " + std::to_string(range.step));
    }
    cut.push_back(axis);
  }
  if (cut.empty()) {
    Value same = **input;
    return context.set(node, std::move(same));
  }
  Result<LaidOut> laid = laid_out(context, node, node.input(0), shape);
  if (!laid) return std::unexpected(laid.error());
  TensorId tensor = laid->tensor;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    const std::size_t axis = cut[i];
    const auto start = static_cast<std::uint64_t>(ranges[axis].start);
    const std::string name = i + 1 == cut.size() ? node.name() : node.name() + ".axis" + std::to_string(axis);
    Result<TensorId> part =
        context.graph().slice(context.fresh(name), tensor, laid->graph_axis(axis), start, start + ranges[axis].count);
    if (!part) return refuse(where(node) + part.error().message);
    tensor = *part;
  }
  return context.set(node, Value{result_shape, Block{tensor}});
}

}  // namespace vok_onnx::detail
