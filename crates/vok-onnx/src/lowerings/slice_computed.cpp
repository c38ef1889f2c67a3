#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

// The slice as one strided_slice of the tensor in its model shape.
Result<void> strided(LoweringContext& context, const Node& node, const Shape& shape,
                     std::span<const SliceRange> ranges, const Shape& result_shape) {
  vok_compiler::StridedSlice params;
  for (const SliceRange& range : ranges) {
    params.starts.push_back(static_cast<std::uint64_t>(range.start));
    params.steps.push_back(range.count == 1 ? 1 : range.step);
    params.sizes.push_back(range.count);
  }
  Result<TensorId> tensor = context.shaped(node.input(0), shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().strided_slice(context.fresh(node.name()), *tensor, params);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{result_shape, Block{*out}});
}

}  // namespace

// Slice of a computed tensor (the halves of the last axis that rotary embeddings rotate):
// one graph slice per axis that is not kept whole, each of step 1. The bounds arrive
// normalised as ONNX defines them (negative starts, ends and axes counted back, clamped
// to the dimension), none of them empty. An axis kept whole and in order needs nothing,
// and an axis of which one element is kept is a slice of step 1 whatever its step says;
// any other step (reading the tensor in reverse included) makes the whole node one
// strided_slice of the model-shaped tensor.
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
    if (range.count > 1 && range.step != 1) return strided(context, node, shape, ranges, result_shape);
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
