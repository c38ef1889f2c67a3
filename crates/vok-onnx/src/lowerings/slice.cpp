#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

// ONNX slice bounds of one axis: first index, step and count.
// `dimension` is at most INT64_MAX and `step` is not 0. Every difference below lies
// within [0, dimension], so nothing overflows whatever the bounds and the step.
SliceRange slice_range(std::int64_t start, std::int64_t end, std::int64_t step, std::uint64_t dimension) {
  const auto size = static_cast<std::int64_t>(dimension);
  if (start < 0) start = start < -size ? (step > 0 ? 0 : -1) : start + size;
  if (end < 0) end = end < -size ? -1 : end + size;
  if (step > 0) {
    start = std::clamp<std::int64_t>(start, 0, size);
    end = std::clamp<std::int64_t>(end, 0, size);
    const std::uint64_t count = end > start ? static_cast<std::uint64_t>(end - start - 1) / static_cast<std::uint64_t>(step) + 1 : 0;
    return {start, step, count};
  }
  start = std::clamp<std::int64_t>(start, -1, size - 1);
  end = std::clamp<std::int64_t>(end, -1, size - 1);
  const std::uint64_t magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(step);
  const std::uint64_t count = start > end ? static_cast<std::uint64_t>(start - end - 1) / magnitude + 1 : 0;
  return {start, step, count};
}

// The slice of a product along its last axis (the query, key or value part of a packed
// projection, rewrites/packed_projection_slice): the one product is made, with its one
// weight, and each part is a slice of its result's columns. Every element of a part is
// the very sum the product computes for it.
Result<void> slice_columns(LoweringContext& context, const Node& node, const Value& input,
                           const std::vector<SliceRange>& ranges, const Shape& result_shape) {
  const auto* block = std::get_if<Block>(&input.form);
  const auto* product = block != nullptr ? std::get_if<std::shared_ptr<Linear>>(block) : nullptr;
  const std::optional<ColumnBlock> columns =
      product != nullptr ? packed_projection_slice(input.shape, (*product)->columns, ranges) : std::nullopt;
  if (!columns) return lower_slice_computed(context, node, ranges, result_shape);
  // The product is made once through the record every part shares, so that every part
  // reads this one.
  const std::shared_ptr<Linear> linear = *product;
  Result<TensorId> made = context.product_of(*linear);
  if (!made) return std::unexpected(made.error());
  Result<TensorId> part =
      context.graph().slice(context.fresh(node.name()), *made, 1, columns->start, columns->start + columns->width);
  if (!part) return refuse(where(node) + part.error().message);
  return context.set(node, Value{result_shape, Block{*part}});
}

}  // namespace

// Slice: of a constant, folded (a view of a weight's bytes when it is one); of a packed
// projection, a slice of its one product; of any other computed tensor with step 1, as
// lower_slice_computed makes it.
Result<void> lower_slice(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0, LoweringContext::Floats::AsHeld);
  if (!input) return std::unexpected(input.error());
  const Shape& shape = (*input)->shape;
  std::vector<std::int64_t> starts, ends, axes, steps;
  if (context.opset() < 10) {
    const Attributes attributes(node);
    starts = attributes.integers("starts").value_or(std::vector<std::int64_t>{});
    ends = attributes.integers("ends").value_or(std::vector<std::int64_t>{});
    axes = attributes.integers("axes").value_or(std::vector<std::int64_t>{});
  } else {
    Result<std::vector<std::int64_t>> s = constant_integers(context, node, 1);
    Result<std::vector<std::int64_t>> e = constant_integers(context, node, 2);
    if (!s) return std::unexpected(s.error());
    if (!e) return std::unexpected(e.error());
    starts = *s;
    ends = *e;
    if (node.input_size() > 3 && !node.input(3).empty()) {
      Result<std::vector<std::int64_t>> a = constant_integers(context, node, 3);
      if (!a) return std::unexpected(a.error());
      axes = *a;
    }
    if (node.input_size() > 4 && !node.input(4).empty()) {
      Result<std::vector<std::int64_t>> t = constant_integers(context, node, 4);
      if (!t) return std::unexpected(t.error());
      steps = *t;
    }
  }
  if (axes.empty()) {
    for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size()) {
    return refuse(where(node) + "inconsistent slice bounds");
  }
  std::vector<SliceRange> ranges(shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) ranges[i] = {0, 1, shape[i]};
  std::vector<bool> seen(shape.size(), false);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::optional<std::size_t> axis = axis_of(axes[i], shape.size());
    if (!axis || seen[*axis] || steps[i] == 0) return refuse(where(node) + "invalid slice axes or steps");
    if (shape[*axis] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refuse(where(node) + "tensor too large");
    }
    seen[*axis] = true;
    ranges[*axis] = slice_range(starts[i], ends[i], steps[i], shape[*axis]);
  }
  Shape result_shape;
  for (const SliceRange& range : ranges) result_shape.push_back(range.count);

  // A constant may be sliced to nothing (as torch's flatten does to a shape); no count
  // is above the source's, so the positions stay within its size.
  if (const auto* source = std::get_if<Constant>(&(*input)->form); source != nullptr && source->lazy) {
    // A view of the floats: no element is read.
    std::vector<std::int64_t> starts_by_axis;
    std::vector<std::int64_t> steps_by_axis;
    for (const SliceRange& range : ranges) {
      starts_by_axis.push_back(range.start);
      steps_by_axis.push_back(range.step);
    }
    Constant result{result_shape, {}};
    result.lazy = source->lazy->sliced(shape, starts_by_axis, steps_by_axis, result_shape);
    return context.set(node, Value{result_shape, std::move(result)});
  }
  if (const auto* source = std::get_if<Constant>(&(*input)->form)) {
    const std::vector<std::uint64_t> stride = row_major_strides(shape);
    std::vector<std::uint64_t> positions = {0};
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
      std::vector<std::uint64_t> next;
      for (const std::uint64_t base : positions) {
        for (std::uint64_t k = 0; k < ranges[axis].count; ++k) {
          const std::int64_t index = ranges[axis].start + static_cast<std::int64_t>(k) * ranges[axis].step;
          next.push_back(base + static_cast<std::uint64_t>(index) * stride[axis]);
        }
      }
      positions = std::move(next);
    }
    return context.set(node, Value{result_shape, gather_elements(*source, result_shape, positions)});
  }
  if (std::find(result_shape.begin(), result_shape.end(), 0) != result_shape.end()) {
    return refuse(where(node) + "empty slice");
  }
  return slice_columns(context, node, **input, ranges, result_shape);
}


}  // namespace vok_onnx::detail
