/*
 * Turns numbers into text and text into numbers without throwing: parsers answer bad input with an
 * empty optional. Finite floats pass through non_finite_text to shortest, while non_finite_value
 * reads back just the four special spellings.
 */
#include "vok_formats/numbers.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>

namespace vok_formats {

// The limit max is inclusive and the whole text must be consumed, so "0x1F" gives 31 and "12 "
// fails. A bare "0x" is too short to count as a prefix; it is read as decimal, stops at the x and
// is rejected.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign and no prefix, so "+1", "-1" and "0x-1" fail here.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

std::string shortest(float value) {
  std::array<char, 32> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc{} ? std::string(buffer.data(), end) : std::string("nan");
}

std::string non_finite_text(float value) {
  // NaN compares false with everything, so its sign has to come from signbit.
  if (std::isnan(value)) return std::signbit(value) ? "-NaN" : "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  return shortest(value);
}

std::optional<float> non_finite_value(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<float>::quiet_NaN();
  if (text == "-NaN") return std::copysign(std::numeric_limits<float>::quiet_NaN(), -1.0F);
  if (text == "Infinity") return std::numeric_limits<float>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<float>::infinity();
  return std::nullopt;
}

std::string fixed(double value, int digits) {
  std::array<char, 64> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.*f", digits, value);
  return length < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string hex(std::uint64_t value) {
  std::array<char, 24> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, 16);
  return "0x" + std::string(buffer.data(), end);
}

}  // namespace vok_formats
