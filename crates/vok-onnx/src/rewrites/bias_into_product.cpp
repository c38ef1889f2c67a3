#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// product + c, where the product is still pending (input times a constant weight): the
// sum is the same product with c as its bias when c is one value, or one value per
// column laid along the last axis. A constant along another axis ([rows, 1]), of another
// width, or a product that already has a bias is left to the ordinary sum.
std::optional<std::vector<float>> bias_for_product(const Constant& c, std::uint64_t columns, bool product_has_bias,
                                                   const Shape& result) {
  if (product_has_bias || c.integer || c.floats.empty() || result.empty() || result.back() != columns) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < c.shape.size(); ++i) {
    if (c.shape[i] != 1) return std::nullopt;
  }
  if (c.floats.size() == 1) return std::vector<float>(columns, c.floats[0]);
  if (c.shape.empty() || c.shape.back() != columns || c.floats.size() != columns) return std::nullopt;
  return c.floats;
}

}  // namespace vok_onnx::detail
