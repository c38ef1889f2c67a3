// JSON text into a document, with the limits every reader of the formats library keeps:
// a bounded nesting depth, no NUL byte, nothing after the document, no duplicate keys,
// and numbers that later become 32-bit floats kept exact enough to round once.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vok_formats/format_error.hpp"

namespace vok_formats {

// Arrays and objects nest at most this deep; a graph file needs 4 levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses `text`; `path` names it in messages. Refused, with the line and column:
// a syntax error, a NUL byte, nesting deeper than kMaxJsonDepth, any byte after the
// document but white space. Refused with its JSON pointer: a key that appears twice in
// one object. Refused with both: a number beyond the double range ("number 1e400 out of
// range", at the line and column where it begins). A number with a fraction or exponent is kept as the double nearest to it,
// moved by one unit in the last place where that double would round to another float
// than the decimal itself, so that static_cast<float> gives the correctly rounded float.
// `-0` is read as the number `-0.0`.
[[nodiscard]] FormatResult<nlohmann::json> parse_json(const std::string& path, const std::string& text);

// A short rendering of a value for a message: a string as a JSON literal of at most
// kExcerptCharacters characters (followed by "..." when cut), a number, true, false or
// null as written, an array or an object by its type name only.
[[nodiscard]] std::string excerpt(const nlohmann::json& value);

// `text` as a JSON string literal of at most kExcerptCharacters characters, cut on a
// character boundary and followed by "..." when cut.
[[nodiscard]] std::string quoted_excerpt(std::string_view text);

inline constexpr std::size_t kExcerptCharacters = 40;

// One JSON pointer component for an object key: "~" and "/" escaped, a key longer than
// kExcerptCharacters characters cut to that many and followed by "...".
[[nodiscard]] std::string pointer_component(std::string_view key);

}  // namespace vok_formats
