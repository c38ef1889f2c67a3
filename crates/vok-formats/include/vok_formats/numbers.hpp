// Number parsing and formatting shared by the command line and the writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vok_formats {

// Parses a whole string as an unsigned integer in decimal or, after "0x" or "0X", in
// hexadecimal. Nothing for a sign, other characters, an empty number or a value above
// `max`.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                                          std::uint64_t max = UINT64_MAX);

// The shortest decimal text that reads back as exactly `value`.
[[nodiscard]] std::string shortest(float value);

// "NaN", "-NaN" (sign bit set), "Infinity" or "-Infinity" for a value that is not
// finite; the shortest decimal for one that is.
[[nodiscard]] std::string non_finite_text(float value);

// The value that non_finite_text spells `text`, or nothing for any other text.
[[nodiscard]] std::optional<float> non_finite_value(std::string_view text);

// `value` with `digits` digits after the decimal point.
[[nodiscard]] std::string fixed(double value, int digits);

// "0x52000": lower-case hexadecimal with the prefix.
[[nodiscard]] std::string hex(std::uint64_t value);

}  // namespace vok_formats
