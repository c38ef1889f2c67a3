// The library's one error type and the result type of every fallible operation.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "vok_compiler/text.hpp"  // write_quoted, write_escaped and the other escapers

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

// Writes `Graph("...")` or `Memory("...")`, the message quoted by write_quoted.
std::ostream& operator<<(std::ostream& out, const CompileError& error);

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
