// The check of every numeric option: an unsigned integer, decimal or hexadecimal after
// 0x, within a range; a bad number is a usage error found while parsing.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include <vok_formats/numbers.hpp>

namespace vokc {

// How --help shows the range of a number option.
inline std::string range_text(std::uint64_t min, std::uint64_t max) {
  return max == UINT64_MAX ? std::to_string(min) + " or more"
                           : std::to_string(min) + " to " + std::to_string(max);
}

// An option's text is checked here, during parsing, so that a bad number is a usage error.
inline CLI::Validator unsigned_number(std::uint64_t min, std::uint64_t max) {
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        if (const auto value = vok_formats::parse_unsigned(text, max); value && *value >= min) return {};
        return "expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
               " (decimal, or hexadecimal after 0x), got " + text;
      },
      range_text(min, max), "UNSIGNED");
}

}  // namespace vokc
