// Lowering by composition: an operator written as a few operations of the graph's
// families (map, binary, reduce, where) and its data movement (reshape, transpose), each
// on tensors in the model's shape.
//
// `Composer` makes the operations of one node under fresh names derived from the node's.
// The first failure is kept and every later call does nothing, so that a lowering reads
// as its arithmetic and checks once, at `done` or `set`.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

// The graph shape a model shape is held in: a scalar as [1].
inline Shape held_shape(const Shape& shape) { return shape.empty() ? Shape{1} : shape; }

// Whether the node's input `index` is computed by the graph rather than a constant, asked
// without decoding a constant (a weight read in place stays unread).
inline Result<bool> is_computed(LoweringContext& context, const Node& node, int index) {
  Result<const Value*> found = context.value(node, index, LoweringContext::Floats::AsHeld);
  if (!found) return std::unexpected(found.error());
  return !std::holds_alternative<Constant>((*found)->form);
}

// The axis of a Softmax-like operator (LogSoftmax, Hardmax): from opset 13 any axis, by
// default the last; before it the operator normalises over every dimension from the axis
// on, which is taken only when that is the last ("unsupported {what} axis").
inline Result<std::size_t> softmax_like_axis(LoweringContext& context, const Node& node, const Shape& shape,
                                             const std::string& what) {
  const std::int64_t default_axis = context.opset() >= 13 ? -1 : 1;
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", default_axis), shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  if (context.opset() < 13 && *axis + 1 != shape.size()) return refuse(where(node) + "unsupported " + what + " axis");
  return *axis;
}

class Composer {
 public:
  Composer(LoweringContext& context, const Node& node) : context_(context), node_(node) {}

  // The model shape of the node's input `index` (refused when it has none).
  Shape shape_of(int index) {
    if (error_) return {};
    Result<const Value*> value = context_.value(node_, index);
    if (!value) return fail(value.error()), Shape{};
    return (*value)->shape;
  }
  // Whether the node has a non-empty input `index`.
  [[nodiscard]] bool has_input(int index) const { return index < node_.input_size() && !node_.input(index).empty(); }
  // The node's float input `index` as a graph tensor of its model shape (a constant as a
  // weight).
  TensorId input(int index) {
    if (error_) return {};
    Result<const Value*> value = context_.value(node_, index);
    if (!value) return fail(value.error());
    return take(context_.shaped(node_.input(index), held_shape((*value)->shape), node_));
  }
  // A weight of `shape` holding `values`; `scalar` is one value of shape [1].
  TensorId weight(const Shape& shape, std::vector<float> values) {
    if (error_) return {};
    return take(context_.constant_weight(node_.name() + ".constant", shape, std::move(values)));
  }
  TensorId scalar(float value) { return weight({1}, {value}); }

