// Small helpers shared by the unit tests.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace vok_compiler::tests {

// What streaming `value` writes: its debug rendering.
template <class T>
std::string rendered(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Bit patterns of floats, so that comparisons tell +0.0 from -0.0 and show exact
// differences; one float or a whole array.
inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

inline std::vector<std::uint32_t> bits(std::span<const float> values) {
  std::vector<std::uint32_t> result;
  result.reserve(values.size());
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

}  // namespace vok_compiler::tests
