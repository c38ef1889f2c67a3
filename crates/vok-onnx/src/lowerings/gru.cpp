// GRU unrolled over its static sequence length, forward, reverse or both ways, with the
// default activations (gates sigmoid, candidate tanh), optional bias and initial state;
// gate blocks in the order z, r, h:
//   z = sigmoid(x W_z' + h R_z' + b_z)    r = sigmoid(x W_r' + h R_r' + b_r)
//   n = tanh(x W_h' + Wb_h + (r h) R_h' + Rb_h)       (linear_before_reset 0)
//   n = tanh(x W_h' + Wb_h + r (h R_h' + Rb_h))       (linear_before_reset 1)
//   h = (1 - z) n + z h
// (b the sum of the W and R biases).
#include <string>
#include <vector>

#include "lowerings/recurrent.hpp"

namespace vok_onnx::detail {

Result<void> lower_gru(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  Composer compose(context, node);
  Result<Recurrence> read = read_recurrence(compose, node, 3, {"Sigmoid", "Tanh"});
  if (!read) return std::unexpected(read.error());
  const Recurrence& r = *read;
  const bool linear_before_reset = Attributes(node).integer("linear_before_reset", 0) != 0;
  const auto add = [&](TensorId a, TensorId b) { return compose.binary(BinaryFunction::Add, a, b); };
  const auto mul = [&](TensorId a, TensorId b) { return compose.binary(BinaryFunction::Mul, a, b); };
  const TensorId one = compose.scalar(1.0F);
  std::vector<std::vector<TensorId>> ys, finals;
  for (std::uint64_t d = 0; d < r.reversed.size(); ++d) {
    const DirectionWeights weights = direction_weights(compose, r, d);
    // R' split into the z and r columns and the candidate's.
    const TensorId r_gates = compose.slice(weights.r, 1, 0, 2 * r.hidden);
    const TensorId r_candidate = compose.slice(weights.r, 1, 2 * r.hidden, 3 * r.hidden);
    std::optional<TensorId> rb_gates, rb_candidate;
    if (weights.r_bias) {
      rb_gates = compose.slice(*weights.r_bias, 0, 0, 2 * r.hidden);
      rb_candidate = compose.slice(*weights.r_bias, 0, 2 * r.hidden, 3 * r.hidden);
    }
    TensorId h = initial_state(compose, r, 5, d);
    std::vector<TensorId> states(r.steps);
    for (std::uint64_t k = 0; k < r.steps; ++k) {
      const std::uint64_t t = r.reversed[d] ? r.steps - 1 - k : k;
      const TensorId x_t = compose.slice(weights.projected, 0, t * r.batch, (t + 1) * r.batch);
      TensorId recurrent = compose.matmul(h, r_gates);
      if (rb_gates) recurrent = add(recurrent, *rb_gates);
      const TensorId gates = add(compose.slice(x_t, 1, 0, 2 * r.hidden), recurrent);
      const TensorId z = compose.sigmoid(gate(compose, r, gates, 0));
      const TensorId reset = compose.sigmoid(gate(compose, r, gates, 1));
      TensorId from_h;
      if (linear_before_reset) {
        TensorId linear = compose.matmul(h, r_candidate);
        if (rb_candidate) linear = add(linear, *rb_candidate);
        from_h = mul(reset, linear);
      } else {
        from_h = compose.matmul(mul(reset, h), r_candidate);
        if (rb_candidate) from_h = add(from_h, *rb_candidate);
      }
      const TensorId candidate = compose.tanh(add(gate(compose, r, x_t, 2), from_h));
      h = add(mul(compose.binary(BinaryFunction::Sub, one, z), candidate), mul(z, h));
      states[t] = h;
    }
    ys.push_back(states);
    finals.push_back({h});
  }
  if (Result<void> done = set_states(compose, node, r, 0, ys); !done) return done;
  return set_states(compose, node, r, 1, finals);
}

}  // namespace vok_onnx::detail
