// Dropout in inference: the input unchanged. Training mode (a true training_mode input,
// or is_test 0 before opset 7) and the mask output are refused.
#include "lowering.hpp"

namespace vok_onnx::detail {

Result<void> lower_dropout(LoweringContext& context, const Node& node) {
  if (context.opset() < 7 && Attributes(node).integer("is_test", 0) == 0) {
    return refuse(where(node) + "unsupported training mode");
  }
  if (node.input_size() > 2 && !node.input(2).empty()) {
    Result<const Value*> mode = context.value(node, 2);
    if (!mode) return std::unexpected(mode.error());
    const auto* constant = std::get_if<Constant>(&(*mode)->form);
    const bool off = constant != nullptr && constant->size() == 1 &&
                     (constant->is_integer() ? constant->integers()[0] == 0 : constant->floats()[0] == 0.0F);
    if (!off) return refuse(where(node) + "unsupported training mode");
  }
  if (node.output_size() > 1 && !node.output(1).empty() && context.is_read(node.output(1))) {
    return refuse(where(node) + "unsupported mask output");
  }
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  return context.set(node, **input);
}

}  // namespace vok_onnx::detail
