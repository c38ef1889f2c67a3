// General constant folding: a node whose every input is a constant known at import is
// lowered onto a scratch graph of its own, which `evaluate` runs with the project's
// kernels, and its outputs are recorded as constants. A lowering that folds constants
// itself (shape arithmetic, Gather, Cast, ...) does so on the scratch context exactly as
// it would on the importer; one that builds graph operations has them evaluated here.
//
// Integers. `evaluate` holds every value as a float, exact for whole numbers up to 2^24
// only, so integers never take that way blindly:
// - the lowerings' own integer folds are exact int64 arithmetic (Add, Sub, Mul, Div
//   truncating, Max, Min, comparisons, Where, Cast truncating toward zero, ...);
// - Abs, Sign, Relu, Floor, Ceil and Round of integers are folded here in int64;
// - the operators that only select, move or bound elements (Clip, ReduceMax, ReduceMin,
//   Transpose, Pad, Tile, ...) are run on floats when every integer they read is at most
//   2^24 in magnitude, where a float holds it exactly, and give integers back;
// - any other integer fold keeps the lowering's own refusal.
#include "folding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vok_compiler/evaluate.hpp>

#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {
namespace {

using vok_compiler::DType;

// Magnitudes up to this a float holds exactly.
constexpr std::int64_t kExactInFloat = std::int64_t{1} << 24;

// An operator that only selects, moves or bounds elements, and which of its inputs are
// indices, axes or shapes (kept integers; every other integer input is run as floats).
struct SelectingOperator {
  std::string_view op;
  std::array<int, 4> index_inputs;  // -1: none
};

constexpr std::array<SelectingOperator, 20> kSelecting = {{
    {"Clip", {-1, -1, -1, -1}},
    {"ReduceMax", {1, -1, -1, -1}},
    {"ReduceMin", {1, -1, -1, -1}},
    {"Max", {-1, -1, -1, -1}},
    {"Min", {-1, -1, -1, -1}},
    {"Transpose", {-1, -1, -1, -1}},
    {"Reshape", {1, -1, -1, -1}},
    {"Squeeze", {1, -1, -1, -1}},
    {"Unsqueeze", {1, -1, -1, -1}},
    {"Flatten", {-1, -1, -1, -1}},
    {"Identity", {-1, -1, -1, -1}},
    {"Expand", {1, -1, -1, -1}},
    {"Tile", {1, -1, -1, -1}},
    {"Pad", {1, 3, -1, -1}},
    {"Concat", {-1, -1, -1, -1}},
    {"Split", {1, -1, -1, -1}},
    {"Slice", {1, 2, 3, 4}},
    {"Gather", {1, -1, -1, -1}},
    {"GatherElements", {1, -1, -1, -1}},
    {"Trilu", {1, -1, -1, -1}},
}};

const SelectingOperator* selecting(std::string_view op) {
  const auto found = std::find_if(kSelecting.begin(), kSelecting.end(), [&](const auto& s) { return s.op == op; });
  return found == kSelecting.end() ? nullptr : &*found;
}

// An element-wise function of integers folded exactly; none for another operator.
using IntegerFunction = std::int64_t (*)(std::int64_t);
IntegerFunction integer_unary(std::string_view op) {
  if (op == "Abs") return [](std::int64_t x) { return x < 0 ? -x : x; };
  if (op == "Sign") return [](std::int64_t x) -> std::int64_t { return x > 0 ? 1 : (x < 0 ? -1 : 0); };
  if (op == "Relu") return [](std::int64_t x) { return std::max<std::int64_t>(x, 0); };
  if (op == "Floor" || op == "Ceil" || op == "Round") return [](std::int64_t x) { return x; };
  return nullptr;
}

// The importer's context with a scratch graph of its own: operands are read from the
// importer (each constant becomes a weight of the scratch graph when a lowering asks for
// a graph tensor of it), outputs are kept here, and nothing reaches the importer's graph.
// `substitutes` replaces some inputs by other values (integers as floats).
class ScratchContext final : public LoweringContext {
 public:
  ScratchContext(LoweringContext& importer, const Node& node, std::map<std::string, Value> substitutes)
      : importer_(importer), node_(node), substitutes_(std::move(substitutes)) {}

