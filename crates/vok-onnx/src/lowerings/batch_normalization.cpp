/*
 * Lowers batch normalisation to graph operations along one of three routes, picked from the node's
 * attributes and from which operands are known at import. Training mode normalises by statistics
 * computed from the batch. Otherwise, a parameter known only at run time has the formula built
 * operation by operation, while four constant parameters are reduced to one factor and one shift
 * per channel. Those two vectors are either merged into a product not yet built or applied as two
 * broadcasts. Each route ends by recording the node's outputs in the context.
 */
#include <memory>

#include "lowering.hpp"
#include "lowerings/compose.hpp"
#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// BatchNormalization in inference form (running statistics, no training mode): folded
// into the product it follows when that product is still pending and its columns are the
// channels (rewrites/batch_norm_fold); otherwise the per-channel factor and shift as
// mul_broadcast and add_broadcast over the input in its model shape [N, C, ...].
namespace {

// With a computed parameter: (x - mean) / sqrt(var + epsilon) * scale + bias, each
// parameter [C] against the channel axis of [N, C, D...].
Result<void> lower_batch_normalization_composed(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  // The shape must be known to be valid before it is indexed below. The later compose calls return
  // plain ids, so their failures come out through the result of the final set.
  if (compose.failed()) return compose.done();
  if (shape.size() < 2) return refuse(where(node) + "input " + node.input(0) + " has no channel axis");
  // Broadcasting aligns shapes from the right, so the batch axis is left out: an input [8, 3, 32,
  // 32] gives [3, 1, 1], and [8, 3] gives [3].
  Shape per_channel(shape.size() - 1, 1);
  per_channel[0] = shape[1];
  const auto parameter = [&](int index) { return compose.reshape(compose.input(index), per_channel); };
  const TensorId deviation = compose.binary(BinaryFunction::Sub, compose.input(0), parameter(3));
  const TensorId inverse = compose.inverse_deviation(parameter(4), Attributes(node).real("epsilon", 1e-5F));
  // Input 1 is the scale and input 2 the bias. The bias is added last, so it is not scaled.
  const TensorId scaled = compose.binary(BinaryFunction::Mul, compose.binary(BinaryFunction::Mul, deviation, inverse), parameter(1));
  return compose.set(0, compose.binary(BinaryFunction::Add, scaled, parameter(2)), shape);
}

// Training mode: normalised by the batch's own mean and (biased) variance over every axis
// but the channels; the running statistics outputs blend the given ones with them,
// momentum * given + (1 - momentum) * batch.
Result<void> lower_batch_normalization_training(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  const Attributes attributes(node);
  if (node.input_size() != 5) return refuse(where(node) + "needs its five inputs");
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  if (shape.size() < 2) return refuse(where(node) + "input " + node.input(0) + " has no channel axis");
  // Axis 1 is skipped so that one mean and one variance remain per channel: a rank-4 input reduces
  // over {0, 2, 3}, a rank-2 input over {0}.
  Shape axes{0};
  for (std::size_t a = 2; a < shape.size(); ++a) axes.push_back(a);
  Shape per_channel(shape.size() - 1, 1);
  per_channel[0] = shape[1];
  const auto parameter = [&](int index) { return compose.reshape(compose.input(index), per_channel); };
  // The moments also carry the input less its mean, which is reused below. The given statistics,
  // inputs 3 and 4, play no part in the normalisation and enter only the blend.
  const Composer::Moments moments = compose.moments(compose.input(0), axes);
  const TensorId inverse = compose.inverse_deviation(moments.variance, attributes.real("epsilon", 1e-5F));
  const TensorId scaled = compose.binary(BinaryFunction::Mul, compose.binary(BinaryFunction::Mul, moments.deviation, inverse), parameter(1));
  if (Result<void> done = compose.set(0, compose.binary(BinaryFunction::Add, scaled, parameter(2)), shape); !done) return done;
  const float momentum = attributes.real("momentum", 0.9F);
  const Shape channels{shape[1]};
  for (int index = 1; index <= 2; ++index) {
    // The running outputs are optional: one may lie past the end of the output list or have an
    // empty name, and the other is still produced.
    if (node.output_size() <= index || node.output(index).empty()) continue;
    const TensorId batch = compose.reshape(index == 1 ? moments.mean : moments.variance, channels);
    // Output 1 pairs with input 3 (mean) and output 2 with input 4 (variance), hence the offset of
    // 2.
    const TensorId given = compose.reshape(compose.input(index + 2), channels);
    // With momentum 0.9, a given mean of 2 and a batch mean of 4 blend to 1.8 + 0.4 = 2.2.
    const TensorId blended = compose.binary(BinaryFunction::Add, compose.binary(BinaryFunction::Mul, given, compose.scalar(momentum)),
                                            compose.binary(BinaryFunction::Mul, batch, compose.scalar(1.0F - momentum)));
    if (Result<void> done = compose.set(index, blended, channels); !done) return done;
  }
  return compose.done();
}

}  // namespace

