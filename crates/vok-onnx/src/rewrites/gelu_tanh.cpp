/*
 * Recognises the tanh form of GELU and records it as one fused operation. The search walks back
 * from the tanh node through producers to find x, then hands x to match_gelu_tail to check the
 * nodes after it. Indices stay in local lists until both directions match, so a failed attempt
 * leaves `found` untouched.
 */
#include <cmath>
#include <vector>

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))), as PyTorch exports
// nn.GELU(approximate="tanh"): the cube as Mul(x, Mul(x, x)) or Pow(x, 3).
void match_gelu_tanh(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar,
                     int tanh_index, Patterns& found) {
  const Node& tanh = graph.node(tanh_index);
  if (tanh.input_size() != 1 || tanh.output_size() != 1) return;
  std::vector<int> inner = {tanh_index};
  // An inner value with a second reader, graph outputs included, is still needed by itself, which
  // rules the match out. x is not tested this way, as the pattern itself reads it several times.
  const auto single = [&](const std::string& value) { return uses.readers(value) == 1; };

  // Backwards from tanh: the scale by sqrt(2 / pi), the sum, the scaled cube.
  int index = -1;
  const Node* scale = uses.made_by(input_of(tanh, 0), "Mul", &index);
  if (scale == nullptr || scale->input_size() != 2 || !single(output_of(*scale, 0))) return;
  inner.push_back(index);
  std::string sum_value;
  if (exactly(scalar(input_of(*scale, 0)), 0.7978845608)) sum_value = input_of(*scale, 1);
  else if (exactly(scalar(input_of(*scale, 1)), 0.7978845608)) sum_value = input_of(*scale, 0);
  else return;
  const Node* sum = uses.made_by(sum_value, "Add", &index);
  if (sum == nullptr || sum->input_size() != 2 || !single(sum_value)) return;
  inner.push_back(index);
  // One operand of the sum is x, the other 0.044715 times the cube of x.
  for (int side = 0; side < 2; ++side) {
    // Add may hold its operands in either order, so each side is tried as x; a mismatch in the
    // cube moves on to the other side.
    const std::string x = input_of(*sum, side);
    const std::string scaled_cube = input_of(*sum, 1 - side);
    int scaled_index = -1;
    const Node* scaled = uses.made_by(scaled_cube, "Mul", &scaled_index);
    if (scaled == nullptr || scaled->input_size() != 2 || !single(scaled_cube)) continue;
    std::string cube_value;
    if (exactly(scalar(input_of(*scaled, 0)), 0.044715)) cube_value = input_of(*scaled, 1);
    else if (exactly(scalar(input_of(*scaled, 1)), 0.044715)) cube_value = input_of(*scaled, 0);
    else continue;
    std::vector<int> cube_nodes;
    int cube_index = -1;
    if (const Node* power = uses.made_by(cube_value, "Pow", &cube_index)) {
      if (power->input_size() != 2 || input_of(*power, 0) != x || !exactly(scalar(input_of(*power, 1)), 3.0)) continue;
      cube_nodes = {cube_index};
    } else if (const Node* cube = uses.made_by(cube_value, "Mul", &cube_index)) {
      // The cube may be Mul(x, square) or Mul(square, x); the operand that is not x must then be
      // Mul(x, x), read only here.
      const std::optional<std::string> square_value = other_operand(*cube, x);
      int square_index = -1;
      const Node* square =
          square_value ? uses.made_by(*square_value, "Mul", &square_index) : nullptr;
      if (square == nullptr || square->input_size() != 2 || input_of(*square, 0) != x ||
          input_of(*square, 1) != x || !single(*square_value)) {
        continue;
      }
      cube_nodes = {cube_index, square_index};
    } else {
      continue;
    }
    if (!single(cube_value)) continue;

    // Forwards from tanh: Add 1, Mul by x, Mul by 0.5.
    const std::optional<GeluTail> tail = match_gelu_tail(uses, scalar, output_of(tanh, 0), x);
    // The other side cannot match once this one has: x would have to be computed from its own
    // cube, a cycle.
    if (!tail) return;
    found.inner.insert(inner.begin(), inner.end());
    found.inner.insert(cube_nodes.begin(), cube_nodes.end());
    found.inner.insert({scaled_index, tail->add_index, tail->mul_index});
    // The entry is keyed by the final Mul by 0.5, whose output is the value of the whole
    // expression.
    found.ends[tail->half_index] = Fused{Fused::Kind::Gelu, x, scoped(tanh, "gelu")};
    return;
  }
}

}  // namespace vok_onnx::detail
