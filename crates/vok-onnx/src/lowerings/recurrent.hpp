// What LSTM and GRU share, unrolled over their static sequence length: the attributes
// and shapes read once, each direction's weights as graph matrices, the input's product
// with W for every step at once, and the outputs Y and Y_h put together from each step's
// state.
//
// Only the default activations are taken (an `activations` attribute must name them),
// and neither `clip` nor `sequence_lens`; each is refused by name, and so is a sequence
// longer than kMaxUnrolledSteps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

// The longest sequence unrolled: each step is a dozen graph operations per direction.
inline constexpr std::uint64_t kMaxUnrolledSteps = std::uint64_t{1} << 16;

struct Recurrence {
  std::uint64_t steps = 0;
  std::uint64_t batch = 0;
  std::uint64_t inputs = 0;
  std::uint64_t hidden = 0;
  std::uint64_t gates = 0;  // gate blocks in W and R (4 for LSTM, 3 for GRU)
  bool batch_first = false;
  std::vector<bool> reversed;  // one per direction: whether it runs from the last step
};

// The recurrence of `node` whose weights hold `gates` blocks, and whose activations are
// `defaults` (per direction) when given.
inline Result<Recurrence> read_recurrence(Composer& compose, const Node& node, std::uint64_t gates,
                                          const std::vector<std::string>& defaults) {
  const Attributes attributes(node);
  Recurrence r;
  r.gates = gates;
  const onnx::AttributeProto* direction = attributes.find("direction");
  const std::string way = direction == nullptr ? "forward" : direction->s();
  if (way == "forward" || way == "reverse") {
    r.reversed = {way == "reverse"};
  } else if (way == "bidirectional") {
    r.reversed = {false, true};
  } else {
    return refuse(where(node) + "unsupported direction " + way);
  }
  if (const onnx::AttributeProto* activations = attributes.find("activations")) {
    bool defaulted = static_cast<std::size_t>(activations->strings_size()) == defaults.size() * r.reversed.size();
    for (int i = 0; defaulted && i < activations->strings_size(); ++i) {
      defaulted = activations->strings(i) == defaults[static_cast<std::size_t>(i) % defaults.size()];
    }
    if (!defaulted) return refuse(where(node) + "unsupported activations other than the defaults");
  }
  if (attributes.find("clip") != nullptr) return refuse(where(node) + "unsupported clip");
  if (compose.has_input(4)) return refuse(where(node) + "unsupported sequence_lens");
  const Shape x = compose.shape_of(0);
  const Shape w = compose.shape_of(1);
  const Shape rec = compose.shape_of(2);
  if (compose.failed()) return std::unexpected(compose.done().error());
  r.batch_first = attributes.integer("layout", 0) != 0;
  const std::uint64_t directions = r.reversed.size();
  if (x.size() != 3 || w.size() != 3 || w[0] != directions || w[1] % gates != 0 || w[2] != x[2]) {
    return refuse(where(node) + "input " + shape_text(x) + " and weight " + shape_text(w) + " do not match");
  }
  r.hidden = w[1] / gates;
  r.inputs = x[2];
  if (rec != Shape{directions, gates * r.hidden, r.hidden}) {
    return refuse(where(node) + "recurrence weight " + shape_text(rec) + " does not match the hidden size " +
                  std::to_string(r.hidden));
  }
  if (attributes.integer("hidden_size", static_cast<std::int64_t>(r.hidden)) != static_cast<std::int64_t>(r.hidden)) {
    return refuse(where(node) + "hidden_size disagrees with the weight");
  }
  r.steps = r.batch_first ? x[1] : x[0];
  r.batch = r.batch_first ? x[0] : x[1];
  if (r.steps > kMaxUnrolledSteps) {
    return refuse(where(node) + "unsupported sequence of " + std::to_string(r.steps) + " steps (at most " +
                  std::to_string(kMaxUnrolledSteps) + " are unrolled)");
  }
  return r;
}

