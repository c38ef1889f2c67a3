// What the rewrites share: who produces and reads each value of the model, the
// operands of a node, and the scoped name of a fused operation. Each rewrite (one per
// file in this folder) matches its pattern from one node and records it in `Patterns`;
// the importer then applies it when it reaches the pattern's last node.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <onnx/onnx_pb.h>

#include "patterns.hpp"

namespace vok_onnx::detail {

// The node's input or output at `index`, or "" when it has none there: a model file may
// hold nodes with any number of either.
inline std::string input_of(const Node& node, int index) {
  return index < node.input_size() ? node.input(index) : std::string();
}
inline std::string output_of(const Node& node, int index) {
  return index < node.output_size() ? node.output(index) : std::string();
}

inline bool default_domain(const Node& node) { return default_domain_name(node.domain()); }

// Who produces and who reads each value, by node index; graph outputs count as readers
// (as -1). Built once, so that every question below is a hash lookup: the search stays
// linear in the size of the graph.
class Uses {
 public:
  explicit Uses(const ModelGraph& graph) : graph_(graph) {
    for (int i = 0; i < graph.node_size(); ++i) {
      for (const std::string& output : graph.node(i).output()) producer_[output] = i;
      for (const std::string& input : graph.node(i).input()) readers_[input].push_back(i);
    }
    for (const onnx::ValueInfoProto* output : graph.outputs()) readers_[output->name()].push_back(-1);
  }

  // The node producing `value` when it is of kind `op`.
  [[nodiscard]] const Node* made_by(const std::string& value, const char* op,
                                               int* index = nullptr) const {
    const auto found = producer_.find(value);
    if (found == producer_.end()) return nullptr;
    const Node& node = graph_.node(found->second);
    if (node.op_type() != op || !default_domain(node)) return nullptr;
    if (index != nullptr) *index = found->second;
    return &node;
  }

  // The only node reading `value`, when it is of kind `op` and nothing else reads it.
  [[nodiscard]] const Node* only_reader(const std::string& value, const char* op,
                                                   int* index) const {
    const auto found = readers_.find(value);
    if (found == readers_.end() || found->second.size() != 1 || found->second[0] < 0) return nullptr;
    const Node& node = graph_.node(found->second[0]);
    if (node.op_type() != op || !default_domain(node)) return nullptr;
    *index = found->second[0];
    return &node;
  }

  [[nodiscard]] int readers(const std::string& value) const {
    const auto found = readers_.find(value);
    return found == readers_.end() ? 0 : static_cast<int>(found->second.size());
  }

 private:
  const ModelGraph& graph_;
  std::unordered_map<std::string, int> producer_;
  std::unordered_map<std::string, std::vector<int>> readers_;
};

// The constant is exactly the float nearest `expected` (as exporters write it): a
// constant one ulp away is another function and is left alone.
inline bool exactly(std::optional<float> value, double expected) {
  return value && *value == static_cast<float>(expected);
}

// The reduced axis of a ReduceMean over one axis, given as an attribute, that keeps its
// dimension, or nothing.
inline std::optional<std::int64_t> kept_mean_axis(const Node& node) {
  std::optional<std::int64_t> axis;
  for (const onnx::AttributeProto& attribute : node.attribute()) {
    if (attribute.name() == "keepdims" && attribute.i() == 0) return std::nullopt;
    if (attribute.name() == "axes") {
      if (attribute.ints_size() != 1) return std::nullopt;
      axis = attribute.ints(0);
    }
  }
  if (node.input_size() != 1 || node.output_size() != 1) return std::nullopt;
  return axis;
}

// The operand of a two-input node other than `value`, or nothing when `value` is not one.
inline std::optional<std::string> other_operand(const Node& node, const std::string& value) {
  if (node.input_size() != 2) return std::nullopt;
  if (input_of(node, 0) == value) return input_of(node, 1);
  if (input_of(node, 1) == value) return input_of(node, 0);
  return std::nullopt;
}

// "/ffn/Erf" -> "/ffn/" + kind: a readable graph name in the node's scope.
inline std::string scoped(const Node& node, const std::string& kind) {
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

inline std::optional<GeluTail> match_gelu_tail(const Uses& uses, const ScalarOf& scalar,
                                        const std::string& inner, const std::string& x) {
  GeluTail tail;
  const Node* add = uses.only_reader(inner, "Add", &tail.add_index);
  if (add == nullptr || !exactly(scalar(other_operand(*add, inner).value_or("")), 1.0)) return std::nullopt;
  const Node* mul = uses.only_reader(output_of(*add, 0), "Mul", &tail.mul_index);
  if (mul == nullptr || other_operand(*mul, output_of(*add, 0)) != x) return std::nullopt;
  const Node* half = uses.only_reader(output_of(*mul, 0), "Mul", &tail.half_index);
  if (half == nullptr || !exactly(scalar(other_operand(*half, output_of(*mul, 0)).value_or("")), 0.5)) {
    return std::nullopt;
  }
  return tail;
}

// The rewrites, each from the node it starts at (by index); a match is added to `found`.
// A match function looks only at the model as read and never changes it.
using MatchFunction = void (*)(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar,
                               int start_index, Patterns& found);

void match_gelu_erf(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int erf_index,
                    Patterns& found);
void match_gelu_tanh(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int tanh_index,
                     Patterns& found);
void match_layer_norm(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int div_index,
                      Patterns& found);
void match_silu(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int sigmoid_index,
                Patterns& found);
void match_conv_batch_norm(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int norm_index,
                           Patterns& found);
void match_rms_norm(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int pow_index,
                    Patterns& found);

}  // namespace vok_onnx::detail
