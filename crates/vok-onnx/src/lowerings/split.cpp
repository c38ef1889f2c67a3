#include <algorithm>
#include <string>
#include <vector>

#include "lowerings/broadcasting.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

namespace {

// The sizes of the parts along an axis of `dimension`: from the second input (opset 13
// on) or the `split` attribute (before 13); else equal parts, one per output, which from
// opset 18 (with `num_outputs`) may leave the last part smaller. Each size positive, and
// the sizes adding up to the dimension.
Result<std::vector<std::uint64_t>> split_sizes(LoweringContext& context, const Node& node,
                                               std::uint64_t dimension, std::uint64_t axis) {
  const auto outputs = static_cast<std::uint64_t>(node.output_size());
  const Attributes attributes(node);
  std::vector<std::int64_t> given;
  bool has_sizes = false;
  if (node.input_size() > 1 && !node.input(1).empty()) {
    if (context.opset() < 13) return refuse(where(node) + "split sizes as an input need opset 13");
    Result<const Constant*> sizes = context.constant(node, 1);
    if (!sizes) return std::unexpected(sizes.error());
    if (!(*sizes)->is_integer()) return refuse(where(node) + "split sizes must be integers");
    given = (*sizes)->integers();
    has_sizes = true;
  } else if (context.opset() < 13) {
    if (std::optional<std::vector<std::int64_t>> sizes = attributes.integers("split")) {
      given = std::move(*sizes);
      has_sizes = true;
    }
  }
  std::vector<std::uint64_t> sizes;
  if (!has_sizes) {
    const std::string parts = std::to_string(outputs) + (outputs == 1 ? " part" : " parts");
    if (context.opset() >= 18) {
      const std::int64_t count = attributes.integer("num_outputs", 0);
      if (count < 1 || static_cast<std::uint64_t>(count) != outputs) {
        return refuse(where(node) + "num_outputs " + std::to_string(count) + " does not match the " +
                      std::to_string(outputs) + " outputs");
      }
      const std::uint64_t part = vok_compiler::divide_up(dimension, outputs);
      for (std::uint64_t start = 0; start < dimension; start += part) sizes.push_back(std::min(part, dimension - start));
      if (sizes.size() != outputs) {
        return refuse(where(node) + "dimension " + std::to_string(dimension) + " of axis " + std::to_string(axis) +
                      " does not split into " + parts);
      }
      return sizes;
    }
    if (dimension % outputs != 0) {
      return refuse(where(node) + "dimension " + std::to_string(dimension) + " of axis " + std::to_string(axis) +
                    " does not split into " + parts + " of equal size");
    }
    sizes.assign(outputs, dimension / outputs);
    return sizes;
  }
  std::string listed;
  for (const std::int64_t size : given) listed += (listed.empty() ? "" : ", ") + std::to_string(size);
  const std::string text = "split sizes [" + listed + "]";
  if (given.size() != outputs) {
    return refuse(where(node) + text + " for " + std::to_string(outputs) + " outputs");
  }
  std::uint64_t total = 0;
  bool adds_up = true;
  for (const std::int64_t size : given) {
    // Each part is a slice of at least one element; the sum stays within the dimension.
    if (size <= 0 || static_cast<std::uint64_t>(size) > dimension - total) {
      adds_up = false;
      break;
    }
    total += static_cast<std::uint64_t>(size);
    sizes.push_back(static_cast<std::uint64_t>(size));
  }
  if (!adds_up || total != dimension) {
    return refuse(where(node) + text + " do not add up to dimension " + std::to_string(dimension) + " of axis " +
                  std::to_string(axis));
  }
  return sizes;
}

// The part [start, start + size) of `axis` of a constant.
Constant constant_part(const Constant& source, std::size_t axis, std::uint64_t start, std::uint64_t size) {
  Shape shape = source.shape;
  const std::uint64_t dimension = shape[axis];
  shape[axis] = size;
  std::uint64_t outer = 1;
  for (std::size_t i = 0; i < axis; ++i) outer *= source.shape[i];
  std::uint64_t inner = 1;
  for (std::size_t i = axis + 1; i < source.shape.size(); ++i) inner *= source.shape[i];
  return source.remade(shape, [&]<class T>(const std::vector<T>& values) {
    std::vector<T> part;
    if (values.empty()) return part;  // however many rows of nothing there are
    for (std::uint64_t o = 0; o < outer; ++o) {
      const auto first = static_cast<std::ptrdiff_t>((o * dimension + start) * inner);
      const auto last = first + static_cast<std::ptrdiff_t>(size * inner);
      part.insert(part.end(), values.begin() + first, values.begin() + last);
    }
    return part;
  });
}

}  // namespace

// Split along one axis into consecutive parts, output i the part i: a constant is split
// at import; a computed tensor (a pending product built first) becomes one graph slice
// per output, and a split into one whole part is the tensor itself.
Result<void> lower_split(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  const std::int64_t given_axis = Attributes(node).integer("axis", 0);
  const std::optional<std::size_t> found_axis = axis_of(given_axis, shape.size());
  if (!found_axis) {
    return refuse(where(node) + "axis " + std::to_string(given_axis) + " out of range for rank " +
                  std::to_string(shape.size()));
  }
  const std::size_t axis = *found_axis;
  if (node.output_size() < 1) return refuse(where(node) + "no outputs");
  Result<std::vector<std::uint64_t>> sizes = split_sizes(context, node, shape[axis], axis);
  if (!sizes) return std::unexpected(sizes.error());

  if (const auto* constant = std::get_if<Constant>(&(*input)->form)) {
    const Constant& source = *constant;
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < sizes->size(); ++i) {
      Constant part = constant_part(source, axis, start, (*sizes)[i]);
      const Shape part_shape = part.shape;
      Result<void> recorded = context.set_output(node, static_cast<int>(i), Value{part_shape, std::move(part)});
      if (!recorded) return recorded;
      start += (*sizes)[i];
    }
    return {};
  }
  if (sizes->size() == 1) {
    Value same = **input;
    return context.set_output(node, 0, std::move(same));
  }
  Result<LaidOut> laid = laid_out(context, node, node.input(0), shape);
  if (!laid) return std::unexpected(laid.error());
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < sizes->size(); ++i) {
    const std::uint64_t size = (*sizes)[i];
    Result<TensorId> part = context.graph().slice(context.fresh(node.name() + "." + std::to_string(i)), laid->tensor,
                                                  laid->graph_axis(axis), start, start + size);
    if (!part) return refuse(where(node) + part.error().message);
    Shape part_shape = shape;
    part_shape[axis] = size;
    Result<void> recorded = context.set_output(node, static_cast<int>(i), Value{part_shape, Block{*part}});
    if (!recorded) return recorded;
    start += size;
  }
  return {};
}

}  // namespace vok_onnx::detail
