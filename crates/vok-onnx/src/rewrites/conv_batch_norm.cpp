#include <cmath>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// BatchNormalization (inference form) of a Conv's result, the Conv read by it alone:
// folded into the Conv's weight and bias. Left alone when the normalisation runs in
// training mode, uses its running-statistics outputs, or reads another value, and when
// anything else reads the convolution.
void match_conv_batch_norm(const ModelGraph& graph, const Uses& uses, const ScalarOf& /*scalar*/,
                           int norm_index, Patterns& found) {
  const Node& norm = graph.node(norm_index);
  if (norm.input_size() != 5 || norm.output_size() < 1) return;
  for (int i = 1; i < norm.output_size(); ++i) {
    if (!norm.output(i).empty() && uses.readers(norm.output(i)) > 0) return;
  }
  const Attributes attributes(norm);
  if (attributes.integer("training_mode", 0) != 0) return;
  int conv_index = -1;
  const Node* conv = uses.made_by(input_of(norm, 0), "Conv", &conv_index);
  if (conv == nullptr || conv->output_size() != 1) return;
  int reader = -1;
  if (uses.only_reader(output_of(*conv, 0), "BatchNormalization", &reader) == nullptr || reader != norm_index) return;
  found.inner.insert(conv_index);
  Fused fused{Fused::Kind::ConvBatchNorm, input_of(*conv, 0), norm.name()};
  fused.epsilon = attributes.real("epsilon", 1e-5F);
  found.ends[norm_index] = fused;
}

// The normalisation as a factor and shift per channel (batch_norm_affine), then the
// convolution with both folded in.
Result<void> lower_conv_batch_norm(LoweringContext& context, const Node& node) {
  const std::span<const Node> parts = node.parts();
  const Node& conv = parts.front();
  const Node& norm = parts.back();
  const float epsilon = node.fused()->epsilon;
  std::vector<const Constant*> operands;
  for (int i = 1; i <= 4; ++i) {
    Result<const Constant*> operand = context.constant(norm, i);
    if (!operand) return std::unexpected(operand.error());
    if ((*operand)->is_integer()) return refuse(where(norm) + "input " + norm.input(i) + " must hold floats");
    operands.push_back(*operand);
  }
  const std::size_t channels = operands[0]->size();
  for (const Constant* operand : operands) {
    if (operand->shape.size() != 1 || operand->size() != channels) {
      return refuse(where(norm) + "scale, bias, mean and variance must be vectors of one length");
    }
  }
  const std::optional<ChannelAffine> fold = batch_norm_affine(operands[0]->floats(), operands[1]->floats(),
                                                              operands[2]->floats(), operands[3]->floats(), epsilon);
  if (!fold) return refuse(where(norm) + "scale, bias, mean and variance must be vectors of one length");
  return lower_conv_folded(context, conv, norm, &*fold);
}

}  // namespace vok_onnx::detail
