/*
 * Builds graph and memory errors, moving the message into each, and prints one as its kind around
 * the message, which write_quoted writes; a non-Graph kind prints as Memory.
 */
#include "vok_compiler/error.hpp"

#include <utility>

namespace vok_compiler {

CompileError CompileError::graph(std::string message) {
  return CompileError{Kind::Graph, std::move(message)};
}

CompileError CompileError::memory(std::string message) {
  return CompileError{Kind::Memory, std::move(message)};
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  out << (error.kind == CompileError::Kind::Graph ? "Graph(" : "Memory(");
  write_quoted(out, error.message);
  return out << ')';
}

}  // namespace vok_compiler
