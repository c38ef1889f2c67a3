#include "patterns.hpp"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vok_onnx::detail {

namespace {

// The node's input or output at `index`, or "" when it has none there: a model file may
// hold nodes with any number of either.
std::string input_of(const onnx::NodeProto& node, int index) {
  return index < node.input_size() ? node.input(index) : std::string();
}
std::string output_of(const onnx::NodeProto& node, int index) {
  return index < node.output_size() ? node.output(index) : std::string();
}

bool default_domain(const onnx::NodeProto& node) { return node.domain().empty() || node.domain() == "ai.onnx"; }

// Who produces and who reads each value, by node index; graph outputs count as readers
// (as -1). Built once, so that every question below is a hash lookup: the search stays
// linear in the size of the graph.
class Uses {
 public:
  explicit Uses(const onnx::GraphProto& graph) : graph_(graph) {
    for (int i = 0; i < graph.node_size(); ++i) {
      for (const std::string& output : graph.node(i).output()) producer_[output] = i;
      for (const std::string& input : graph.node(i).input()) readers_[input].push_back(i);
    }
    for (const onnx::ValueInfoProto& output : graph.output()) readers_[output.name()].push_back(-1);
  }

  // The node producing `value` when it is of kind `op`.
  [[nodiscard]] const onnx::NodeProto* made_by(const std::string& value, const char* op,
                                               int* index = nullptr) const {
    const auto found = producer_.find(value);
    if (found == producer_.end()) return nullptr;
    const onnx::NodeProto& node = graph_.node(found->second);
    if (node.op_type() != op || !default_domain(node)) return nullptr;
    if (index != nullptr) *index = found->second;
    return &node;
  }

  // The only node reading `value`, when it is of kind `op` and nothing else reads it.
  [[nodiscard]] const onnx::NodeProto* only_reader(const std::string& value, const char* op,
                                                   int* index) const {
    const auto found = readers_.find(value);
    if (found == readers_.end() || found->second.size() != 1 || found->second[0] < 0) return nullptr;
    const onnx::NodeProto& node = graph_.node(found->second[0]);
    if (node.op_type() != op || !default_domain(node)) return nullptr;
    *index = found->second[0];
    return &node;
  }

  [[nodiscard]] int readers(const std::string& value) const {
    const auto found = readers_.find(value);
    return found == readers_.end() ? 0 : static_cast<int>(found->second.size());
  }

