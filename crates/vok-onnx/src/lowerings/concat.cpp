#include <string>
#include <vector>

#include "lowerings/broadcasting.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

// Concat along an axis when some input is computed (a class token joined to the tokens,
// the halves of rotary embeddings): every input as a graph tensor (a constant input as a
// weight), then one concat. The leading unit dimensions the result has before the axis
// are left out of the graph tensors, so that inputs held without them need no reshape.
// An input with no elements adds nothing and is left out. Constants only are folded by
// the importer itself.
Result<void> lower_concat_computed(LoweringContext& context, const Node& node) {
  if (node.input_size() < 1) return refuse(where(node) + "no inputs");
  Result<const Value*> first = context.value(node, 0);
  if (!first) return std::unexpected(first.error());
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", 0), (*first)->shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  const std::size_t at = *axis;
  // The result's shape, each input's other dimensions checked against the first's.
  Shape shape = (*first)->shape;
  shape[at] = 0;
  for (int i = 0; i < node.input_size(); ++i) {
    Result<const Value*> part = context.value(node, i);
    if (!part) return std::unexpected(part.error());
    Shape other = (*part)->shape;
    if (other.size() != shape.size()) return refuse(where(node) + "inputs disagree");
    const std::optional<std::uint64_t> sum = vok_compiler::checked_add(shape[at], other[at]);
    if (!sum) return refuse(where(node) + "tensor too large");
    shape[at] = *sum;
    other[at] = shape[at];
    if (other != shape) return refuse(where(node) + "inputs disagree");
  }
  const std::optional<std::uint64_t> count = vok_compiler::element_count(shape);
  if (!count || *count == 0) return refuse(where(node) + "empty or too large result");
  const std::size_t dropped = std::min(leading_units(shape), at);
  std::vector<TensorId> parts;
  for (int i = 0; i < node.input_size(); ++i) {
    Result<const Value*> part = context.value(node, i);
    if (!part) return std::unexpected(part.error());
    const Shape& part_shape = (*part)->shape;
    if (part_shape[at] == 0) continue;
    const Shape graph_shape(part_shape.begin() + static_cast<std::ptrdiff_t>(dropped), part_shape.end());
    if (const auto* constant = std::get_if<Constant>(&(*part)->form)) {
      if (constant->is_integer()) return refuse(where(node) + "non-float tensor " + node.input(i));
      Result<TensorId> weight = context.constant_weight(node.input(i), graph_shape, constant->floats());
      if (!weight) return std::unexpected(weight.error());
      parts.push_back(*weight);
      continue;
    }
    Result<TensorId> tensor = context.shaped(node.input(i), graph_shape, node);
    if (!tensor) return std::unexpected(tensor.error());
    parts.push_back(*tensor);
  }
  Result<TensorId> out = context.graph().concat(context.fresh(node.name()), parts, at - dropped);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

// Concat of constants, folded; of computed tensors, as below.
Result<void> lower_concat(LoweringContext& context, const Node& node) {
  if (node.input_size() < 1) return refuse(where(node) + "no inputs");
  for (int i = 0; i < node.input_size(); ++i) {
    Result<bool> is_computed = computed(context, node, i);
    if (!is_computed) return std::unexpected(is_computed.error());
    if (*is_computed) return lower_concat_computed(context, node);
  }
  Result<const Constant*> first = context.constant(node, 0);
  if (!first) return std::unexpected(first.error());
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", 0), (*first)->shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  std::vector<const Constant*> parts;
  Shape shape = (*first)->shape;
  shape[*axis] = 0;
  for (int i = 0; i < node.input_size(); ++i) {
    Result<const Constant*> part = context.constant(node, i);
    if (!part) return std::unexpected(part.error());
    Shape rest = (*part)->shape;
    if (rest.size() != shape.size() || (*part)->is_integer() != (*first)->is_integer()) {
      return refuse(where(node) + "inputs disagree");
    }
    shape[*axis] += rest[*axis];
    rest[*axis] = shape[*axis];
    if (rest != shape) return refuse(where(node) + "inputs disagree");
    parts.push_back(*part);
  }
  const std::optional<std::uint64_t> total = vok_compiler::element_count(shape);
  if (!total) return refuse(where(node) + "tensor too large");
  std::uint64_t outer = 1;
  for (std::size_t i = 0; i < *axis; ++i) outer *= shape[i];
  // Each outer block of the result is the parts' blocks one after another.
  Constant result = (*first)->remade(shape, [&]<class T>(const std::vector<T>&) {
    std::vector<T> joined;
    for (std::uint64_t o = 0; o < outer; ++o) {
      for (const Constant* part : parts) {
        const std::vector<T>& values = elements_of<T>(*part);
        const std::uint64_t chunk = values.size() / outer;
        joined.insert(joined.end(), values.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                      values.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
      }
    }
    return joined;
  });
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
