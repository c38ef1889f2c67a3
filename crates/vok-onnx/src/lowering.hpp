// What a lowering (how one node of the default domain becomes graph operations) sees of
// the importer: the node's operands as model values, graph tensors for them, the graph
// builder and the place to record the node's result.
//
// Adding an operator: write `Result<void> lower_{op}(LoweringContext&, const
// Node&)` in its own file in lowerings/ (declared below, its source listed in
// CMakeLists.txt) and add one line to the lowering table in importer.cpp. A lowering
// reads its operands with `value` or `constant` (`held` when a constant may stay a view
// of the model's bytes), gets graph tensors with `tensor_of`, `shaped` or `rows_of` (the graph
// shape a value is held in is not always the model's: see `Value` in values.hpp), makes
// every graph operation through `graph()` under a name from `fresh` and every weight
// through `constant_weight`, records the node's output with `set` (or `set_product` for a
// product still pending), and refuses with `refuse(where(node) + ...)`. Helpers shared by
// the lowerings of computed values are in lowerings/forms.hpp, broadcasting and axes in
// lowerings/broadcasting.hpp. A lowering never prints and never throws.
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

// No constant or weight above this many elements (256 MiB of floats) is made.
inline constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 26;

// An axis attribute as a position below `rank`, or nothing when out of range.
inline std::optional<std::size_t> axis_of(std::int64_t axis, std::size_t rank) {
  const auto signed_rank = static_cast<std::int64_t>(rank);
  if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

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

  // The model value of the node's input `index` (an initializer decoded on first use).
  [[nodiscard]] virtual Result<const Value*> value(const Node& node, int index) = 0;
  // The model value named `name` (a node's input or a matched pattern's), decoded as by
  // `value`.
  [[nodiscard]] virtual Result<const Value*> value_named(const std::string& name, const Node& node) = 0;
  // The same when it is a constant known at import; refused otherwise.
  [[nodiscard]] virtual Result<const Constant*> constant(const Node& node, int index) = 0;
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
  // The model value of the node's input `index` as it is held: a constant's floats may
  // still be a view of the model's bytes (for lowerings that slice, transpose or multiply
  // a weight without reading it).
  [[nodiscard]] virtual Result<Value*> held(const Node& node, int index) = 0;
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

 protected:
  ~LoweringContext() = default;
};

using LoweringFunction = Result<void> (*)(LoweringContext& context, const Node& node);

// The node's input `index` when it is a constant of integers; refused otherwise.
inline Result<std::vector<std::int64_t>> constant_integers(LoweringContext& context, const Node& node, int index) {
  Result<const Constant*> found = context.constant(node, index);
  if (!found) return std::unexpected(found.error());
  if (!(*found)->integer) return refuse(where(node) + "input " + node.input(index) + " must hold integers");
  return (*found)->ints;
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
// Cast of a computed tensor (the importer's Cast takes this way when its input is
// computed), and Cast of a constant to bool.
Result<void> lower_cast_computed(LoweringContext& context, const Node& node);
Result<void> lower_cast_to_bool(LoweringContext& context, const Node& node);
// Slice of a computed tensor by `ranges` (one per axis, normalised, none empty) to
// `result_shape`, where the importer's Slice finds no slice of a packed projection.
Result<void> lower_slice_computed(LoweringContext& context, const Node& node,
                                  std::span<const SliceRange> ranges, const Shape& result_shape);

}  // namespace vok_onnx::detail