  using LoweringContext::value;
  Result<const Value*> value(const std::string& name, const Node& node, Floats floats) override {
    if (const auto found = substitutes_.find(name); found != substitutes_.end()) return &found->second;
    return importer_.value(name, node, floats);
  }

  Result<TensorId> tensor_of(const std::string& name, const std::string& what) override {
    if (const auto made = tensors_.find(name); made != tensors_.end()) return made->second;
    Result<const Value*> found = value(name, node_, Floats::Decoded);
    if (!found) return std::unexpected(found.error());
    const Value& value = **found;
    const auto* constant = std::get_if<Constant>(&value.form);
    // Every operand of a folded node is a constant; a value of another form is the
    // importer's, never this graph's.
    if (constant == nullptr) return refuse(what + ": internal error: " + name + " is not a constant");
    if (constant->is_integer()) return refuse(what + ": non-float tensor " + name);
    Result<TensorId> tensor = constant_weight(name, matrix_shape(value.shape), constant->floats());
    if (tensor) tensors_.emplace(name, *tensor);
    return tensor;
  }

  Result<TensorId> shaped(const std::string& name, const Shape& shape, const Node& node) override {
    Result<TensorId> tensor = tensor_of(name, "node " + node.name());
    if (!tensor || graph_.tensors[tensor->value].shape == shape) return tensor;
    return graph_.reshape(fresh(graph_.tensors[tensor->value].name + ".reshape"), *tensor, shape);
  }

  Result<TensorId> rows_of(const std::string& name, const Node& node) override {
    Result<TensorId> tensor = tensor_of(name, "node " + node.name());
    if (!tensor) return tensor;
    Result<const Value*> found = value(name, node, Floats::Decoded);
    if (!found) return std::unexpected(found.error());
    const Shape& model = (*found)->shape;
    const Shape& held = graph_.tensors[tensor->value].shape;
    if (!model.empty() && !held.empty() && held.back() == model.back()) return tensor;
    return shaped(name, matrix_shape(model), node);
  }

  Result<void> set(const Node& node, Value value) override {
    if (node.output_size() < 1) return refuse(where(node) + "no output");
    return set_output(node, 0, std::move(value));
  }
  Result<void> set_output(const Node& node, int index, Value value) override {
    if (index < 0 || index >= node.output_size()) return refuse(where(node) + "no output " + std::to_string(index));
    outputs_[index] = std::move(value);
    return {};
  }

  Graph& graph() override { return graph_; }
  std::string fresh(const std::string& name) override {
    std::string candidate = name;
    for (std::uint64_t next = 2; !names_.insert(candidate).second; ++next) candidate = name + "." + std::to_string(next);
    return candidate;
  }
  std::int64_t opset() const override { return importer_.opset(); }
  Result<Constant> decode(const onnx::TensorProto& tensor, const std::string& what) override {
    return importer_.decode(tensor, what);
  }

  Result<TensorId> constant_weight(const std::string& name, const Shape& shape, std::vector<float> values) override {
    const std::optional<std::uint64_t> count = vok_compiler::element_count(shape);
    if (!count || *count != values.size()) return refuse("weight " + name + ": values do not match the shape " + shape_text(shape));
    if (*count > kMaxElements - std::min(kMaxElements, built_)) {
      return refuse("weight " + name + ": the values the importer builds for it would hold " + std::to_string(*count) +
                    " elements, more than the importer's limit of " + std::to_string(kMaxElements));
    }
    built_ += *count;
    const TensorId tensor = graph_.weight(fresh(name), shape);
    weights_.emplace(tensor, std::move(values));
    return tensor;
  }

  WeightView constant_view(const std::string& name) override {
    Result<const Value*> found = value(name, node_, Floats::AsHeld);
    const Constant* constant = found ? std::get_if<Constant>(&(*found)->form) : nullptr;
    if (constant == nullptr) return WeightView::of({});
    if (constant->lazy) return *constant->lazy;
    return WeightView::of(constant->floats());
  }

