/*
 * Folds a fill at import: the dimensions are read from a constant operand, validated and counted,
 * and only then is a vector of equal elements allocated. The element type picks between two
 * storages, float or int64, with INT32 and BOOL widened to int64.
 */
#include <cstring>

#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// ConstantOfShape of a constant shape: a constant of that shape holding the `value`
// attribute's one element (a float 0 when it has none).
Result<void> lower_constant_of_shape(LoweringContext& context, const Node& node) {
  Result<const Constant*> dims = constant_operand(context, node, 0, "ConstantOfShape");
  if (!dims) return std::unexpected(dims.error());
  if (!(*dims)->is_integer() || (*dims)->shape.size() != 1) return refuse(where(node) + "the shape must be a vector of integers");
  Shape shape;
  for (const std::int64_t dimension : (*dims)->integers()) {
    // Checked before the cast to unsigned, which would turn -1 into 18446744073709551615.
    if (dimension < 0) return refuse(where(node) + "negative dimension");
    shape.push_back(static_cast<std::uint64_t>(dimension));
  }
  // No operand count is passed, so the importer's limit applies in full: two dimensions of 100000
  // already ask for 10000000000 elements.
  Result<std::uint64_t> count = folded_count(node, shape);
  if (!count) return std::unexpected(count.error());
  Constant result{shape, {}};
  const onnx::AttributeProto* value = Attributes(node).find("value");
  if (value == nullptr) {
    result.elements = std::vector<float>(*count, 0.0F);
    return context.set(node, Value{shape, std::move(result)});
  }
  const onnx::TensorProto& tensor = value->t();
  switch (tensor.data_type()) {
    case onnx::TensorProto::FLOAT: {
      float element = 0;
      // A tensor keeps its element either as raw bytes or in a typed field, so both are tried; the
      // bytes are copied because they need not be aligned for a float.
      if (tensor.raw_data().size() == sizeof(float)) std::memcpy(&element, tensor.raw_data().data(), sizeof(float));
      else if (tensor.float_data_size() == 1) element = tensor.float_data(0);
      else return refuse(where(node) + "value must hold one element");
      result.elements = std::vector<float>(*count, element);
      break;
    }
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::BOOL: {
      std::int64_t element = 0;
      const std::size_t width = tensor.data_type() == onnx::TensorProto::INT64   ? 8
                                : tensor.data_type() == onnx::TensorProto::INT32 ? 4
                                                                                 : 1;
      if (tensor.raw_data().size() == width) {
        if (width == 8) {
          std::memcpy(&element, tensor.raw_data().data(), 8);
        } else if (width == 4) {
          // Read at its own width first so that the assignment extends the sign; four bytes of -1
          // copied straight into the zeroed int64 would not give -1.
          std::int32_t narrow = 0;
          std::memcpy(&narrow, tensor.raw_data().data(), 4);
          element = narrow;
        } else {
          element = tensor.raw_data()[0] != 0 ? 1 : 0;
        }
      } else if (tensor.data_type() == onnx::TensorProto::INT64 && tensor.int64_data_size() == 1) {
        element = tensor.int64_data(0);
      } else if (tensor.data_type() != onnx::TensorProto::INT64 && tensor.int32_data_size() == 1) {
        // ONNX keeps both INT32 and BOOL elements in the int32 field.
        element = tensor.int32_data(0);
      } else {
        return refuse(where(node) + "value must hold one element");
      }
      result.elements = std::vector<std::int64_t>(*count, element);
      break;
    }
    // Also reached when the attribute holds no tensor, as the default one has an undefined element
    // type.
    default:
      return refuse(where(node) + "unsupported value element type");
  }
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace vok_onnx::detail
