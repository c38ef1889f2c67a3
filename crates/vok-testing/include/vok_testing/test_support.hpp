// Small helpers shared by the unit tests.
#pragma once

#include <bit>
#include <cstdint>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "vok_compiler/graph.hpp"
#include "vok_compiler/schedule.hpp"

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

// A shape as messages write it: "[2, 3]".
inline std::string shape_text(const Shape& shape) {
  std::ostringstream text;
  write_shape(text, shape);
  return text.str();
}

// The tiles 0, 1, ..., count - 1: the tile list of every layout the policy chooses.
inline std::vector<std::uint16_t> first_tiles(std::uint16_t count) {
  std::vector<std::uint16_t> tiles(count);
  for (std::uint16_t i = 0; i < count; ++i) tiles[i] = i;
  return tiles;
}

// A graph of one input `x` of `shape`, optionally followed by `y` = gelu(x); the last
// tensor is the output.
inline Graph one_tensor_graph(const Shape& shape, bool with_gelu) {
  Graph graph;
  const TensorId x = graph.input("x", shape);
  TensorId output = x;
  if (with_gelu) output = *graph.gelu("y", x);
  graph.mark_output(output);
  return graph;
}

// The kernel names (`specialization.operation`) of every command of `schedule`.
inline std::set<std::string> kernel_names(const Schedule& schedule) {
  std::set<std::string> names;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = std::get_if<Compute>(&phase)) {
      for (const KernelCommand& command : compute->commands) names.insert(command.specialization.operation);
    }
  }
  return names;
}

}  // namespace vok_compiler::tests
