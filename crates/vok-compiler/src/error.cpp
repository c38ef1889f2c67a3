#include "error.hpp"

#include <array>
#include <utility>

namespace vok_compiler {

CompileError CompileError::graph(std::string message) {
  return CompileError{Kind::Graph, std::move(message)};
}

CompileError CompileError::memory(std::string message) {
  return CompileError{Kind::Memory, std::move(message)};
}

void write_quoted(std::ostream& out, std::string_view text) {
  constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out << '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\r': out << "\\r"; break;
      case '\t': out << "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out << "\\x" << hex[byte >> 4] << hex[byte & 0xf];
        } else {
          out << c;
        }
    }
  }
  out << '"';
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  out << (error.kind == CompileError::Kind::Graph ? "Graph(" : "Memory(");
  write_quoted(out, error.message);
  return out << ')';
}

}  // namespace vok_compiler
