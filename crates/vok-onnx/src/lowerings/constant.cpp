/*
 * Turns a node that carries its own data into a constant recorded in the context, making no graph
 * operation. The attribute forms are tried in a fixed order and the first one present decides the
 * result; a node with none of them is refused.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "lowering.hpp"

namespace vok_onnx::detail {

// A Constant node: its tensor, or one of the scalar and list forms.
Result<void> lower_constant(LoweringContext& context, const Node& node) {
  const Attributes attributes(node);
  if (const onnx::AttributeProto* value = attributes.find("value"); value != nullptr && value->has_t()) {
    Result<Constant> decoded = context.decode(value->t(), where(node) + "value");
    if (!decoded) return std::unexpected(decoded.error());
    // Copied out before `*decoded` is moved into the Value, which needs the shape a second time.
    const Shape shape = decoded->shape;
    return context.set(node, Value{shape, std::move(*decoded)});
  }
  if (const onnx::AttributeProto* value = attributes.find("value_float")) {
    // The empty shape marks a scalar, which still holds one element.
    return context.set(node, Value{{}, Constant{{}, std::vector<float>{value->f()}}});
  }
  if (const onnx::AttributeProto* value = attributes.find("value_floats")) {
    const auto size = static_cast<std::uint64_t>(value->floats_size());
    return context.set(node,
                       Value{{size}, Constant{{size}, std::vector<float>(value->floats().begin(), value->floats().end())}});
  }
  if (const onnx::AttributeProto* value = attributes.find("value_int")) {
    return context.set(node, Value{{}, Constant{{}, std::vector<std::int64_t>{value->i()}}});
  }
  if (const onnx::AttributeProto* value = attributes.find("value_ints")) {
    // A list becomes a vector kept as int64: [2, 3, 4] gives shape [3], and an empty list gives
    // shape [0].
    const auto size = static_cast<std::uint64_t>(value->ints_size());
    return context.set(
        node, Value{{size}, Constant{{size}, std::vector<std::int64_t>(value->ints().begin(), value->ints().end())}});
  }
  return refuse(where(node) + "unsupported constant");
}

}  // namespace vok_onnx::detail