// Checks run from the mode to the operands. Training mode branches off first because the running
// statistics outputs refused below are valid there. The input count is checked before inputs 1 to
// 4 are read.
Result<void> lower_batch_normalization(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  if (attributes.integer("training_mode", 0) != 0) return lower_batch_normalization_training(context, node);
  if (attributes.integer("spatial", 1) == 0) return refuse(where(node) + "unsupported non-spatial batch normalisation");
  for (int i = 1; i < node.output_size(); ++i) {
    if (!node.output(i).empty()) return refuse(where(node) + "the running statistics outputs are not supported");
  }
  if (node.input_size() != 5) return refuse(where(node) + "needs its five inputs");
  // One computed parameter is enough to send the whole node down the composed route, since the
  // factor and shift can be worked out at import only from four constants.
  for (int i = 1; i < 5; ++i) {
    Result<bool> computed_input = is_computed(context, node, i);
    if (!computed_input) return std::unexpected(computed_input.error());
    if (*computed_input) return lower_batch_normalization_composed(context, node);
  }
  // Holds scale, bias, mean and variance at 0 to 3, one below their input indices.
  std::vector<std::vector<float>> parameters;
  for (int i = 1; i < 5; ++i) {
    Result<const Constant*> parameter = context.constant(node, i);
    if (!parameter) return std::unexpected(parameter.error());
    if ((*parameter)->is_integer() || (*parameter)->shape.size() != 1) {
      return refuse(where(node) + "input " + node.input(i) + " must be a float vector");
    }
    parameters.push_back((*parameter)->floats());
  }
  // The formula is rearranged as x * factor + shift. With scale 2, bias 1, mean 3 and variance
  // plus epsilon 4, the factor is 1 and the shift 1 - 3 = -2, so x = 5 gives 3 either way.
  const std::optional<ChannelAffine> affine = batch_norm_affine(parameters[0], parameters[1], parameters[2],
                                                                parameters[3], attributes.real("epsilon", 1e-5F));
  if (!affine) return refuse(where(node) + "parameters of different lengths");
  const std::uint64_t channels = affine->factor.size();

  Result<const Value*> found = context.value(node, 0);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  // The rank is tested first so that shape[1] exists.
  if (shape.size() < 2 || shape[1] != channels) {
    return refuse(where(node) + "input " + node.input(0) + " has no channel axis of " + std::to_string(channels));
  }
  // Folded into a pending product.
  if (const auto* block = std::get_if<Block>(&(*found)->form)) {
    if (const Linear* product = pending(*block)) {
      // An empty result means the product cannot absorb the factor and shift, and control falls
      // through to the broadcasts below.
      if (std::optional<Linear> folded = batch_norm_into_product(*product, shape, *affine)) {
        folded->name = node.name();
        return context.set(node, Value{shape, Block{std::make_shared<Linear>(std::move(*folded))}});
      }
    }
  }
  // The channel axis against the trailing ones: [C, 1, ..., 1].
  Shape per_channel(shape.size() - 1, 1);
  per_channel[0] = channels;
  // The per-channel shape is laid out against the model's rank, while a graph tensor may have
  // dropped leading unit dimensions, so the input is requested in its model shape.
  Result<TensorId> input = context.shaped(node.input(0), shape, node);
  if (!input) return std::unexpected(input.error());
  Result<TensorId> factor = context.constant_weight(node.name() + ".factor", per_channel, affine->factor);
  if (!factor) return std::unexpected(factor.error());
  Result<TensorId> shift = context.constant_weight(node.name() + ".shift", per_channel, affine->shift);
  if (!shift) return std::unexpected(shift.error());
  // Scaling comes before the shift because the shift already includes the mean multiplied by the
  // factor.
  Result<TensorId> scaled = context.graph().mul_broadcast(context.fresh(node.name() + ".scale"), *input, *factor);
  if (!scaled) return refuse(where(node) + scaled.error().message);
  Result<TensorId> out = context.graph().add_broadcast(context.fresh(node.name()), *scaled, *shift);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