  // A product with a constant weight is made at once: nothing here folds into it later.
  Result<void> set_product(const Node& node, TensorId input, WeightView weight, std::uint64_t inner,
                           std::uint64_t columns, std::vector<float> bias, const Shape& shape) override {
    Linear linear{input, graph_.tensors[input.value].shape[0], inner, columns, std::move(weight), std::move(bias),
                  node.name(), {}};
    Result<TensorId> made = product_of(linear);
    if (!made) return std::unexpected(made.error());
    return set(node, Value{shape, Block{*made}});
  }
  Result<TensorId> product_of(Linear& linear) override {
    if (linear.made) return *linear.made;
    Result<TensorId> w = constant_weight(linear.name + ".weight", {linear.inner, linear.columns}, linear.weight.decode());
    if (!w) return w;
    Result<TensorId> product = graph_.matmul(fresh(linear.name), linear.input, *w);
    if (!product || linear.bias.empty()) return product;
    Result<TensorId> bias = constant_weight(linear.name + ".bias", {linear.columns}, linear.bias);
    if (!bias) return bias;
    return graph_.add_broadcast(fresh(linear.name + ".bias_add"), *product, *bias);
  }

  bool is_read(const std::string& name) const override { return importer_.is_read(name); }
  // A tied twin is the importer's affair: the scratch graph reads the weight itself.
  std::optional<std::string> transposed_twin(const std::string&) override { return std::nullopt; }

  // The outputs the lowering recorded, by index.
  std::map<int, Value>& outputs() { return outputs_; }
  vok_compiler::TensorValues take_weights() { return std::move(weights_); }

 private:
  LoweringContext& importer_;
  const Node& node_;
  std::map<std::string, Value> substitutes_;
  Graph graph_;
  vok_compiler::TensorValues weights_;
  std::map<std::string, TensorId> tensors_;
  std::set<std::string> names_;
  std::map<int, Value> outputs_;
  std::uint64_t built_ = 0;
};

// How a scratch run came out: its outputs as constants, or nothing when the node is left
// to the importer's own lowering (a result, or a tensor on the way, larger than a folded
// constant may be, or a result evaluate does not give here, such as an id out of range:
// the graph then reports it when it runs).
using Scratch = Result<std::optional<std::map<int, Constant>>>;

// Runs `lower` for `node` on a scratch context; `integers_out`: every output must be
// whole numbers below 2^24 in magnitude, given back as integers.
Scratch run_scratch(LoweringContext& context, const Node& node, LoweringFunction lower,
                    std::map<std::string, Value> substitutes, bool integers_out) {
  ScratchContext scratch(context, node, std::move(substitutes));
  if (Result<void> lowered = lower(scratch, node); !lowered) return std::unexpected(lowered.error());
  std::map<int, Constant> constants;
  std::vector<int> computed;
  for (auto& [index, value] : scratch.outputs()) {
    if (auto* constant = std::get_if<Constant>(&value.form)) {
      constants.emplace(index, std::move(*constant));
      continue;
    }
    const auto* tensor = std::get_if<TensorId>(&std::get<Block>(value.form));
    if (tensor == nullptr) return std::optional<std::map<int, Constant>>{};
    const std::optional<std::uint64_t> count = vok_compiler::element_count(value.shape);
    if (!count || *count > kMaxElements) return std::optional<std::map<int, Constant>>{};
    scratch.graph().mark_output(*tensor);
    computed.push_back(index);
  }
  if (!computed.empty()) {
    // Nothing the scratch graph holds on the way may be larger than a folded constant.
    for (const vok_compiler::Tensor& tensor : scratch.graph().tensors) {
      const std::optional<std::uint64_t> count = vok_compiler::element_count(tensor.shape);
      if (!count || *count > kMaxElements) return std::optional<std::map<int, Constant>>{};
    }
    Result<std::vector<std::vector<float>>> results = vok_compiler::evaluate(scratch.graph(), scratch.take_weights());
    if (!results) return std::optional<std::map<int, Constant>>{};
    for (std::size_t k = 0; k < computed.size(); ++k) {
      const int index = computed[k];
      const TensorId tensor = scratch.graph().outputs[k];
      const Shape shape = scratch.outputs().at(index).shape;
      std::vector<float>& values = (*results)[k];
      if (vok_compiler::is_float(scratch.graph().tensors[tensor.value].dtype)) {
        constants.emplace(index, Constant{shape, std::move(values)});
      } else {
        constants.emplace(index, Constant{shape, std::vector<std::int64_t>(values.begin(), values.end())});
      }
    }
  }
  if (integers_out) {
    for (auto& [index, constant] : constants) {
      if (constant.is_integer()) continue;
      std::vector<std::int64_t> whole;
      whole.reserve(constant.size());
      for (const float x : constant.floats()) {
        if (!(std::fabs(x) < static_cast<float>(kExactInFloat)) || x != std::trunc(x)) {
          return refuse(where(node) + "cannot fold " + node.op_type() + " of integers exactly");
        }
        whole.push_back(static_cast<std::int64_t>(x));
      }
      constant.elements = std::move(whole);
    }
  }
  return std::optional{std::move(constants)};
}

// Abs, Sign, Relu, Floor, Ceil and Round of an integer constant, in int64.
Result<void> fold_integer_unary(LoweringContext& context, const Node& node, IntegerFunction f) {
  Result<const Constant*> input = context.constant(node, 0);
  if (!input) return std::unexpected(input.error());
  Constant result = **input;
  for (std::int64_t& x : std::get<std::vector<std::int64_t>>(result.elements)) {
    if (x == std::numeric_limits<std::int64_t>::min()) return refuse(where(node) + "integer overflow");
    x = f(x);
  }
  const Shape shape = result.shape;
  return context.set(node, Value{shape, std::move(result)});
}

}  // namespace

