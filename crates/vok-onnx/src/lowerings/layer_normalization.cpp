// LayerNormalization (and the decomposed pattern rewritten to it): layer_norm over the last
// axis of the value's rows, its gain and bias vectors [n] that the graph broadcasts.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// layer_norm over the last axis of the value's rows, then the gain and the bias as
// vectors [n] over every row. A gain of ones and a bias of zeros are left out: they change
// no value (a -0.0 result stays -0.0 where adding +0.0 would give +0.0, an equal value).
Result<void> lower_layer_norm(LoweringContext& context, const Node& node, const std::string& input,
                              const std::string& name, std::int64_t axis, float epsilon, const Constant* gain,
                              const Constant* bias) {
  Result<const Value*> found = context.value(input, node);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  if (axis_of(axis, shape.size()) != std::optional<std::size_t>(shape.size() - 1)) {
    return refuse(where(node) + "normalisation over other than the last axis");
  }
  Result<TensorId> tensor = context.rows_of(input, node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().layer_norm(context.fresh(name), *tensor, epsilon);
  if (!out) return std::unexpected(out.error());
  const Shape last{shape.back()};
  const auto apply = [&](const Constant* c, bool sum, const std::string& suffix) -> Result<void> {
    if (c == nullptr) return {};
    if (c->is_integer() || broadcast_shape(c->shape, last) != last) return refuse(where(node) + "gain or bias of the wrong shape");
    std::vector<float> row = broadcast_to(c->floats(), c->shape, last);
    const bool changes_nothing =
        std::all_of(row.begin(), row.end(), [&](float v) { return sum ? v == 0.0F : v == 1.0F; });
    if (changes_nothing) return {};
    Result<TensorId> weight_tensor = context.constant_weight(name + suffix, last, std::move(row));
    if (!weight_tensor) return std::unexpected(weight_tensor.error());
    Result<TensorId> next = sum ? context.graph().add_broadcast(context.fresh(name + suffix + ".add"), *out, *weight_tensor)
                                : context.graph().mul_broadcast(context.fresh(name + suffix + ".mul"), *out, *weight_tensor);
    if (!next) return std::unexpected(next.error());
    out = *next;
    return {};
  };
  if (Result<void> done = apply(gain, false, ".gain"); !done) return done;
  if (Result<void> done = apply(bias, true, ".bias"); !done) return done;
  return context.set(node, Value{shape, Block{*out}});
}

Result<void> lower_layer_normalization(LoweringContext& context, const Node& node) {
  for (int i = 1; i < node.output_size(); ++i) {
    if (!node.output(i).empty() && context.is_read(node.output(i))) {
      return refuse(where(node) + "the mean and deviation outputs are not supported");
    }
  }
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  // Copies: making the input a graph tensor may change the form of any value, and the
  // scale may be the very constant the input is.
  std::optional<Constant> gain;
  std::optional<Constant> bias;
  if (node.input_size() > 1) {
    Result<const Constant*> found = context.constant(node, 1);
    if (!found) return std::unexpected(found.error());
    gain = **found;
  }
  if (node.input_size() > 2 && !node.input(2).empty()) {
    Result<const Constant*> found = context.constant(node, 2);
    if (!found) return std::unexpected(found.error());
    bias = **found;
  }
  const Attributes attributes(node);
  return lower_layer_norm(context, node, node.input(0), node.name(), attributes.integer("axis", -1),
                          attributes.real("epsilon", 1e-5F), gain ? &*gain : nullptr, bias ? &*bias : nullptr);
}

}  // namespace vok_onnx::detail
