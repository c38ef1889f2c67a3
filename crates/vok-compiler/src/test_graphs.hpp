// Small graphs that several test files build.
#pragma once

#include "vok_compiler/graph.hpp"

namespace vok_compiler::tests {

// x [4, 64], w [64, 128], y = x w, z = gelu(y), z the output: 1,024, 32,768, 2,048 and
// 2,048 bytes in f32.
inline Graph matmul_gelu_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {4, 64});
  const TensorId w = graph.weight("w", {64, 128});
  const TensorId y = graph.matmul("y", x, w).value();
  graph.mark_output(graph.gelu("z", y).value());
  return graph;
}

}  // namespace vok_compiler::tests
