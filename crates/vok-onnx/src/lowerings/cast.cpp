#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "lowering.hpp"

namespace vok_onnx::detail {

// Cast of a computed tensor: to float it is the value itself, as every computed tensor a
// Cast can read is float (integer model inputs are only ever ids read by Gather). A cast
// to any other element type has no graph operation and is refused.
Result<void> lower_cast_computed(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const std::int64_t to = Attributes(node).integer("to", 0);
  if (const auto* block = std::get_if<Block>(&(*input)->form)) {
    const auto* tensor = std::get_if<TensorId>(block);
    if (tensor != nullptr && context.graph().tensors[tensor->value].dtype != vok_compiler::DType::F32) {
      return refuse(where(node) + "unsupported cast of integer ids");
    }
  }
  if (to != onnx::TensorProto::FLOAT) {
    const bool known = to > onnx::TensorProto::UNDEFINED && to <= std::numeric_limits<int>::max() &&
                       onnx::TensorProto::DataType_IsValid(static_cast<int>(to));
    const std::string name =
        known ? onnx::TensorProto::DataType_Name(static_cast<onnx::TensorProto::DataType>(to)) : std::to_string(to);
    std::string lower;
    for (const char c : name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return refuse(where(node) + "unsupported cast of a computed tensor to element type " + lower);
  }
  Value same = **input;
  return context.set(node, std::move(same));
}

// Cast of a constant to bool (a mask): held, as every boolean constant here, as integers
// 1 where the value is not 0 and 0 where it is (NaN is not 0).
Result<void> lower_cast_to_bool(LoweringContext& context, const Node& node) {
  Result<const Constant*> input = context.constant(node, 0);
  if (!input) return std::unexpected(input.error());
  const Constant& source = **input;
  Constant result{source.shape, true, {}, {}};
  result.ints.reserve(source.size());
  if (source.integer) {
    for (const std::int64_t value : source.ints) result.ints.push_back(value != 0 ? 1 : 0);
  } else {
    for (const float value : source.floats) result.ints.push_back(value != 0.0F ? 1 : 0);
  }
  const Shape shape = result.shape;
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
