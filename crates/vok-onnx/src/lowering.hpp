// What a lowering (how one node of the default domain becomes graph operations) sees of
// the importer: the node's operands as model values, graph tensors for them, the graph
// builder and the place to record the node's result.
//
// Adding an operator: write `Result<void> lower_{op}(LoweringContext&, const
// Node&)` in its own file in lowerings/ (declared below, its source listed in
// CMakeLists.txt) and add one line to the lowering table in importer.cpp. A lowering
// makes every graph operation through `graph()` under a name from `fresh` and every
// weight through `constant_weight`, records the node's output with `set` (or
// `set_product` for a product still pending), and refuses with
// `refuse(where(node) + ...)`. Shapes, broadcasting and axes are in
// lowerings/broadcasting.hpp. A lowering never prints and never throws.
//
// Reading an operand, one way per purpose:
//   value(node, index)        the model value (by input index, or `value(name, node)` by
//                             name): a constant decoded, or with Floats::AsHeld as it is
//                             held (a weight may stay a view of the model's bytes, for a
//                             lowering that slices, transposes or multiplies it unread);
//   constant(node, index)     the constant known at import, or a refusal (and the helpers
//                             below: constant_integers, constant_operand, computed);
//   tensor_of(name, what)     the graph tensor as it is held, in whatever graph shape;
//   shaped(name, shape, node) the graph tensor in exactly `shape`;
//   rows_of(name, node)       the graph tensor with the model's last dimension as its last;
//   constant_view(name)       a constant's floats as a view, for a pending product's
//                             weight.
// The graph shape a value is held in is not always the model's: see `Value` in values.hpp.
#pragma once

#include <cctype>
#include <cstdint>
#include <limits>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "ir.hpp"
#include "rewrites/operand_rewrites.hpp"
#include "values.hpp"

