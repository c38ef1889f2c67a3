#include "lowerings/window.hpp"

namespace vok_onnx::detail {

// MaxPool of an image with floor rounding of the output size; its second output (the
// indices) and ceil_mode 1 are refused by name, and so is storage_order, which only
// concerns the indices.
Result<void> lower_max_pool(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  if (attributes.integer("ceil_mode", 0) != 0) return refuse(where(node) + "unsupported ceil_mode 1");
  if (attributes.find("storage_order") != nullptr) return refuse(where(node) + "unsupported storage_order");
  if (node.output_size() > 1 && !node.output(1).empty()) return refuse(where(node) + "unsupported indices output");
  const std::optional<std::vector<std::int64_t>> kernel = attributes.integers("kernel_shape");
  if (!kernel || kernel->size() != 2 || (*kernel)[0] < 1 || (*kernel)[1] < 1) {
    return refuse(where(node) + "kernel_shape must hold 2 positive values");
  }
  Result<Window> window = read_window(node);
  if (!window) return std::unexpected(window.error());
  Result<TensorId> input = image_operand(context, node, "MaxPool");
  if (!input) return std::unexpected(input.error());
  const vok_compiler::MaxPool2d params{{static_cast<std::uint64_t>((*kernel)[0]), static_cast<std::uint64_t>((*kernel)[1])},
                                       window->stride, window->padding, window->dilation};
  Result<TensorId> out = context.graph().max_pool2d(context.fresh(node.name()), *input, params);
  if (!out) return refuse(where(node) + out.error().message);
  const Shape shape = context.graph().tensors[out->value].shape;
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace vok_onnx::detail
