#include <memory>

#include "lowering.hpp"
#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// BatchNormalization in inference form (running statistics, no training mode): folded
// into the product it follows when that product is still pending and its columns are the
// channels (rewrites/batch_norm_fold); otherwise the per-channel factor and shift as
// mul_broadcast and add_broadcast over the input in its model shape [N, C, ...].
Result<void> lower_batch_normalization(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  if (attributes.integer("training_mode", 0) != 0) return refuse(where(node) + "unsupported training mode");
  if (attributes.integer("spatial", 1) == 0) return refuse(where(node) + "unsupported non-spatial batch normalisation");
  for (int i = 1; i < node.output_size(); ++i) {
    if (!node.output(i).empty()) return refuse(where(node) + "the running statistics outputs are not supported");
  }
  if (node.input_size() != 5) return refuse(where(node) + "needs its five inputs");
  std::vector<std::vector<float>> parameters;
  for (int i = 1; i < 5; ++i) {
    Result<const Constant*> parameter = context.constant(node, i);
    if (!parameter) return std::unexpected(parameter.error());
    if ((*parameter)->is_integer() || (*parameter)->shape.size() != 1) {
      return refuse(where(node) + "input " + node.input(i) + " must be a float vector");
    }
    parameters.push_back((*parameter)->floats());
  }
  const std::optional<ChannelAffine> affine = batch_norm_affine(parameters[0], parameters[1], parameters[2],
                                                                parameters[3], attributes.real("epsilon", 1e-5F));
  if (!affine) return refuse(where(node) + "parameters of different lengths");
  const std::uint64_t channels = affine->factor.size();

  Result<const Value*> found = context.value(node, 0);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  if (shape.size() < 2 || shape[1] != channels) {
    return refuse(where(node) + "input " + node.input(0) + " has no channel axis of " + std::to_string(channels));
  }
  // Folded into a pending product.
  if (const auto* block = std::get_if<Block>(&(*found)->form)) {
    if (const Linear* product = pending(*block)) {
      if (std::optional<Linear> folded = batch_norm_into_product(*product, shape, *affine)) {
        folded->name = node.name();
        return context.set(node, Value{shape, Block{std::make_shared<Linear>(std::move(*folded))}});
      }
    }
  }
  // The channel axis against the trailing ones: [C, 1, ..., 1].
  Shape per_channel(shape.size() - 1, 1);
  per_channel[0] = channels;
  Result<TensorId> input = context.shaped(node.input(0), shape, node);
  if (!input) return std::unexpected(input.error());
  Result<TensorId> factor = context.constant_weight(node.name() + ".factor", per_channel, affine->factor);
  if (!factor) return std::unexpected(factor.error());
  Result<TensorId> shift = context.constant_weight(node.name() + ".shift", per_channel, affine->shift);
  if (!shift) return std::unexpected(shift.error());
  Result<TensorId> scaled = context.graph().mul_broadcast(context.fresh(node.name() + ".scale"), *input, *factor);
  if (!scaled) return refuse(where(node) + scaled.error().message);
  Result<TensorId> out = context.graph().add_broadcast(context.fresh(node.name()), *scaled, *shift);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