 private:
  const onnx::GraphProto& graph_;
  std::unordered_map<std::string, int> producer_;
  std::unordered_map<std::string, std::vector<int>> readers_;
};

bool near(std::optional<float> value, double expected) {
  return value && std::fabs(static_cast<double>(*value) - expected) <= 1e-5 * std::fabs(expected);
}

// The operand of a two-input node other than `value`, or nothing when `value` is not one.
std::optional<std::string> other_operand(const onnx::NodeProto& node, const std::string& value) {
  if (node.input_size() != 2) return std::nullopt;
  if (input_of(node, 0) == value) return input_of(node, 1);
  if (input_of(node, 1) == value) return input_of(node, 0);
  return std::nullopt;
}

// "/ffn/Erf" -> "/ffn/" + kind: a readable graph name in the node's scope.
std::string scoped(const onnx::NodeProto& node, const std::string& kind) {
  const std::string& name = node.name();
  const std::size_t slash = name.rfind('/');
  return (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + kind;
}

// The shared end of both GELU forms, forwards from `inner` (erf or tanh of x): Add 1,
// Mul by x, Mul by 0.5, each the only reader of the value before it and with its
// operands in either order. The positions of the three nodes, or nothing.
struct GeluTail {
  int add_index = -1;
  int mul_index = -1;
  int half_index = -1;
};

std::optional<GeluTail> match_gelu_tail(const Uses& uses, const ScalarOf& scalar,
                                        const std::string& inner, const std::string& x) {
  GeluTail tail;
  const onnx::NodeProto* add = uses.only_reader(inner, "Add", &tail.add_index);
  if (add == nullptr || !near(scalar(other_operand(*add, inner).value_or("")), 1.0)) return std::nullopt;
  const onnx::NodeProto* mul = uses.only_reader(output_of(*add, 0), "Mul", &tail.mul_index);
  if (mul == nullptr || other_operand(*mul, output_of(*add, 0)) != x) return std::nullopt;
  const onnx::NodeProto* half = uses.only_reader(output_of(*mul, 0), "Mul", &tail.half_index);
  if (half == nullptr || !near(scalar(other_operand(*half, output_of(*mul, 0)).value_or("")), 0.5)) {
    return std::nullopt;
  }
  return tail;
}

// x * (1 + erf(x / sqrt 2)) * 0.5, as PyTorch exports nn.GELU(): Div by sqrt 2 (or Mul
// by its reciprocal), Erf, Add 1, Mul by x, Mul 0.5.
void match_gelu_erf(const onnx::GraphProto& graph, const Uses& uses, const ScalarOf& scalar,
                    int erf_index, Patterns& found) {
  const onnx::NodeProto& erf = graph.node(erf_index);
  if (erf.input_size() != 1 || erf.output_size() != 1) return;
  int scale_index = -1;
  const onnx::NodeProto* scale = uses.made_by(input_of(erf, 0), "Div", &scale_index);
  if (scale != nullptr && !(scale->input_size() == 2 && near(scalar(input_of(*scale, 1)), std::sqrt(2.0)))) {
    return;
  }
  if (scale == nullptr) {
    // x * (1 / sqrt 2), the constant second as PyTorch writes it.
    scale = uses.made_by(input_of(erf, 0), "Mul", &scale_index);
    if (scale == nullptr || scale->input_size() != 2 || !near(scalar(input_of(*scale, 1)), std::sqrt(0.5))) {
      return;
    }
  }
  const std::string x = input_of(*scale, 0);
  if (uses.readers(output_of(*scale, 0)) != 1) return;
  const std::optional<GeluTail> tail = match_gelu_tail(uses, scalar, output_of(erf, 0), x);
  if (!tail) return;
  found.inner.insert({scale_index, erf_index, tail->add_index, tail->mul_index});
  found.ends[tail->half_index] = Fused{Fused::Kind::Gelu, x, scoped(erf, "gelu")};
}

// 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))), as PyTorch exports
// nn.GELU(approximate="tanh"): the cube as Mul(x, Mul(x, x)) or Pow(x, 3).
void match_gelu_tanh(const onnx::GraphProto& graph, const Uses& uses, const ScalarOf& scalar,
                     int tanh_index, Patterns& found) {
  const onnx::NodeProto& tanh = graph.node(tanh_index);
  if (tanh.input_size() != 1 || tanh.output_size() != 1) return;
  std::vector<int> inner = {tanh_index};
  const auto single = [&](const std::string& value) { return uses.readers(value) == 1; };

  // Backwards from tanh: the scale by sqrt(2 / pi), the sum, the scaled cube.
  int index = -1;
  const onnx::NodeProto* scale = uses.made_by(input_of(tanh, 0), "Mul", &index);
  if (scale == nullptr || scale->input_size() != 2 || !single(output_of(*scale, 0))) return;
  inner.push_back(index);
  std::string sum_value;
  if (near(scalar(input_of(*scale, 0)), 0.7978845608)) sum_value = input_of(*scale, 1);
  else if (near(scalar(input_of(*scale, 1)), 0.7978845608)) sum_value = input_of(*scale, 0);
  else return;
  const onnx::NodeProto* sum = uses.made_by(sum_value, "Add", &index);
  if (sum == nullptr || sum->input_size() != 2 || !single(sum_value)) return;
  inner.push_back(index);
  // One operand of the sum is x, the other 0.044715 times the cube of x.
  for (int side = 0; side < 2; ++side) {
    const std::string x = input_of(*sum, side);
    const std::string scaled_cube = input_of(*sum, 1 - side);
    int scaled_index = -1;
    const onnx::NodeProto* scaled = uses.made_by(scaled_cube, "Mul", &scaled_index);
    if (scaled == nullptr || scaled->input_size() != 2 || !single(scaled_cube)) continue;
    std::string cube_value;
    if (near(scalar(input_of(*scaled, 0)), 0.044715)) cube_value = input_of(*scaled, 1);
    else if (near(scalar(input_of(*scaled, 1)), 0.044715)) cube_value = input_of(*scaled, 0);
    else continue;
    std::vector<int> cube_nodes;
    int cube_index = -1;
    if (const onnx::NodeProto* power = uses.made_by(cube_value, "Pow", &cube_index)) {
      if (power->input_size() != 2 || input_of(*power, 0) != x || !near(scalar(input_of(*power, 1)), 3.0)) continue;
      cube_nodes = {cube_index};
    } else if (const onnx::NodeProto* cube = uses.made_by(cube_value, "Mul", &cube_index)) {
      const std::optional<std::string> square_value = other_operand(*cube, x);
      int square_index = -1;
      const onnx::NodeProto* square =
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
    if (!tail) return;
    found.inner.insert(inner.begin(), inner.end());
    found.inner.insert(cube_nodes.begin(), cube_nodes.end());
    found.inner.insert({scaled_index, tail->add_index, tail->mul_index});
    found.ends[tail->half_index] = Fused{Fused::Kind::Gelu, x, scoped(tanh, "gelu")};
    return;
  }
}

// The reduced axis of a ReduceMean over one axis that keeps its dimension, or nothing.
std::optional<std::int64_t> mean_axis(const onnx::NodeProto& node) {
  std::optional<std::int64_t> axis;
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    if (attribute.name() == "keepdims" && attribute.i() == 0) return std::nullopt;
    if (attribute.name() == "axes") {
      if (attribute.ints_size() != 1) return std::nullopt;
      axis = attribute.ints(0);
    }
  }
  if (node.input_size() != 1) return std::nullopt;
  return axis;
}

// (x - mean(x)) / sqrt(mean((x - mean(x))^2) + epsilon) over the last axis, as the layer
// normalisation of opsets before 17 is exported: ReduceMean, Sub, Pow 2, ReduceMean, Add
// epsilon, Sqrt, Div. The gain and bias that follow stay element-wise operations.
void match_layer_norm(const onnx::GraphProto& graph, const Uses& uses, const ScalarOf& scalar,
                      int div_index, Patterns& found) {
  const onnx::NodeProto& div = graph.node(div_index);
  if (div.input_size() != 2 || div.output_size() != 1) return;
  int sub_index = -1, mean_index = -1, root_index = -1, shift_index = -1, variance_index = -1,
      power_index = -1;
  const onnx::NodeProto* sub = uses.made_by(input_of(div, 0), "Sub", &sub_index);
  const onnx::NodeProto* root = uses.made_by(input_of(div, 1), "Sqrt", &root_index);
  if (sub == nullptr || root == nullptr || sub->input_size() != 2 || root->input_size() != 1) return;
  const std::string x = input_of(*sub, 0);
  const onnx::NodeProto* mean = uses.made_by(input_of(*sub, 1), "ReduceMean", &mean_index);
  if (mean == nullptr || input_of(*mean, 0) != x) return;
  const onnx::NodeProto* shift = uses.made_by(input_of(*root, 0), "Add", &shift_index);
  if (shift == nullptr || shift->input_size() != 2) return;
  const std::optional<float> epsilon = scalar(input_of(*shift, 1));
  const onnx::NodeProto* variance = uses.made_by(input_of(*shift, 0), "ReduceMean", &variance_index);
  if (!epsilon || variance == nullptr) return;
  const onnx::NodeProto* power = uses.made_by(input_of(*variance, 0), "Pow", &power_index);
  if (power == nullptr || power->input_size() != 2 || input_of(*power, 0) != output_of(*sub, 0) ||
      !near(scalar(input_of(*power, 1)), 2.0)) {
    return;
  }
  const std::optional<std::int64_t> axis = mean_axis(*mean);
  if (!axis || mean_axis(*variance) != axis) return;
  // The difference is read by the Pow and the Div only; the rest by one node each.
  if (uses.readers(output_of(*sub, 0)) != 2 || uses.readers(output_of(*mean, 0)) != 1 ||
      uses.readers(output_of(*power, 0)) != 1 || uses.readers(output_of(*variance, 0)) != 1 ||
      uses.readers(output_of(*shift, 0)) != 1 || uses.readers(output_of(*root, 0)) != 1) {
    return;
  }
  found.inner.insert({sub_index, mean_index, root_index, shift_index, variance_index, power_index});
  found.ends[div_index] = Fused{Fused::Kind::LayerNorm, x, scoped(div, "layer_norm"), *epsilon, *axis};
}

}  // namespace

Patterns find_patterns(const onnx::GraphProto& graph, const ScalarOf& scalar) {
  const Uses uses(graph);
  Patterns found;
  for (int i = 0; i < graph.node_size(); ++i) {
    const onnx::NodeProto& node = graph.node(i);
    if (!default_domain(node) || found.inner.contains(i) || found.ends.contains(i)) continue;
    Patterns candidate;
    if (node.op_type() == "Erf") match_gelu_erf(graph, uses, scalar, i, candidate);
    if (node.op_type() == "Tanh") match_gelu_tanh(graph, uses, scalar, i, candidate);
    if (node.op_type() == "Div") match_layer_norm(graph, uses, scalar, i, candidate);
    // A pattern that shares a node with an earlier one is left alone.
    bool overlaps = false;
    for (const int index : candidate.inner) overlaps = overlaps || found.inner.contains(index) || found.ends.contains(index);
    for (const auto& [index, fused] : candidate.ends) overlaps = overlaps || found.inner.contains(index) || found.ends.contains(index);
    if (overlaps) continue;
    found.inner.insert(candidate.inner.begin(), candidate.inner.end());
    found.ends.insert(candidate.ends.begin(), candidate.ends.end());
  }
  return found;
}

}  // namespace vok_onnx::detail
