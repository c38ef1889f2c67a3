// Unsigned 64-bit arithmetic that reports overflow instead of wrapping (or saturates,
// where a caller only needs to know "too large"): the one place where the library, the
// importer, the tools, the tests and the fuzz targets multiply sizes, count a shape's
// elements, round up to an alignment or divide rounding up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vok_compiler {

// a * b, or nullopt when the product needs more than 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

// a + b, or nullopt when the sum needs more than 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

// The product of the dimensions (1 for an empty shape), or nullopt when it needs more
// than 64 bits. A zero dimension makes the count 0 however large the others are.
[[nodiscard]] constexpr std::optional<std::uint64_t> element_count(
    std::span<const std::uint64_t> dimensions) {
  for (const std::uint64_t dimension : dimensions) {
    if (dimension == 0) return 0;
  }
  std::uint64_t product = 1;
  for (const std::uint64_t dimension : dimensions) {
    if (__builtin_mul_overflow(product, dimension, &product)) return std::nullopt;
  }
  return product;
}

// The smallest multiple of `alignment` (> 0) not below `value`, or nullopt when that
// needs more than 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_align_up(std::uint64_t value,
                                                                      std::uint64_t alignment) {
  const std::uint64_t remainder = value % alignment;
  if (remainder == 0) return value;
  return checked_add(value, alignment - remainder);
}

// The smallest multiple of `alignment` (> 0) not below `value`, for the addresses and
// sizes of one tile: a value below 2^33 (the sum of two 32-bit numbers) and a 32-bit
// alignment give a result below 2^34. Use checked_align_up for any other value.
[[nodiscard]] constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
  return (value / alignment + (value % alignment != 0 ? 1 : 0)) * alignment;
}

// a * b, or the largest 64-bit number when the product needs more than 64 bits: for
// estimates that only need to know "too large".
[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return checked_mul(a, b).value_or(UINT64_MAX);
}

// a + b, or the largest 64-bit number when the sum needs more than 64 bits.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return checked_add(a, b).value_or(UINT64_MAX);
}

// ceil(a / b) for b > 0; never overflows.
[[nodiscard]] constexpr std::uint64_t divide_up(std::uint64_t a, std::uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

}  // namespace vok_compiler
