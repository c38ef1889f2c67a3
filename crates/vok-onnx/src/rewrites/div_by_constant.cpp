#include <cmath>

#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// x / c and x * (1 / c) are the same float for every x exactly when 1 / c is the real
// reciprocal: both are then the correctly rounded value of the same real number. For a
// finite non-zero c that holds when c is a power of two whose reciprocal does not
// overflow (checked as c * (1 / c) == 1 in double, which holds every product of two
// floats exactly). A zero, an infinite or a NaN divisor gives the same infinities, zeros
// and NaNs either way. Any other divisor (3, or 2 one ulp off) is left as a division.
std::optional<std::vector<float>> exact_reciprocals(std::span<const float> divisors) {
  std::vector<float> reciprocals;
  reciprocals.reserve(divisors.size());
  for (const float divisor : divisors) {
    const float reciprocal = 1.0F / divisor;
    const bool special = divisor == 0.0F || !std::isfinite(divisor);
    if (!special && static_cast<double>(divisor) * static_cast<double>(reciprocal) != 1.0) return std::nullopt;
    reciprocals.push_back(reciprocal);
  }
  return reciprocals;
}

}  // namespace vok_onnx::detail
