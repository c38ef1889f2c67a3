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
  const Constant result{source.shape, source.visit([]<class T>(const std::vector<T>& values) {
                          std::vector<std::int64_t> flags;
                          flags.reserve(values.size());
                          for (const T value : values) flags.push_back(value != T{0} ? 1 : 0);
                          return flags;
                        })};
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
  if (to == onnx::TensorProto::FLOAT && result.is_integer()) {
    const std::vector<std::int64_t>& values = result.integers();
    result.elements = std::vector<float>(values.begin(), values.end());
  } else if (to == onnx::TensorProto::INT64 && !result.is_integer()) {
    std::vector<std::int64_t> values;
    // Toward zero; a value int64 does not hold (infinities, NaN) becomes the lowest int64,
    // as the processors' conversion gives it and the exporting frameworks computed it (a
    // bucket chain takes log 0 = -inf this way and then never selects it).
    for (const float value : result.floats()) {
      values.push_back(std::fabs(value) < 9.2e18F ? static_cast<std::int64_t>(value)
                                                 : std::numeric_limits<std::int64_t>::min());
    }
    result.elements = std::move(values);
  } else if (to != onnx::TensorProto::FLOAT && to != onnx::TensorProto::INT64) {
    return refuse(where(node) + "non-float tensor (cast to element type " + type_name(to) + ")");
  }
  const Shape shape = result.shape;
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