std::optional<Result<void>> fold_constant_node(LoweringContext& context, const Node& node, LoweringFunction lower) {
  // Only a node that reads something, all of it constants within the size limit.
  bool any = false;
  bool integers = false;
  std::uint64_t elements = 0;
  for (const std::string& input : node.input()) {
    if (input.empty()) continue;
    Result<const Value*> found = context.value(input, node, LoweringContext::Floats::AsHeld);
    if (!found) return std::nullopt;  // the lowering names what is missing
    const auto* constant = std::get_if<Constant>(&(*found)->form);
    if (constant == nullptr) return std::nullopt;
    any = true;
    integers = integers || constant->is_integer();
    elements += constant->size();
    if (elements > kMaxElements) return std::nullopt;
  }
  if (!any || node.output_size() == 0) return std::nullopt;

  if (integers && node.input_size() == 1) {
    if (const IntegerFunction f = integer_unary(node.op_type())) return fold_integer_unary(context, node, f);
  }

  const auto record = [&](std::map<int, Constant>& constants) -> Result<void> {
    for (auto& [index, constant] : constants) {
      Shape shape = constant.shape;
      if (Result<void> set = context.set_output(node, index, Value{std::move(shape), std::move(constant)}); !set) return set;
    }
    return {};
  };

  Scratch folded = run_scratch(context, node, lower, {}, false);
  if (folded) {
    if (!*folded) return std::nullopt;
    return record(**folded);
  }
  // Integers the lowering refused: an operator that only selects or moves elements is run
  // on floats when every integer is one a float holds exactly.
  const SelectingOperator* op = integers ? selecting(node.op_type()) : nullptr;
  if (op == nullptr) return Result<void>(std::unexpected(folded.error()));
  std::map<std::string, Value> substitutes;
  for (int i = 0; i < node.input_size(); ++i) {
    if (node.input(i).empty() || std::find(op->index_inputs.begin(), op->index_inputs.end(), i) != op->index_inputs.end()) {
      continue;
    }
    Result<const Constant*> constant = context.constant(node, i);
    if (!constant) return Result<void>(std::unexpected(constant.error()));
    if (!(*constant)->is_integer()) continue;
    std::vector<float> floats;
    floats.reserve((*constant)->size());
    for (const std::int64_t x : (*constant)->integers()) {
      if (x > kExactInFloat || x < -kExactInFloat) return Result<void>(std::unexpected(folded.error()));
      floats.push_back(static_cast<float>(x));
    }
    const Shape shape = (*constant)->shape;
    substitutes.insert_or_assign(node.input(i), Value{shape, Constant{shape, std::move(floats)}});
  }
  Scratch retried = run_scratch(context, node, lower, std::move(substitutes), true);
  if (!retried || !*retried) return Result<void>(std::unexpected(folded.error()));
  return record(**retried);
}

}  // namespace vok_onnx::detail