  TensorId binary(vok_compiler::BinaryFunction function, TensorId left, TensorId right) {
    if (error_) return {};
    return built(graph().binary(name(vok_compiler::binary_function_name(function)), function, left, right));
  }
  TensorId map(vok_compiler::MapFunction function, TensorId input, float alpha = 0.0F, float beta = 0.0F) {
    if (error_) return {};
    return built(graph().map(name(vok_compiler::map_function_name(function)), input, function, alpha, beta));
  }
  TensorId reduce(vok_compiler::ReduceFunction function, TensorId input, const Shape& axes, bool keep_dims = true) {
    if (error_) return {};
    return built(graph().reduce(name(vok_compiler::reduce_kernel_name(function)), function, input, axes, keep_dims));
  }
  TensorId tanh(TensorId input) {
    if (error_) return {};
    return built(graph().tanh(name("tanh"), input));
  }
  TensorId sigmoid(TensorId input) {
    if (error_) return {};
    return built(graph().sigmoid(name("sigmoid"), input));
  }
  TensorId where(TensorId condition, TensorId on_true, TensorId on_false) {
    if (error_) return {};
    return built(graph().where(name("where"), condition, on_true, on_false));
  }
  TensorId reshape(TensorId input, const Shape& shape) {
    if (error_) return {};
    if (graph().tensors[input.value].shape == shape) return input;
    return built(graph().reshape(name("reshape"), input, shape));
  }
  TensorId transpose(TensorId input, const Shape& permutation) {
    if (error_) return {};
    return built(graph().transpose(name("transpose"), input, permutation));
  }
  TensorId slice(TensorId input, std::uint64_t axis, std::uint64_t start, std::uint64_t end) {
    if (error_) return {};
    if (start == 0 && end == graph().tensors[input.value].shape[axis]) return input;
    return built(graph().slice(name("slice"), input, axis, start, end));
  }
  TensorId concat(const std::vector<TensorId>& inputs, std::uint64_t axis) {
    if (error_) return {};
    return built(graph().concat(name("concat"), inputs, axis));
  }
  TensorId conv2d(TensorId input, TensorId weight, const vok_compiler::Conv2d& params) {
    if (error_) return {};
    return built(graph().conv2d(name("conv2d"), input, weight, params));
  }
  TensorId matmul(TensorId left, TensorId right) {
    if (error_) return {};
    return built(graph().matmul(name("matmul"), left, right));
  }
  TensorId batch_matmul(TensorId left, TensorId right) {
    if (error_) return {};
    return built(graph().batch_matmul(name("batch_matmul"), left, right));
  }
  // The graph shape of a tensor made here.
  Shape shape(TensorId tensor) const { return error_ ? Shape{} : context_.graph().tensors[tensor.value].shape; }

  // The statistics of a normalisation over `axes` of `x`: the mean, the deviations from
  // it and their variance, each reduction keeping its axes.
  struct Moments {
    TensorId mean;
    TensorId deviation;
    TensorId variance;
  };
  Moments moments(TensorId x, const Shape& axes) {
    using vok_compiler::BinaryFunction;
    using vok_compiler::ReduceFunction;
    Moments m;
    m.mean = reduce(ReduceFunction::Mean, x, axes);
    m.deviation = binary(BinaryFunction::Sub, x, m.mean);
    m.variance = reduce(ReduceFunction::Mean, binary(BinaryFunction::Mul, m.deviation, m.deviation), axes);
    return m;
  }
  // 1 / sqrt(variance + epsilon).
  TensorId inverse_deviation(TensorId variance, float epsilon) {
    using vok_compiler::MapFunction;
    return map(MapFunction::Reciprocal,
               map(MapFunction::Sqrt, binary(vok_compiler::BinaryFunction::Add, variance, scalar(epsilon))));
  }

  // Refuses the node with `message` (after "node {name}: ") unless a failure came first.
  TensorId refuse_with(const std::string& message) {
    if (error_) return {};
    return fail(CompileError::graph(detail::where(node_) + message));
  }
  [[nodiscard]] bool failed() const { return error_.has_value(); }
  // The first failure, or success.
  [[nodiscard]] Result<void> done() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }
  // Records `tensor` as the node's output `index` of model shape `shape`.
  Result<void> set(int index, TensorId tensor, const Shape& shape) {
    if (error_) return std::unexpected(*error_);
    TensorId held = reshape(tensor, held_shape(shape));
    if (error_) return std::unexpected(*error_);
    return index == 0 ? context_.set(node_, Value{shape, Block{held}})
                      : context_.set_output(node_, index, Value{shape, Block{held}});
  }

 private:
  Graph& graph() { return context_.graph(); }
  std::string name(std::string_view what) { return context_.fresh(node_.name() + "." + std::string(what)); }
  TensorId fail(CompileError error) {
    error_ = std::move(error);
    return {};
  }
  TensorId take(Result<TensorId> made) {
    if (!made) return fail(made.error());
    return *made;
  }
  // A graph builder's result: its refusal names the operation, not the node, so the node
  // is put before it ("node /n: n.mul: cannot broadcast [2, 4] and [2, 3]").
  TensorId built(Result<TensorId> made) {
    if (!made) return fail(CompileError::graph(detail::where(node_) + made.error().message));
    return *made;
  }

  LoweringContext& context_;
  const Node& node_;
  std::optional<CompileError> error_;
};

}  // namespace vok_onnx::detail
