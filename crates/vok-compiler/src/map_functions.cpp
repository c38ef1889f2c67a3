// The map family: each function's name and its arithmetic on one value.
#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "vok_compiler/graph.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler {
namespace {

// Both lookups and the function list read this one table, so a new function needs a row here as
// well as a case in map_value. The size is written out: too many rows fail to compile, but a
// missing row would leave a value-initialised entry with an empty name.
constexpr std::array<std::pair<MapFunction, std::string_view>, 33> kNames = {{
    {MapFunction::Abs, "abs"},
    {MapFunction::Neg, "neg"},
    {MapFunction::Exp, "exp"},
    {MapFunction::Log, "log"},
    {MapFunction::Sqrt, "sqrt"},
    {MapFunction::Reciprocal, "reciprocal"},
    {MapFunction::Erf, "erf"},
    {MapFunction::Floor, "floor"},
    {MapFunction::Ceil, "ceil"},
    {MapFunction::Round, "round"},
    {MapFunction::Sign, "sign"},
    {MapFunction::Sin, "sin"},
    {MapFunction::Cos, "cos"},
    {MapFunction::Tan, "tan"},
    {MapFunction::Asin, "asin"},
    {MapFunction::Acos, "acos"},
    {MapFunction::Atan, "atan"},
    {MapFunction::Sinh, "sinh"},
    {MapFunction::Cosh, "cosh"},
    {MapFunction::Asinh, "asinh"},
    {MapFunction::Acosh, "acosh"},
    {MapFunction::Atanh, "atanh"},
    {MapFunction::Softplus, "softplus"},
    {MapFunction::Softsign, "softsign"},
    {MapFunction::Elu, "elu"},
    {MapFunction::Selu, "selu"},
    {MapFunction::Celu, "celu"},
    {MapFunction::HardSigmoid, "hard_sigmoid"},
    {MapFunction::HardSwish, "hard_swish"},
    {MapFunction::Mish, "mish"},
    {MapFunction::Clip, "clip"},
    {MapFunction::ThresholdedRelu, "thresholded_relu"},
    {MapFunction::Shrink, "shrink"},
}};

// Built from kNames at compile time, so the list and the names cannot drift apart and keep the
// same order.
constexpr std::array<MapFunction, kNames.size()> kFunctions = [] {
  std::array<MapFunction, kNames.size()> functions{};
  for (std::size_t i = 0; i < kNames.size(); ++i) functions[i] = kNames[i].first;
  return functions;
}();

}  // namespace

// Scans the table; a value without a row gives an empty view, not an error. The views point at
// string literals and stay valid for the whole program.
std::string_view map_function_name(MapFunction function) {
  for (const auto& [known, name] : kNames) {
    if (known == function) return name;
  }
  return {};
}

// The match is exact and case-sensitive, and an unlisted name gives nullopt.
std::optional<MapFunction> map_function_named(std::string_view name) {
  for (const auto& [function, known] : kNames) {
    if (known == name) return function;
  }
  return std::nullopt;
}

std::span<const MapFunction> map_functions() { return kFunctions; }

// The roles of alpha and beta change with the function, and many cases ignore both.
float map_value(MapFunction function, float x, float alpha, float beta) {
  switch (function) {
    case MapFunction::Abs: return std::fabs(x);
    case MapFunction::Neg: return -x;
    case MapFunction::Exp: return ::expf(x);
    case MapFunction::Log: return ::logf(x);
    case MapFunction::Sqrt: return ::sqrtf(x);
    case MapFunction::Reciprocal: return 1.0f / x;
    case MapFunction::Erf: return ::erff(x);
    case MapFunction::Floor: return ::floorf(x);
    case MapFunction::Ceil: return ::ceilf(x);
    // nearbyintf follows the current rounding mode; under the default one halves go to even, so
    // 2.5 gives 2 and -0.5 gives -0.0.
    case MapFunction::Round: return ::nearbyintf(x);
    // NaN fails both comparisons and would come out as 0 without the first check. Either zero
    // gives +0.0.
    case MapFunction::Sign: return std::isnan(x) ? x : x > 0.0f ? 1.0f : x < 0.0f ? -1.0f : 0.0f;
    case MapFunction::Sin: return ::sinf(x);
    case MapFunction::Cos: return ::cosf(x);
    case MapFunction::Tan: return ::tanf(x);
    case MapFunction::Asin: return ::asinf(x);
    case MapFunction::Acos: return ::acosf(x);
    case MapFunction::Atan: return ::atanf(x);
    case MapFunction::Sinh: return ::sinhf(x);
    case MapFunction::Cosh: return ::coshf(x);
    case MapFunction::Asinh: return ::asinhf(x);
    case MapFunction::Acosh: return ::acoshf(x);
    case MapFunction::Atanh: return ::atanhf(x);
    case MapFunction::Softplus: return ::logf(::expf(x) + 1.0f);
    case MapFunction::Softsign: return x / (1.0f + std::fabs(x));
    case MapFunction::Elu: return x < 0.0f ? alpha * (::expf(x) - 1.0f) : x;
    // Beta scales both branches: with alpha 1.5 and beta 3, x = 2 gives 6 and minus infinity gives
    // 3 * (0 - 1.5) = -4.5.
    case MapFunction::Selu: return x <= 0.0f ? beta * (alpha * ::expf(x) - alpha) : beta * x;
    case MapFunction::Celu: {
      const float positive = std::max(0.0f, x);
      // For positive alpha at most one of the two terms is non-zero, so the sum picks the branch.
      const float negative = std::min(0.0f, alpha * (::expf(x / alpha) - 1.0f));
      return positive + negative;
    }
    case MapFunction::HardSigmoid: return std::max(0.0f, std::min(1.0f, alpha * x + beta));
    case MapFunction::HardSwish: return x * std::max(0.0f, std::min(1.0f, x * (1.0f / 6.0f) + 0.5f));
    case MapFunction::Mish: return x * ::tanhf(::log1pf(::expf(x)));
    // The upper bound is applied last, so beta wins if alpha exceeds it.
    case MapFunction::Clip: return std::isnan(x) ? x : std::min(std::max(x, alpha), beta);
    case MapFunction::ThresholdedRelu: return x > alpha ? x : 0.0f;
    // Both comparisons are strict, so x equal to beta or -beta gives 0. With alpha 0.25 and beta
    // 0.5, 2 becomes 1.75.
    case MapFunction::Shrink: return x < -beta ? x + alpha : x > beta ? x - alpha : 0.0f;
  }
  // Reached only by a value outside the cases above, which passes x through unchanged.
  return x;
}

}  // namespace vok_compiler