// One direction's operands as graph tensors.
struct DirectionWeights {
  TensorId w;                     // [inputs, gates x hidden]: W transposed
  TensorId r;                     // [hidden, gates x hidden]: R transposed
  std::optional<TensorId> w_bias; // [gates x hidden]
  std::optional<TensorId> r_bias; // [gates x hidden]
  TensorId projected;             // [steps x batch, gates x hidden]: x W' (+ Wb), steps in order
};

// Direction `d`'s weights, and the input's product with its W for every step.
inline DirectionWeights direction_weights(Composer& compose, const Recurrence& r, std::uint64_t d) {
  using vok_compiler::BinaryFunction;
  const std::uint64_t width = r.gates * r.hidden;
  const auto part = [&](int index, std::uint64_t columns) {
    const TensorId all = compose.input(index);
    return compose.transpose(compose.reshape(compose.slice(all, 0, d, d + 1), {width, columns}), {1, 0});
  };
  DirectionWeights weights;
  weights.w = part(1, r.inputs);
  weights.r = part(2, r.hidden);
  if (compose.has_input(3)) {
    const TensorId b = compose.reshape(compose.slice(compose.input(3), 0, d, d + 1), {2 * width});
    weights.w_bias = compose.slice(b, 0, 0, width);
    weights.r_bias = compose.slice(b, 0, width, 2 * width);
  }
  TensorId x = compose.input(0);
  if (r.batch_first) x = compose.transpose(x, {1, 0, 2});
  weights.projected = compose.matmul(compose.reshape(x, {r.steps * r.batch, r.inputs}), weights.w);
  if (weights.w_bias) weights.projected = compose.binary(BinaryFunction::Add, weights.projected, *weights.w_bias);
  return weights;
}

// The initial state of direction `d` from the input `index` [directions, batch, hidden]
// ([batch, directions, hidden] batch first), or zeros.
inline TensorId initial_state(Composer& compose, const Recurrence& r, int index, std::uint64_t d) {
  if (!compose.has_input(index)) return compose.weight({r.batch, r.hidden}, std::vector<float>(r.batch * r.hidden, 0.0F));
  return compose.reshape(compose.slice(compose.input(index), r.batch_first ? 1 : 0, d, d + 1), {r.batch, r.hidden});
}

// Columns [gate x hidden, (gate + 1) x hidden) of a [batch, gates x hidden] tensor.
inline TensorId gate(Composer& compose, const Recurrence& r, TensorId all, std::uint64_t index) {
  return compose.slice(all, 1, index * r.hidden, (index + 1) * r.hidden);
}

// Records the output `index` from each direction's states: `per_step[d][t]` is the state
// [batch, hidden] at step t (Y, of all steps), or one state per direction (Y_h, Y_c).
inline Result<void> set_states(Composer& compose, const Node& node, const Recurrence& r, int index,
                               const std::vector<std::vector<TensorId>>& per_step) {
  if (index >= node.output_size() || node.output(index).empty()) return compose.done();
  const std::uint64_t directions = r.reversed.size();
  const bool sequence = index == 0;
  std::vector<TensorId> ways;
  for (const std::vector<TensorId>& states : per_step) {
    std::vector<TensorId> steps;
    for (const TensorId state : states) steps.push_back(compose.reshape(state, {1, 1, r.batch, r.hidden}));
    ways.push_back(steps.size() == 1 ? steps[0] : compose.concat(steps, 0));
  }
  // [steps, directions, batch, hidden], or [directions, batch, hidden] for a final state.
  TensorId all = ways.size() == 1 ? ways[0] : compose.concat(ways, 1);
  const std::uint64_t steps = sequence ? r.steps : 1;
  if (!sequence) all = compose.reshape(all, {directions, r.batch, r.hidden});
  Shape shape = sequence ? Shape{steps, directions, r.batch, r.hidden} : Shape{directions, r.batch, r.hidden};
  if (r.batch_first) {
    all = sequence ? compose.transpose(all, {2, 0, 1, 3}) : compose.transpose(all, {1, 0, 2});
    shape = sequence ? Shape{r.batch, steps, directions, r.hidden} : Shape{r.batch, directions, r.hidden};
  }
  return compose.set(index, all, shape);
}

}  // namespace vok_onnx::detail
