#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/constant_folding.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

// Concat along an axis when some input is computed (a class token joined to the tokens):
// every input as a graph tensor of its model shape (a constant input as a weight of that
// shape), then one concat. Constants only are folded by the importer itself.
Result<void> lower_concat_computed(LoweringContext& context, const Node& node) {
  if (node.input_size() < 1) return refuse(where(node) + "no inputs");
  Result<const Value*> first = context.value(node, 0);
  if (!first) return std::unexpected(first.error());
  const auto rank = static_cast<std::int64_t>((*first)->shape.size());
  std::int64_t axis = Attributes(node).integer("axis", 0);
  if (axis < -rank || axis >= rank) return refuse(where(node) + "axis out of range");
  if (axis < 0) axis += rank;
  std::vector<TensorId> parts;
  for (int i = 0; i < node.input_size(); ++i) {
    Result<const Value*> part = context.value(node, i);
    if (!part) return std::unexpected(part.error());
    const Shape shape = (*part)->shape;
    if (static_cast<std::int64_t>(shape.size()) != rank) return refuse(where(node) + "inputs disagree");
    if (vok_compiler::element_count(shape).value_or(0) == 0) return refuse(where(node) + "empty or too large input");
    if (const auto* constant = std::get_if<Constant>(&(*part)->form)) {
      if (constant->integer) return refuse(where(node) + "non-float tensor " + node.input(i));
      Result<TensorId> weight = context.constant_weight(node.input(i), shape, constant->floats);
      if (!weight) return std::unexpected(weight.error());
      parts.push_back(*weight);
      continue;
    }
    Result<TensorId> tensor = context.shaped(node.input(i), shape, node);
    if (!tensor) return std::unexpected(tensor.error());
    parts.push_back(*tensor);
  }
  Result<TensorId> out = context.graph().concat(context.fresh(node.name()), parts, static_cast<std::uint64_t>(axis));
  if (!out) return refuse(where(node) + out.error().message);
  const Shape shape = context.graph().tensors[out->value].shape;
  return context.set(node, Value{shape, Block{*out}});
}

// Concat of constants, folded; of computed tensors, as below.
Result<void> lower_concat(LoweringContext& context, const Node& node) {
  if (node.input_size() < 1) return refuse(where(node) + "no inputs");
  for (int i = 0; i < node.input_size(); ++i) {
    if (computed(context, node, i)) return lower_concat_computed(context, node);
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
    if (rest.size() != shape.size() || (*part)->integer != (*first)->integer) {
      return refuse(where(node) + "inputs disagree");
    }
    shape[*axis] += rest[*axis];
    rest[*axis] = shape[*axis];
    if (rest != shape) return refuse(where(node) + "inputs disagree");
    parts.push_back(*part);
  }
  const std::optional<std::uint64_t> total = vok_compiler::element_count(shape);
  if (!total || *total > kMaxElements) return refuse(where(node) + "tensor too large");
  std::uint64_t outer = 1;
  for (std::size_t i = 0; i < *axis; ++i) outer *= shape[i];
  Constant result{shape, (*first)->integer, {}, {}};
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (const Constant* part : parts) {
      const std::uint64_t chunk = part->size() / outer;
      if (part->integer) {
        result.ints.insert(result.ints.end(), part->ints.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                           part->ints.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
      } else {
        result.floats.insert(result.floats.end(), part->floats.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                             part->floats.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
      }
    }
  }
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
