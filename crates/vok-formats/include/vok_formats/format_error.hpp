// The error every reader and writer of the formats library returns: one line of text
// that names the file (or the graph element) and what went wrong.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vok_formats {

struct FormatError {
  std::string message;  // one line, e.g. "model.json: /ops/2 (op \"q\"): unknown kind"
  friend bool operator==(const FormatError&, const FormatError&) = default;
};

template <class T>
using FormatResult = std::expected<T, FormatError>;

[[nodiscard]] inline std::unexpected<FormatError> failure(std::string message) {
  return std::unexpected(FormatError{std::move(message)});
}

}  // namespace vok_formats
