#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// Pad: the pads (input 1 from opset 11, else the attribute), the fill (input 2, else the
// attribute `value`) and the axes they apply to (input 3, opset 18) are constants; the
// mode is constant, reflect or edge. A negative pad removes elements: those are cut first
// with one strided_slice of step 1, and the rest is one pad. The data may be computed or a
// float constant (which becomes a weight).
Result<void> lower_pad(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  const std::size_t rank = shape.size();
  const Attributes attributes(node);
  const onnx::AttributeProto* mode_attribute = attributes.find("mode");
  const std::string mode_name = mode_attribute == nullptr ? "constant" : mode_attribute->s();
  const std::optional<vok_compiler::PadMode> mode = vok_compiler::pad_mode_named(mode_name);
  if (!mode) return refuse(where(node) + "unsupported Pad mode " + mode_name);
  std::vector<std::int64_t> pads;
  float fill = 0.0F;
  if (context.opset() < 11) {
    pads = attributes.integers("pads").value_or(std::vector<std::int64_t>{});
    fill = attributes.real("value", 0.0F);
  } else {
    Result<std::vector<std::int64_t>> given = constant_integers(context, node, 1);
    if (!given) return std::unexpected(given.error());
    pads = *given;
    if (node.input_size() > 2 && !node.input(2).empty()) {
      Result<const Constant*> value = context.constant(node, 2);
      if (!value) return std::unexpected(value.error());
      if ((*value)->size() != 1) return refuse(where(node) + "the constant value must be one element");
      fill = (*value)->is_integer() ? static_cast<float>((*value)->integers()[0]) : (*value)->floats()[0];
    }
  }
  // The axes the pads name (every axis when not given), each once.
  std::vector<std::size_t> axes;
  if (node.input_size() > 3 && !node.input(3).empty()) {
    Result<std::vector<std::int64_t>> given = constant_integers(context, node, 3);
    if (!given) return std::unexpected(given.error());
    for (const std::int64_t axis : *given) {
      const std::optional<std::size_t> found = axis_of(axis, rank);
      if (!found || std::find(axes.begin(), axes.end(), *found) != axes.end()) {
        return refuse(where(node) + "axes out of range or repeated");
      }
      axes.push_back(*found);
    }
  } else {
    for (std::size_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
  }
  if (pads.size() != 2 * axes.size()) {
    return refuse(where(node) + "expected " + std::to_string(2 * axes.size()) + " pads, got " +
                  std::to_string(pads.size()));
  }
  // Per axis: elements cut before and after (negative pads), elements added.
  vok_compiler::StridedSlice cut{Shape(rank, 0), std::vector<std::int64_t>(rank, 1), shape};
  vok_compiler::Pad grow{*mode, Shape(2 * rank, 0), fill};
  bool cuts = false;
  Shape result = shape;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::size_t axis = axes[i];
    const std::int64_t before = pads[i];
    const std::int64_t after = pads[axes.size() + i];
    const auto d = static_cast<std::int64_t>(shape[axis]);
    const std::int64_t removed = std::max<std::int64_t>(0, -before) + std::max<std::int64_t>(0, -after);
    if (before < -d || after < -d || removed >= d) return refuse(where(node) + "negative pads remove the whole axis");
    cut.starts[axis] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, -before));
    cut.sizes[axis] = static_cast<std::uint64_t>(d - removed);
    cuts = cuts || removed > 0;
    grow.pads[axis] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, before));
    grow.pads[rank + axis] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, after));
    result[axis] = cut.sizes[axis] + grow.pads[axis] + grow.pads[rank + axis];
  }
  Result<TensorId> tensor = context.shaped(node.input(0), shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  if (cuts) {
    Result<TensorId> kept = context.graph().strided_slice(context.fresh(node.name() + ".cut"), *tensor, cut);
    if (!kept) return refuse(where(node) + kept.error().message);
    tensor = kept;
  }
  Result<TensorId> out = context.graph().pad(context.fresh(node.name()), *tensor, grow);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{result, Block{*out}});
}

}  // namespace vok_onnx::detail
