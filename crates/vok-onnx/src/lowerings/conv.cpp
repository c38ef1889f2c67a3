#include <cmath>
#include <string>
#include <vector>

#include "lowerings/compose.hpp"
#include "lowerings/window.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

namespace {

// A float constant operand of the node, of exactly `count` elements when `count` is
// given, or a refusal naming the node.
Result<std::vector<float>> floats_of(LoweringContext& context, const Node& node, int index,
                                     const char* what, std::optional<std::uint64_t> count) {
  Result<const Constant*> found = context.constant(node, index);
  if (!found) return std::unexpected(found.error());
  if ((*found)->is_integer()) return refuse(where(node) + what + " " + node.input(index) + " must hold floats");
  if (count && (*found)->size() != *count) {
    return refuse(where(node) + what + " " + node.input(index) + " must hold " + std::to_string(*count) + " values");
  }
  return (*found)->floats();
}

// Conv by a weight the model computes: conv2d of the weight's graph tensor, then the bias
// (constant or computed) [O] against the channel axis.
Result<void> conv_by_computed_weight(LoweringContext& context, const Node& node, TensorId input,
                                     const vok_compiler::Conv2d& params, std::uint64_t outputs) {
  Composer compose(context, node);
  const TensorId weight = compose.input(1);
  if (compose.failed()) return compose.done();
  Result<TensorId> out = context.graph().conv2d(context.fresh(node.name()), input, weight, params);
  if (!out) return refuse(where(node) + out.error().message);
  TensorId result = *out;
  if (compose.has_input(2)) {
    result = compose.binary(vok_compiler::BinaryFunction::Add, result, compose.reshape(compose.input(2), {outputs, 1, 1}));
  }
  const Shape shape = compose.shape(result);
  return compose.set(0, result, shape);
}

}  // namespace

// Conv of an image by a constant weight [O, C / group, kh, kw] with an optional constant
// bias [O]: conv2d, then the bias as add_broadcast of a weight [O, 1, 1]. With `fold`,
// every output channel o is then scaled by fold->factor[o] and shifted by
// fold->shift[o], folded into the weight and the bias, and the result recorded as the
// output of `result_node` (the normalisation that follows the convolution).
Result<void> lower_conv_folded(LoweringContext& context, const Node& node,
                               const Node& result_node, const ChannelAffine* fold) {
  Result<TensorId> input = image_operand(context, node, "Conv");
  if (!input) return std::unexpected(input.error());
  Result<const Value*> weight_value = context.value(node, 1);
  if (!weight_value) return std::unexpected(weight_value.error());
  const Shape weight_shape = (*weight_value)->shape;
  if (weight_shape.size() != 4) {
    return refuse(where(node) + "weight " + node.input(1) + " of rank " + std::to_string(weight_shape.size()) +
                  " (only 2-D convolutions)");
  }
  const std::uint64_t outputs = weight_shape[0];

  const Attributes attributes(node);
  if (const std::optional<std::vector<std::int64_t>> kernel = attributes.integers("kernel_shape")) {
    if (kernel->size() != 2 || (*kernel)[0] != static_cast<std::int64_t>(weight_shape[2]) ||
        (*kernel)[1] != static_cast<std::int64_t>(weight_shape[3])) {
      return refuse(where(node) + "kernel_shape disagrees with the weight");
    }
  }
  const Shape& image = context.graph().tensors[input->value].shape;
  Result<Window> window = read_window(node, {image[2], image[3]}, {weight_shape[2], weight_shape[3]});
  if (!window) return std::unexpected(window.error());
  const std::int64_t group = attributes.integer("group", 1);
  if (group < 1) return refuse(where(node) + "invalid group");
  const vok_compiler::Conv2d params{window->stride, window->padding, window->dilation,
                                    static_cast<std::uint64_t>(group)};

  Result<bool> weight_computed = is_computed(context, node, 1);
  if (!weight_computed) return std::unexpected(weight_computed.error());
  if (*weight_computed) {
    if (fold != nullptr) return refuse(where(result_node) + "normalisation after a convolution by a computed weight");
    return conv_by_computed_weight(context, node, *input, params, outputs);
  }
  Result<std::vector<float>> weight = floats_of(context, node, 1, "weight", std::nullopt);
  if (!weight) return std::unexpected(weight.error());
  std::vector<float> bias;
  if (node.input_size() > 2 && !node.input(2).empty()) {
    Result<std::vector<float>> given = floats_of(context, node, 2, "bias", outputs);
    if (!given) return std::unexpected(given.error());
    bias = std::move(*given);
  }
  if (fold != nullptr) {
    if (fold->factor.size() != outputs || fold->shift.size() != outputs) {
      return refuse(where(result_node) + "normalisation of " + std::to_string(fold->factor.size()) +
                    " channels after a convolution of " + std::to_string(outputs));
    }
    // w' = w * scale and b' = b * scale + shift, channel by channel.
    const std::uint64_t per_channel = outputs == 0 ? 0 : weight->size() / outputs;
    for (std::uint64_t o = 0; o < outputs; ++o) {
      for (std::uint64_t i = 0; i < per_channel; ++i) (*weight)[o * per_channel + i] *= fold->factor[o];
    }
    if (bias.empty()) bias.assign(outputs, 0.0F);
    for (std::uint64_t o = 0; o < outputs; ++o) bias[o] = bias[o] * fold->factor[o] + fold->shift[o];
  }

  const std::string name = context.fresh(result_node.name());
  const std::string conv_name = bias.empty() ? name : context.fresh(result_node.name() + ".conv");
  Result<TensorId> weight_tensor = context.constant_weight(result_node.name() + ".weight", weight_shape, std::move(*weight));
  if (!weight_tensor) return std::unexpected(weight_tensor.error());
  Result<TensorId> out = context.graph().conv2d(conv_name, *input, *weight_tensor, params);
  if (!out) return refuse(where(node) + out.error().message);
  if (!bias.empty()) {
    Result<TensorId> bias_tensor = context.constant_weight(result_node.name() + ".bias", {outputs, 1, 1}, std::move(bias));
    if (!bias_tensor) return std::unexpected(bias_tensor.error());
    out = context.graph().add_broadcast(name, *out, *bias_tensor);
    if (!out) return refuse(where(node) + out.error().message);
  }
  const Shape shape = context.graph().tensors[out->value].shape;
  return context.set(result_node, Value{shape, Block{*out}});
}

Result<void> lower_conv(LoweringContext& context, const Node& node) {
  return lower_conv_folded(context, node, node, nullptr);
}

}  // namespace vok_onnx::detail
