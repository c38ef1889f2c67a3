#include <string>
#include <vector>

#include "lowering.hpp"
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

}  // namespace vok_onnx::detail
