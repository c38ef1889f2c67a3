// The library's one error type and the result type of every fallible operation.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace vok_compiler {

// What went wrong in a library call. `Graph` covers everything about a graph or about
// what is asked of the compiler; `Memory` covers tile memory that cannot be planned.
// Messages are lower-case English without a final period.
struct CompileError {
  enum class Kind : std::uint8_t { Graph, Memory };

  Kind kind = Kind::Graph;
  std::string message;

  [[nodiscard]] static CompileError graph(std::string message);
  [[nodiscard]] static CompileError memory(std::string message);

  friend bool operator==(const CompileError&, const CompileError&) = default;
};

// Writes `Graph("...")` or `Memory("...")`, the message quoted with escapes.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

// Writes `text` as a double-quoted literal: a backslash before `"` and `\`, and the
// escapes of write_escaped for everything a terminal could take for a command.
void write_quoted(std::ostream& out, std::string_view text);

// Writes `text` so that it is safe on a terminal and in a one-line log: \n, \r and \t
// for those control bytes; \xHH for every other control byte (below 0x20, and 0x7f), for
// each byte of a C1 control character (U+0080 to U+009F) and for each byte that is not
// part of a well-formed UTF-8 sequence. Everything else, valid UTF-8 included, passes.
void write_escaped(std::ostream& out, std::string_view text);

// `text` as write_escaped writes it.
[[nodiscard]] std::string escaped(std::string_view text);

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`, or 0
// when the text is empty or its first bytes start none: a stray continuation byte, a
// truncated sequence, an overlong form, an encoded surrogate (U+D800 to U+DFFF) or a
// value past U+10FFFF.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

template <class T>
using Result = std::expected<T, CompileError>;

// Lets test failure messages show a result's error rendering instead of raw bytes.
template <class T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  if (!result) {
    *out << "error " << result.error();
    return;
  }
  if constexpr (std::same_as<T, void>) {
    *out << "ok";
  } else if constexpr (requires(std::ostream& o, const T& v) { o << v; }) {
    *out << "ok " << *result;
  } else {
    *out << "ok (value)";
  }
}

}  // namespace vok_compiler
