#include <cctype>
#include <cmath>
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
    std::string target = type_name(to);
    if (!target.starts_with("unknown")) target = "element type " + target;
    return refuse(where(node) + "unsupported cast of a computed tensor to " + target);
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

// Cast of a constant to float or int64 (shape arithmetic), folded; of a computed tensor or
// to bool, as above.
Result<void> lower_cast(LoweringContext& context, const Node& node) {
  Result<bool> is_computed = computed(context, node, 0);
  if (!is_computed) return std::unexpected(is_computed.error());
  if (*is_computed) return lower_cast_computed(context, node);
  const std::int64_t to = Attributes(node).integer("to", 0);
  if (to == onnx::TensorProto::BOOL) return lower_cast_to_bool(context, node);
  Result<const Constant*> input = context.constant(node, 0);
  if (!input) return std::unexpected(input.error());
  Constant result = **input;
  if (to == onnx::TensorProto::FLOAT && result.integer) {
    result.floats.assign(result.ints.begin(), result.ints.end());
    result.ints.clear();
    result.integer = false;
  } else if (to == onnx::TensorProto::INT64 && !result.integer) {
    for (const float value : result.floats) {
      if (!(std::fabs(value) < 9.2e18F)) return refuse(where(node) + "value out of range");
      result.ints.push_back(static_cast<std::int64_t>(value));
    }
    result.floats.clear();
    result.integer = true;
  } else if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::INT64) {
    return refuse(where(node) + "non-float tensor (cast to element type " + type_name(to) + ")");
  }
  const Shape shape = result.shape;
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
