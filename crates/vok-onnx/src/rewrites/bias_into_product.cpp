#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// product + c, where the product is still pending (input times a constant weight): the
// sum is the same product with c as its bias when c is one value, or one value per
// column laid along the last axis. A constant along another axis ([rows, 1]), of another
// width, or a product that already has a bias is left to the ordinary sum.
std::optional<std::vector<float>> bias_for_product(const Constant& c, std::uint64_t columns, bool product_has_bias,
                                                   const Shape& result) {
  if (product_has_bias || c.is_integer() || c.floats().empty() || result.empty() || result.back() != columns) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < c.shape.size(); ++i) {
    if (c.shape[i] != 1) return std::nullopt;
  }
  const std::vector<float>& values = c.floats();
  if (values.size() == 1) return std::vector<float>(columns, values[0]);
  if (c.shape.empty() || c.shape.back() != columns || values.size() != columns) return std::nullopt;
  return values;
}

}  // namespace vok_onnx::detail
