// What a lowering (how one node of the default domain becomes graph operations) sees of
// the importer: the node's operands as model values, graph tensors for them, the graph
// builder and the place to record the node's result.
//
// Adding an operator: write `Result<void> lower_{op}(LoweringContext&, const
// onnx::NodeProto&)` in its own file in lowerings/ (declared below, its source listed in
// CMakeLists.txt) and add one line to the lowering table in importer.cpp. A lowering
// reads its operands with `value` or `constant`, gets graph tensors with `dense` or
// `shaped`, makes every graph operation through `graph()` under a name from `fresh`,
// records the node's output with `set`, and refuses with `refuse(where(node) + ...)`. A
// lowering never prints and never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "rewrites/operand_rewrites.hpp"
#include "values.hpp"

namespace vok_onnx::detail {

using vok_compiler::CompileError;
using vok_compiler::Graph;
using vok_compiler::Result;

inline std::unexpected<CompileError> refuse(std::string message) {
  return std::unexpected(CompileError::graph(std::move(message)));
}

// "node {name}: ", the start of every message about a node.
inline std::string where(const onnx::NodeProto& node) { return "node " + node.name() + ": "; }

// Reads the attributes of one node.
class Attributes {
 public:
  explicit Attributes(const onnx::NodeProto& node) : node_(node) {}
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
  const onnx::NodeProto& node_;
};

class LoweringContext {
 public:
  LoweringContext() = default;
  LoweringContext(const LoweringContext&) = delete;
  LoweringContext& operator=(const LoweringContext&) = delete;
  LoweringContext(LoweringContext&&) = delete;
  LoweringContext& operator=(LoweringContext&&) = delete;

  // The model value of the node's input `index` (an initializer decoded on first use).
  [[nodiscard]] virtual Result<const Value*> value(const onnx::NodeProto& node, int index) = 0;
  // The same when it is a constant known at import; refused otherwise.
  [[nodiscard]] virtual Result<const Constant*> constant(const onnx::NodeProto& node, int index) = 0;
  // The graph tensor holding the value `name`, in whatever graph shape it has.
  [[nodiscard]] virtual Result<TensorId> dense(const std::string& name, const std::string& what) = 0;
  // The graph tensor holding the value `name` in exactly `shape`.
  [[nodiscard]] virtual Result<TensorId> shaped(const std::string& name, const Shape& shape,
                                                const onnx::NodeProto& node) = 0;
  // Records `value` as the node's first output.
  [[nodiscard]] virtual Result<void> set(const onnx::NodeProto& node, Value value) = 0;
  // Records `value` as the node's output `index` (of a node with several outputs).
  [[nodiscard]] virtual Result<void> set_output(const onnx::NodeProto& node, int index, Value value) = 0;
  // The graph being built and a graph tensor name no other tensor has.
  [[nodiscard]] virtual Graph& graph() = 0;
  [[nodiscard]] virtual std::string fresh(const std::string& name) = 0;
  // The model's opset of the default domain.
  [[nodiscard]] virtual std::int64_t opset() const = 0;
  // A graph weight of `shape` holding `values` (within the importer's size limits).
  [[nodiscard]] virtual Result<TensorId> constant_weight(const std::string& name, const Shape& shape,
                                                         std::vector<float> values) = 0;

 protected:
  ~LoweringContext() = default;
};

using LoweringFunction = Result<void> (*)(LoweringContext& context, const onnx::NodeProto& node);

// An element-wise operation of the node's first input with the input's shape, made by
// `make` under the node's name.
using MakeUnary = std::function<Result<TensorId>(Graph& graph, const std::string& name, TensorId input)>;
inline Result<void> lower_unary(LoweringContext& context, const onnx::NodeProto& node, const MakeUnary& make) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  Result<TensorId> tensor = context.dense(node.input(0), "node " + node.name());
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = make(context.graph(), context.fresh(node.name()), *tensor);
  if (!out) return std::unexpected(out.error());
  return context.set(node, Value{shape, Block{*out}});
}

// The lowerings that live in lowerings/, one file each.
Result<void> lower_relu(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_sigmoid(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_tanh(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_leaky_relu(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_conv(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_max_pool(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_global_average_pool(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_constant_of_shape(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_equal(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_where(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_expand(LoweringContext& context, const onnx::NodeProto& node);
// Concat and Gather where the data is computed (the importer folds them on constants).
Result<void> lower_concat_computed(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_gather_computed(LoweringContext& context, const onnx::NodeProto& node);

// Conv `node` with its per-channel affine `fold` (none: the plain convolution), recorded as
// the output of `result_node`.
Result<void> lower_conv_folded(LoweringContext& context, const onnx::NodeProto& node,
                               const onnx::NodeProto& result_node, const ChannelAffine* fold);
// The Conv `conv` and the BatchNormalization `norm` that reads it as one convolution
// (rewrites/conv_batch_norm).
Result<void> apply_conv_batch_norm(LoweringContext& context, const onnx::NodeProto& conv,
                                   const onnx::NodeProto& norm, float epsilon);
Result<void> lower_batch_normalization(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_neg(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_pow(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_trilu(LoweringContext& context, const onnx::NodeProto& node);
// Gather of rows of a constant table [V, d] by computed i32 ids (the importer's Gather
// takes this way when the ids are not a constant).
Result<void> lower_gather_rows(LoweringContext& context, const onnx::NodeProto& node);
// The matched RMSNorm pattern ending at `node`: rms_norm of `input` over `axis` (the last).
Result<void> lower_rms_norm(LoweringContext& context, const onnx::NodeProto& node, const std::string& input,
                            const std::string& name, std::int64_t axis, float epsilon);
// Split along one axis: of a constant at import, of a computed tensor one slice per output.
Result<void> lower_split(LoweringContext& context, const onnx::NodeProto& node);
// Where with a constant condition, one computed operand and a constant fill (where.cpp
// takes this way when an operand is computed).
Result<void> lower_where_computed(LoweringContext& context, const onnx::NodeProto& node);
// Cast of a computed tensor (the importer's Cast takes this way when its input is
// computed), and Cast of a constant to bool.
Result<void> lower_cast_computed(LoweringContext& context, const onnx::NodeProto& node);
Result<void> lower_cast_to_bool(LoweringContext& context, const onnx::NodeProto& node);
// Slice of a computed tensor by `ranges` (one per axis, normalised, none empty) to
// `result_shape`, where the importer's Slice finds no slice of a packed projection.
Result<void> lower_slice_computed(LoweringContext& context, const onnx::NodeProto& node,
                                  std::span<const SliceRange> ranges, const Shape& result_shape);

}  // namespace vok_onnx::detail
