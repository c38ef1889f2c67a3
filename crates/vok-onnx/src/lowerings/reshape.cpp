// Reshape, Flatten, Squeeze and Unsqueeze: the same values under another model shape. No
// graph operation is made here: the value keeps its graph tensor (every form holds the
// elements in row-major order) and whoever needs the new shape asks for it (`shaped`),
// which reshapes in the graph then.
#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

Result<void> lower_reshape(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0, LoweringContext::Floats::AsHeld);
  if (!input) return std::unexpected(input.error());
  const Shape& from = (*input)->shape;
  const std::string& op = node.op_type();
  Shape to;
  if (op == "Reshape") {
    Result<std::vector<std::int64_t>> target = constant_integers(context, node, 1);
    if (!target) return std::unexpected(target.error());
    const bool allow_zero = Attributes(node).integer("allowzero", 0) != 0;
    std::optional<std::size_t> inferred;
    for (std::size_t i = 0; i < target->size(); ++i) {
      const std::int64_t dimension = (*target)[i];
      if (dimension == -1 && !inferred) {
        inferred = i;
        to.push_back(1);
      } else if (dimension == 0 && !allow_zero && i < from.size()) {
        to.push_back(from[i]);
      } else if (dimension > 0) {
        to.push_back(static_cast<std::uint64_t>(dimension));
      } else {
        return refuse(where(node) + "invalid reshape target");
      }
    }
    const std::optional<std::uint64_t> known = vok_compiler::element_count(to);
    const std::optional<std::uint64_t> total = vok_compiler::element_count(from);
    if (!known || !total || *known == 0) return refuse(where(node) + "invalid reshape target");
    if (inferred) to[*inferred] = *total / *known;
  } else if (op == "Flatten") {
    // The axis is in [-rank, rank]; a negative one counts back from the rank.
    const auto rank = static_cast<std::int64_t>(from.size());
    std::int64_t axis = Attributes(node).integer("axis", 1);
    if (axis < -rank || axis > rank) return refuse(where(node) + "axis out of range");
    if (axis < 0) axis += rank;
    const auto split = from.begin() + static_cast<std::ptrdiff_t>(axis);
    const std::optional<std::uint64_t> outer = vok_compiler::element_count(Shape(from.begin(), split));
    const std::optional<std::uint64_t> inner = vok_compiler::element_count(Shape(split, from.end()));
    if (!outer || !inner) return refuse(where(node) + "tensor too large");
    to = {*outer, *inner};
  } else {
    std::vector<std::int64_t> axes;
    if (context.opset() >= 13 && node.input_size() > 1 && !node.input(1).empty()) {
      Result<std::vector<std::int64_t>> given = constant_integers(context, node, 1);
      if (!given) return std::unexpected(given.error());
      axes = *given;
    } else {
      axes = Attributes(node).integers("axes").value_or(std::vector<std::int64_t>{});
    }
    if (op == "Squeeze") {
      std::vector<bool> drop(from.size(), axes.empty());
      for (const std::int64_t axis : axes) {
        const std::optional<std::size_t> position = axis_of(axis, from.size());
        if (!position || from[*position] != 1) return refuse(where(node) + "cannot squeeze axis " + std::to_string(axis));
        drop[*position] = true;
      }
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (!drop[i] || from[i] != 1) to.push_back(from[i]);
      }
    } else {
      const std::size_t rank = from.size() + axes.size();
      std::vector<bool> added(rank, false);
      for (const std::int64_t axis : axes) {
        const std::optional<std::size_t> position = axis_of(axis, rank);
        if (!position || added[*position]) return refuse(where(node) + "invalid unsqueeze axes");
        added[*position] = true;
      }
      std::size_t next = 0;
      for (std::size_t i = 0; i < rank; ++i) to.push_back(added[i] ? 1 : from[next++]);
    }
  }
  return relabel(context, node, **input, to);
}

// The same values under another model shape with the same element count: no graph
// operation at all, since every form keeps row-major element order.
Result<void> relabel(LoweringContext& context, const Node& node, const Value& input, const Shape& to) {
  if (vok_compiler::element_count(to) != vok_compiler::element_count(input.shape)) {
    return refuse(where(node) + "reshape " + shape_text(input.shape) + " to " + shape_text(to) +
                  " changes the element count");
  }
  if (const auto* constant = std::get_if<Constant>(&input.form)) {
    Constant relabelled = *constant;
    relabelled.shape = to;
    return context.set(node, Value{to, std::move(relabelled)});
  }
  return context.set(node, Value{to, std::get<Block>(input.form)});
}

}  // namespace vok_onnx::detail
