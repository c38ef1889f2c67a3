// LayerNormalization (and the decomposed pattern rewritten to it): layer_norm over the last
// axis of the value's rows, its gain and bias vectors [n] that the graph broadcasts; over
// other axes, with computed operands or the optional outputs, composed of reductions and
// element-wise operations.
#include <algorithm>
#include <cstdint>
#include <optional>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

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

namespace {

// Over the axes from `axis` on: the mean, the deviations from it, the reciprocal of the
// standard deviation, their product times the gain plus the bias, each operand broadcast
// as the model broadcasts it; the mean and the reciprocal deviation as the optional
// outputs (the input's shape with a 1 for every normalised axis).
Result<void> lower_layer_normalization_composed(LoweringContext& context, const Node& node, std::size_t axis,
                                                float epsilon) {
  using vok_compiler::BinaryFunction;
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  const TensorId x = compose.input(0);
  Shape axes;
  Shape statistics_shape = shape;
  for (std::size_t a = axis; a < shape.size(); ++a) {
    axes.push_back(a);
    statistics_shape[a] = 1;
  }
  const Composer::Moments moments = compose.moments(x, axes);
  const TensorId mean = moments.mean;
  const TensorId deviation = moments.deviation;
  const TensorId inverse = compose.inverse_deviation(moments.variance, epsilon);
  TensorId out = compose.binary(BinaryFunction::Mul, deviation, inverse);
  if (compose.has_input(1)) out = compose.binary(BinaryFunction::Mul, out, compose.input(1));
  if (compose.has_input(2)) out = compose.binary(BinaryFunction::Add, out, compose.input(2));
  if (Result<void> done = compose.set(0, out, shape); !done) return done;
  if (node.output_size() > 1 && !node.output(1).empty()) {
    if (Result<void> done = compose.set(1, mean, statistics_shape); !done) return done;
  }
  if (node.output_size() > 2 && !node.output(2).empty()) {
    if (Result<void> done = compose.set(2, inverse, statistics_shape); !done) return done;
  }
  return {};
}

}  // namespace

Result<void> lower_layer_normalization(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  // The optional outputs, an axis before the last or a computed gain or bias: composed.
  const Attributes written(node);
  const std::optional<std::size_t> axis = axis_of(written.integer("axis", -1), (*input)->shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  bool composed = *axis + 1 != (*input)->shape.size();
  for (int i = 1; i < node.output_size(); ++i) composed = composed || (!node.output(i).empty() && context.is_read(node.output(i)));
  for (int i = 1; i < std::min(node.input_size(), 3); ++i) {
    if (node.input(i).empty()) continue;
    Result<bool> computed_input = is_computed(context, node, i);
    if (!computed_input) return std::unexpected(computed_input.error());
    composed = composed || *computed_input;
  }
  if (composed) return lower_layer_normalization_composed(context, node, *axis, written.real("epsilon", 1e-5F));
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
