// RNN (forward, tanh, one layer) unrolled over its static sequence length:
// h_t = tanh(x_t W' + h_{t-1} R' + Wb + Rb) as matrix products, with W, R and B constant
// or computed; the initial state given or zeros. Reverse and bidirectional directions,
// other activations, clip and sequence_lens are refused by name.
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_rnn(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  const Attributes attributes(node);
  const onnx::AttributeProto* direction = attributes.find("direction");
  if (direction != nullptr && direction->s() != "forward") return refuse(where(node) + "unsupported direction " + direction->s());
  // A missing attribute passes, since ONNX defaults to Tanh; one that is present must hold exactly
  // one entry spelled "Tanh".
  if (const onnx::AttributeProto* activations = attributes.find("activations");
      activations != nullptr && (activations->strings_size() != 1 || activations->strings(0) != "Tanh")) {
    return refuse(where(node) + "unsupported activations other than Tanh");
  }
  if (attributes.find("clip") != nullptr) return refuse(where(node) + "unsupported clip");
  Composer compose(context, node);
  if (compose.has_input(4)) return refuse(where(node) + "unsupported sequence_lens");
  const Shape x_shape = compose.shape_of(0);
  const Shape w_shape = compose.shape_of(1);
  // The shapes are indexed below, so a failure to read either one has to return first.
  if (compose.failed()) return compose.done();
  const bool batch_first = attributes.integer("layout", 0) != 0;
  // The rank tests come first so that the indexing after them stays in bounds; the leading 1 of W
  // is its number of directions.
  if (x_shape.size() != 3 || w_shape.size() != 3 || w_shape[0] != 1 || w_shape[2] != x_shape[2]) {
    return refuse(where(node) + "input " + shape_text(x_shape) + " and weight " + shape_text(w_shape) + " do not match");
  }
  const std::uint64_t hidden = w_shape[1], inputs = x_shape[2];
  if (attributes.integer("hidden_size", static_cast<std::int64_t>(hidden)) != static_cast<std::int64_t>(hidden)) {
    return refuse(where(node) + "hidden_size disagrees with the weight");
  }
  // Layout 0 holds X as [steps, batch, inputs], any other value as [batch, steps, inputs].
  const std::uint64_t steps = batch_first ? x_shape[1] : x_shape[0];
  const std::uint64_t batch = batch_first ? x_shape[0] : x_shape[1];
  // Without the direction axis and transposed, W is [inputs, hidden], so a [batch, inputs] step
  // times it gives [batch, hidden].
  const TensorId w = compose.transpose(compose.reshape(compose.input(1), {hidden, inputs}), {1, 0});
  const TensorId r = compose.transpose(compose.reshape(compose.input(2), {hidden, hidden}), {1, 0});
  std::optional<TensorId> bias;
  if (compose.has_input(3)) {
    // B holds Wb and then Rb: with hidden 4, elements 0 to 3 and 4 to 7. Neither depends on the
    // step, so their sum is made once, before the loop.
    const TensorId b = compose.reshape(compose.input(3), {2 * hidden});
    bias = compose.binary(BinaryFunction::Add, compose.slice(b, 0, 0, hidden), compose.slice(b, 0, hidden, 2 * hidden));
  }
  // Dropping the length-1 direction axis gives the same rows from either layout, so no transpose
  // is needed.
  TensorId h = compose.has_input(5) ? compose.reshape(compose.input(5), {batch, hidden})
                                    : compose.weight({batch, hidden}, std::vector<float>(batch * hidden, 0.0F));
  const TensorId x = compose.input(0);
  std::vector<TensorId> states;
  for (std::uint64_t t = 0; t < steps; ++t) {
    // The slice keeps a time axis of length 1, which the reshape removes.
    const TensorId x_t = compose.reshape(compose.slice(x, batch_first ? 1 : 0, t, t + 1), {batch, inputs});
    TensorId sum = compose.binary(BinaryFunction::Add, compose.matmul(x_t, w), compose.matmul(h, r));
    if (bias) sum = compose.binary(BinaryFunction::Add, sum, *bias);
    h = compose.tanh(sum);
    // Only the stored copy gains the time and direction axes; h stays [batch, hidden] for the next
    // step's product.
    states.push_back(compose.reshape(h, batch_first ? Shape{batch, 1, 1, hidden} : Shape{1, 1, batch, hidden}));
  }
  if (node.output_size() > 0 && !node.output(0).empty()) {
    const Shape y_shape = batch_first ? Shape{batch, steps, 1, hidden} : Shape{steps, 1, batch, hidden};
    // The states join along the time axis: 3 steps, batch 2 and hidden 4 give [3, 1, 2, 4], or [2,
    // 3, 1, 4] batch first.
    const TensorId y = states.size() == 1 ? states[0] : compose.concat(states, batch_first ? 1 : 0);
    if (Result<void> done = compose.set(0, y, y_shape); !done) return done;
  }
  // After the loop h is the last step's state, which is this output once the direction axis is put
  // back.
  if (node.output_size() > 1 && !node.output(1).empty()) {
    const Shape h_shape = batch_first ? Shape{batch, 1, hidden} : Shape{1, batch, hidden};
    if (Result<void> done = compose.set(1, h, h_shape); !done) return done;
  }
  return compose.done();
}

}  // namespace vok_onnx::detail
