#include "lowerings/pool.hpp"
#include "lowerings/window.hpp"

namespace vok_onnx::detail {

// MaxPool over 1 or 2 spatial axes (a 1-d input pooled as an image of height 1), with
// auto_pad and ceil_mode; its second output (the indices) is refused by name, and so is
// storage_order, which only concerns the indices.
Result<void> lower_max_pool(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  if (attributes.find("storage_order") != nullptr) return refuse(where(node) + "unsupported storage_order");
  if (node.output_size() > 1 && !node.output(1).empty()) return refuse(where(node) + "unsupported indices output");
  Result<const Value*> found = context.value(node, 0);
  if (!found) return std::unexpected(found.error());
  const Shape shape = (*found)->shape;
  Result<PoolWindow> window = read_pool_window(node, shape);
  if (!window) return std::unexpected(window.error());
  Result<TensorId> input = context.shaped(node.input(0), window->image, node);
  if (!input) return std::unexpected(input.error());
  const vok_compiler::MaxPool2d params{window->kernel, window->stride, window->extended, window->dilation};
  Result<TensorId> out = context.graph().max_pool2d(context.fresh(node.name()), *input, params);
  if (!out) return refuse(where(node) + out.error().message);
  Result<TensorId> held = window->output.size() == 4 ? out
                          : context.graph().reshape(context.fresh(node.name() + ".reshape"), *out, window->output);
  if (!held) return std::unexpected(held.error());
  return context.set(node, Value{window->output, Block{*held}});
}

}  // namespace vok_onnx::detail
