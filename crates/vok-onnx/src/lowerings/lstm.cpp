// LSTM unrolled over its static sequence length, forward, reverse or both ways, with the
// default activations (gates sigmoid, cell and output tanh), optional bias, initial
// states and peepholes; gate blocks in the order i, o, f, c:
//   i = sigmoid(x W_i' + h R_i' + p_i c + b_i)    f = sigmoid(x W_f' + h R_f' + p_f c + b_f)
//   g = tanh(x W_c' + h R_c' + b_c)              c = f c + i g
//   o = sigmoid(x W_o' + h R_o' + p_o c_new + b_o)    h = o tanh(c)
// (b the sum of the W and R biases). input_forget is refused.
#include <string>
#include <vector>

#include "lowerings/recurrent.hpp"

namespace vok_onnx::detail {

Result<void> lower_lstm(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  Composer compose(context, node);
  if (Attributes(node).integer("input_forget", 0) != 0) return refuse(where(node) + "unsupported input_forget");
  Result<Recurrence> read = read_recurrence(compose, node, 4, {"Sigmoid", "Tanh", "Tanh"});
  if (!read) return std::unexpected(read.error());
  const Recurrence& r = *read;
  const auto add = [&](TensorId a, TensorId b) { return compose.binary(BinaryFunction::Add, a, b); };
  const auto mul = [&](TensorId a, TensorId b) { return compose.binary(BinaryFunction::Mul, a, b); };
  std::vector<std::vector<TensorId>> ys, finals_h, finals_c;
  for (std::uint64_t d = 0; d < r.reversed.size(); ++d) {
    const DirectionWeights weights = direction_weights(compose, r, d);
    std::optional<TensorId> peep_i, peep_o, peep_f;
    if (compose.has_input(7)) {
      const TensorId p = compose.reshape(compose.slice(compose.input(7), 0, d, d + 1), {3 * r.hidden});
      peep_i = compose.slice(p, 0, 0, r.hidden);
      peep_o = compose.slice(p, 0, r.hidden, 2 * r.hidden);
      peep_f = compose.slice(p, 0, 2 * r.hidden, 3 * r.hidden);
    }
    TensorId h = initial_state(compose, r, 5, d);
    TensorId c = initial_state(compose, r, 6, d);
    std::vector<TensorId> states(r.steps);
    for (std::uint64_t k = 0; k < r.steps; ++k) {
      const std::uint64_t t = r.reversed[d] ? r.steps - 1 - k : k;
      TensorId sum = add(compose.slice(weights.projected, 0, t * r.batch, (t + 1) * r.batch), compose.matmul(h, weights.r));
      if (weights.r_bias) sum = add(sum, *weights.r_bias);
      TensorId i = gate(compose, r, sum, 0);
      TensorId o = gate(compose, r, sum, 1);
      TensorId f = gate(compose, r, sum, 2);
      if (peep_i) i = add(i, mul(*peep_i, c));
      if (peep_f) f = add(f, mul(*peep_f, c));
      c = add(mul(compose.sigmoid(f), c), mul(compose.sigmoid(i), compose.tanh(gate(compose, r, sum, 3))));
      if (peep_o) o = add(o, mul(*peep_o, c));
      h = mul(compose.sigmoid(o), compose.tanh(c));
      states[t] = h;
    }
    ys.push_back(states);
    finals_h.push_back({h});
    finals_c.push_back({c});
  }
  if (Result<void> done = set_states(compose, node, r, 0, ys); !done) return done;
  if (Result<void> done = set_states(compose, node, r, 1, finals_h); !done) return done;
  return set_states(compose, node, r, 2, finals_c);
}

}  // namespace vok_onnx::detail
