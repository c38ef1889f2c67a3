// The two 16-bit float formats tensors may be stored in, and the exact conversions
// between them and 32-bit floats. float -> 16 bits rounds to nearest, ties to even; a
// NaN stays a NaN (quiet, its sign and upper payload bits kept); F16 overflows to an
// infinity from 65520 up (the half-way point above the largest finite half, 65504).
// 16 bits -> float is exact.
#pragma once

#include <bit>
#include <cstdint>

#include "graph.hpp"

namespace vok_compiler {

// The F16 bits nearest `value`.
[[nodiscard]] constexpr std::uint16_t f16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000U);
  std::uint32_t magnitude = bits & 0x7FFFFFFFU;
  if (magnitude > 0x7F800000U) {  // NaN: quiet, upper payload bits kept
    return static_cast<std::uint16_t>(sign | 0x7E00U | ((magnitude >> 13) & 0x3FFU));
  }
  if (magnitude >= 0x477FF000U) return static_cast<std::uint16_t>(sign | 0x7C00U);  // 65520 and up, infinity
  if (magnitude < 0x38800000U) {
    // Below the smallest normal half (2^-14) the result is a multiple of 2^-24. Adding
    // 0.5, whose float neighbours are 2^-24 apart, rounds the magnitude to that grid to
    // nearest even in one float addition; the grid count is what the sum's bits gain.
    const float grid = std::bit_cast<float>(magnitude) + 0.5F;
    return static_cast<std::uint16_t>(sign | (std::bit_cast<std::uint32_t>(grid) - 0x3F000000U));
  }
  // Normal: rebias the exponent by 15 - 127 and drop 13 fraction bits, adding just under
  // a half unit, plus one when the kept part is odd, so that a tie goes to the even side
  // (a carry into the exponent is the right result, up to the largest finite half).
  const std::uint32_t odd = (magnitude >> 13) & 1U;
  magnitude += 0xC8000FFFU + odd;
  return static_cast<std::uint16_t>(sign | (magnitude >> 13));
}

// The float an F16 holds, exactly.
[[nodiscard]] constexpr float f16_value(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000U) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1FU;
  const std::uint32_t fraction = half & 0x3FFU;
  if (exponent == 0) {  // zero or subnormal: fraction times 2^-24, exact in a float
    const float magnitude = static_cast<float>(fraction) * 0x1p-24F;
    return std::bit_cast<float>(sign | std::bit_cast<std::uint32_t>(magnitude));
  }
  if (exponent == 0x1FU) return std::bit_cast<float>(sign | 0x7F800000U | (fraction << 13));
  return std::bit_cast<float>(sign | ((exponent + 112U) << 23) | (fraction << 13));
}

// The BF16 bits nearest `value`: the upper half of the float, rounded to nearest even.
[[nodiscard]] constexpr std::uint16_t bf16_bits(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if ((bits & 0x7FFFFFFFU) > 0x7F800000U) return static_cast<std::uint16_t>((bits >> 16) | 0x0040U);
  return static_cast<std::uint16_t>((bits + 0x7FFFU + ((bits >> 16) & 1U)) >> 16);
}

// The float a BF16 holds, exactly.
[[nodiscard]] constexpr float bf16_value(std::uint16_t half) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(half) << 16);
}

// `value` rounded to what a tensor stored as `dtype` holds: through F16 or BF16 bits and
// back for those two types, unchanged for every other type.
[[nodiscard]] constexpr float stored_value(DType dtype, float value) {
  if (dtype == DType::F16) return f16_value(f16_bits(value));
  if (dtype == DType::BF16) return bf16_value(bf16_bits(value));
  return value;
}

}  // namespace vok_compiler