namespace vok_onnx::detail {

using vok_compiler::CompileError;
using vok_compiler::Graph;
using vok_compiler::Result;

// No constant that the importer builds (a fold that repeats elements, a constant made
// from a shape) and no weight whose values it computes holds more than this many elements
// (256 MiB of floats). What the model's file holds is bounded by the file instead.
inline constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 26;

// An element type as the format names it, in lower case ("float", "int64", "bool").
inline std::string type_name(std::int64_t type) {
  if (type < std::numeric_limits<int>::min() || type > std::numeric_limits<int>::max() ||
      !onnx::TensorProto::DataType_IsValid(static_cast<int>(type)) || type == onnx::TensorProto::UNDEFINED) {
    return "unknown element type " + std::to_string(type);
  }
  std::string name = onnx::TensorProto::DataType_Name(static_cast<onnx::TensorProto::DataType>(type));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

inline std::unexpected<CompileError> refuse(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// "node {name}: ", the start of every message about a node.
inline std::string where(const Node& node) { return "node " + node.name() + ": "; }

// Reads the attributes of one node.
class Attributes {
 public:
  explicit Attributes(const Node& node) : node_(node) {}
  [[nodiscard]] const onnx::AttributeProto* find(const std::string& name) const {
    for (const onnx::AttributeProto& attribute : node_.attribute()) {
      if (attribute.name() == name) return &attribute;
    }
    return nullptr;
  }
  [[nodiscard]] std::int64_t integer(const std::string& name, std::int64_t fallback) const {
    const onnx::AttributeProto* attribute = find(name);
    return attribute == nullptr ? fallback : attribute->i();
  }
  [[nodiscard]] float real(const std::string& name, float fallback) const {
    const onnx::AttributeProto* attribute = find(name);
    return attribute == nullptr ? fallback : attribute->f();
  }
  [[nodiscard]] std::optional<std::vector<std::int64_t>> integers(const std::string& name) const {
    const onnx::AttributeProto* attribute = find(name);
    if (attribute == nullptr) return std::nullopt;
    return std::vector<std::int64_t>(attribute->ints().begin(), attribute->ints().end());
  }

 private:
  const Node& node_;
};

class LoweringContext {
 public:
  LoweringContext() = default;
  LoweringContext(const LoweringContext&) = delete;
  LoweringContext& operator=(const LoweringContext&) = delete;
  LoweringContext(LoweringContext&&) = delete;
  LoweringContext& operator=(LoweringContext&&) = delete;

  // How `value` gives a constant's floats: decoded, or as they are held (possibly still a
  // view of the model's bytes, in `Constant::lazy`).
  enum class Floats : std::uint8_t { Decoded, AsHeld };

  // The model value named `name` (an input of `node`, or of the pattern it stands for): a
  // value known already, or an initializer read on its first use; a refusal naming the
  // node when there is none.
  [[nodiscard]] virtual Result<const Value*> value(const std::string& name, const Node& node,
                                                   Floats floats = Floats::Decoded) = 0;
  // The same for the node's input `index`, refused when the node has no such input.
  [[nodiscard]] Result<const Value*> value(const Node& node, int index, Floats floats = Floats::Decoded) {
    if (index >= node.input_size() || node.input(index).empty()) {
      return refuse(where(node) + "missing input " + std::to_string(index));
    }
    return value(node.input(index), node, floats);
  }
  // The node's input `index` when it is a constant known at import (decoded); refused
  // otherwise.
  [[nodiscard]] Result<const Constant*> constant(const Node& node, int index) {
    Result<const Value*> found = value(node, index);
    if (!found) return std::unexpected(found.error());
    const Constant* result = std::get_if<Constant>(&(*found)->form);
    if (result == nullptr) return refuse(where(node) + "input " + node.input(index) + " must be a constant");
    return result;
  }
  // The graph tensor holding the value `name`, in whatever graph shape it has.
  [[nodiscard]] virtual Result<TensorId> tensor_of(const std::string& name, const std::string& what) = 0;
  // The graph tensor holding the value `name` in exactly `shape`.
  [[nodiscard]] virtual Result<TensorId> shaped(const std::string& name, const Shape& shape,
                                                const Node& node) = 0;
  // Records `value` as the node's first output.
  [[nodiscard]] virtual Result<void> set(const Node& node, Value value) = 0;
  // Records `value` as the node's output `index` (of a node with several outputs).
  [[nodiscard]] virtual Result<void> set_output(const Node& node, int index, Value value) = 0;
  // The graph being built and a graph tensor name no other tensor has.
  [[nodiscard]] virtual Graph& graph() = 0;
  [[nodiscard]] virtual std::string fresh(const std::string& name) = 0;
  // The model's opset of the default domain.
  [[nodiscard]] virtual std::int64_t opset() const = 0;
  // A tensor of the file (a Constant node's value) as a constant.
  [[nodiscard]] virtual Result<Constant> decode(const onnx::TensorProto& tensor, const std::string& what) = 0;
  // A graph weight of `shape` holding `values` (within the importer's size limits). A small
  // weight equal in shape and values to one made before is that weight.
  [[nodiscard]] virtual Result<TensorId> constant_weight(const std::string& name, const Shape& shape,
                                                         std::vector<float> values) = 0;
  // The graph tensor of the value `name` with the model's last dimension as its last: the
  // tensor as it is held when it has it (its rows are then the model's rows), else its
  // matrix [rows, last].
  [[nodiscard]] virtual Result<TensorId> rows_of(const std::string& name, const Node& node) = 0;
  // The floats of the constant `name` as a view: the view it holds, or its decoded floats
  // (moved out when the current node is their last reader).
  [[nodiscard]] virtual WeightView constant_view(const std::string& name) = 0;
  // Records the node's first output, of model shape `shape`, as a pending product: the
  // graph matrix `input` [rows, inner] times the constant `weight` [inner, columns], plus
  // `bias` per column when not empty.
  [[nodiscard]] virtual Result<void> set_product(const Node& node, TensorId input, WeightView weight,
                                                 std::uint64_t inner, std::uint64_t columns, std::vector<float> bias,
                                                 const Shape& shape) = 0;
  // The graph tensor of a pending product, made on the first call (every copy of the
  // value shares the product, so every part of a packed projection reads this one).
  [[nodiscard]] virtual Result<TensorId> product_of(Linear& linear) = 0;
  // Whether some node or the graph's outputs read the value `name`.
  [[nodiscard]] virtual bool is_read(const std::string& name) const = 0;
  // Another initializer, read by some node, that holds exactly the transpose of the
  // rank-2 float initializer `name` (a weight tied to another and stored twice, as a
  // language model's head and its embedding table are exported), or nothing.
  [[nodiscard]] virtual std::optional<std::string> transposed_twin(const std::string& name) = 0;

 protected:
  ~LoweringContext() = default;
};

using LoweringFunction = Result<void> (*)(LoweringContext& context, const Node& node);

// The node's input `index` when it is a constant of integers; refused otherwise.
inline Result<std::vector<std::int64_t>> constant_integers(LoweringContext& context, const Node& node, int index) {
  Result<const Constant*> found = context.constant(node, index);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->is_integer()) return refuse(where(node) + "input " + node.input(index) + " must hold integers");
  return (*found)->integers();
}

// A constant operand that the lowering of `op` requires, refused by name when the model
// computes it.
inline Result<const Constant*> constant_operand(LoweringContext& context, const Node& node, int index,
                                                const char* op) {
  Result<const Value*> value = context.value(node, index);
  if (!value) return std::unexpected(value.error());
  const Constant* constant = std::get_if<Constant>(&(*value)->form);
  if (constant == nullptr) return refuse(where(node) + "unsupported " + op + " of a computed tensor");
  return constant;
}

// Whether the node's input `index` is a value the graph computes (not a constant); the
// refusal of looking it up (a missing or unknown input) when that fails.
inline Result<bool> computed(LoweringContext& context, const Node& node, int index) {
  Result<const Value*> found = context.value(node, index);
  if (!found) return std::unexpected(found.error());
  return !std::holds_alternative<Constant>((*found)->form);
}

// An element-wise operation of the node's first input with the input's shape, made by
// `make` under `name` (the node's name when empty).
using MakeUnary = std::function<Result<TensorId>(Graph& graph, const std::string& name, TensorId input)>;
inline Result<void> lower_unary(LoweringContext& context, const Node& node, const MakeUnary& make,
                                const std::string& name = "") {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  Result<TensorId> tensor = context.tensor_of(node.input(0), "node " + node.name());
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = make(context.graph(), context.fresh(name.empty() ? node.name() : name), *tensor);
  if (!out) return std::unexpected(out.error());
  return context.set(node, Value{shape, Block{*out}});
}

// The lowerings that live in lowerings/, one file each.
Result<void> lower_constant(LoweringContext& context, const Node& node);
Result<void> lower_identity(LoweringContext& context, const Node& node);
Result<void> lower_shape(LoweringContext& context, const Node& node);
Result<void> lower_size(LoweringContext& context, const Node& node);
// Gather and Concat: folded on constants, else the computed forms below.
Result<void> lower_gather(LoweringContext& context, const Node& node);
Result<void> lower_concat(LoweringContext& context, const Node& node);
Result<void> lower_gelu(LoweringContext& context, const Node& node);
Result<void> lower_relu(LoweringContext& context, const Node& node);
Result<void> lower_sigmoid(LoweringContext& context, const Node& node);
Result<void> lower_tanh(LoweringContext& context, const Node& node);
Result<void> lower_leaky_relu(LoweringContext& context, const Node& node);
Result<void> lower_conv(LoweringContext& context, const Node& node);
Result<void> lower_max_pool(LoweringContext& context, const Node& node);
Result<void> lower_global_average_pool(LoweringContext& context, const Node& node);
Result<void> lower_constant_of_shape(LoweringContext& context, const Node& node);
Result<void> lower_equal(LoweringContext& context, const Node& node);
Result<void> lower_where(LoweringContext& context, const Node& node);
Result<void> lower_expand(LoweringContext& context, const Node& node);
// Concat and Gather where the data is computed (the importer folds them on constants).
Result<void> lower_concat_computed(LoweringContext& context, const Node& node);
Result<void> lower_gather_computed(LoweringContext& context, const Node& node);

// Conv `node` with its per-channel affine `fold` (none: the plain convolution), recorded as
// the output of `result_node`.
Result<void> lower_conv_folded(LoweringContext& context, const Node& node,
                               const Node& result_node, const ChannelAffine* fold);
// The fused Conv and BatchNormalization that reads it (rewrites/conv_batch_norm) as one
// convolution.
Result<void> lower_conv_batch_norm(LoweringContext& context, const Node& node);
Result<void> lower_batch_normalization(LoweringContext& context, const Node& node);
Result<void> lower_neg(LoweringContext& context, const Node& node);
Result<void> lower_pow(LoweringContext& context, const Node& node);
Result<void> lower_trilu(LoweringContext& context, const Node& node);
// Gather of rows of a constant table [V, d] by computed i32 ids (the importer's Gather
// takes this way when the ids are not a constant).
Result<void> lower_gather_rows(LoweringContext& context, const Node& node);
// The operators of computed tensors, one file each in lowerings/.
Result<void> lower_reshape(LoweringContext& context, const Node& node);  // and Flatten, Squeeze, Unsqueeze
Result<void> lower_transpose(LoweringContext& context, const Node& node);
Result<void> lower_matmul(LoweringContext& context, const Node& node);
Result<void> lower_gemm(LoweringContext& context, const Node& node);
Result<void> lower_softmax(LoweringContext& context, const Node& node);
Result<void> lower_elementwise(LoweringContext& context, const Node& node);  // Add, Sub, Mul, Div
Result<void> lower_layer_normalization(LoweringContext& context, const Node& node);
// The same values under the model shape `to` (same element count): no graph operation.
Result<void> relabel(LoweringContext& context, const Node& node, const Value& input, const Shape& to);
// layer_norm of `input` over `axis` (the last), then the gain and the bias when given (the
// LayerNormalization operator, and the fused decomposed pattern).
Result<void> lower_layer_norm(LoweringContext& context, const Node& node, const std::string& input,
                              const std::string& name, std::int64_t axis, float epsilon, const Constant* gain,
                              const Constant* bias);
// The fused RMSNorm pattern: rms_norm of its first input over the last axis.
Result<void> lower_rms_norm(LoweringContext& context, const Node& node);
// Cast and Slice: folded on constants, else the computed forms below.
Result<void> lower_cast(LoweringContext& context, const Node& node);
Result<void> lower_slice(LoweringContext& context, const Node& node);
// Split along one axis: of a constant at import, of a computed tensor one slice per output.
Result<void> lower_split(LoweringContext& context, const Node& node);
// The element-wise functions of the graph's map family (Exp, Sqrt, Clip, HardSwish, ...).
Result<void> lower_map(LoweringContext& context, const Node& node);
// The operators lower_map takes, with their opsets and notes, in its table's order.
std::span<const SupportedOperator> map_operators();
// The two-operand functions of the graph's binary family (Max, Min, Mod, PRelu, Less,
// And, ...; Equal), and any such node as the binary `function`: folded on constants,
// else one binary per pair of operands, broadcast both ways. Add, Sub, Mul, Div and Pow
// take this way for the operands their own lowerings do not take.
Result<void> lower_binary(LoweringContext& context, const Node& node);
Result<void> lower_binary_as(LoweringContext& context, const Node& node, vok_compiler::BinaryFunction function);
// The reductions of the graph's reduce family (ReduceSum, ReduceMean, ReduceLogSumExp, ...).
Result<void> lower_reduce(LoweringContext& context, const Node& node);
// Where with a computed condition (a mask), or a constant condition and a computed
// operand (where.cpp takes this way when the condition or an operand is computed).
Result<void> lower_where_computed(LoweringContext& context, const Node& node);
// Data movement: Pad (constant, reflect, edge; negative pads cut), Resize and Upsample
// (constant scales or sizes), GatherElements, and Gather by a graph tensor of indices.
Result<void> lower_pad(LoweringContext& context, const Node& node);
Result<void> lower_resize(LoweringContext& context, const Node& node);
Result<void> lower_upsample(LoweringContext& context, const Node& node);
Result<void> lower_gather_elements(LoweringContext& context, const Node& node);
Result<void> lower_gather_tensor(LoweringContext& context, const Node& node);
// Cast of a computed tensor (the importer's Cast takes this way when its input is
// computed), and Cast of a constant to bool.
Result<void> lower_cast_computed(LoweringContext& context, const Node& node);
Result<void> lower_cast_to_bool(LoweringContext& context, const Node& node);
// Slice of a computed tensor by `ranges` (one per axis, normalised, none empty) to
// `result_shape`, where the importer's Slice finds no slice of a packed projection.
Result<void> lower_slice_computed(LoweringContext& context, const Node& node,
                                  std::span<const SliceRange> ranges, const Shape& result_shape);

// Composed of the graph's families, one file each in lowerings/.
Result<void> lower_dropout(LoweringContext& context, const Node& node);  // inference: the input
Result<void> lower_sum(LoweringContext& context, const Node& node);
Result<void> lower_mean(LoweringContext& context, const Node& node);
Result<void> lower_log_softmax(LoweringContext& context, const Node& node);
Result<void> lower_hardmax(LoweringContext& context, const Node& node);
Result<void> lower_depth_to_space(LoweringContext& context, const Node& node);
Result<void> lower_space_to_depth(LoweringContext& context, const Node& node);
Result<void> lower_instance_normalization(LoweringContext& context, const Node& node);
Result<void> lower_mean_variance_normalization(LoweringContext& context, const Node& node);
Result<void> lower_global_max_pool(LoweringContext& context, const Node& node);
Result<void> lower_average_pool(LoweringContext& context, const Node& node);
Result<void> lower_lrn(LoweringContext& context, const Node& node);
Result<void> lower_rnn(LoweringContext& context, const Node& node);
Result<void> lower_lstm(LoweringContext& context, const Node& node);
Result<void> lower_gru(LoweringContext& context, const Node& node);
Result<void> lower_einsum(LoweringContext& context, const Node& node);
Result<void> lower_conv_transpose(LoweringContext& context, const Node& node);
// Clip with a computed bound (the map lowering takes this way for it).
Result<void> lower_clip_computed(LoweringContext& context, const Node& node);

}  // namespace vok_onnx::detail
