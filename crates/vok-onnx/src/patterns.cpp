#include "patterns.hpp"

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// The order rules. Nodes are visited once, in file order; at each node the rewrite that
// starts at its operator is tried (Erf: the erf form of GELU, Tanh: the tanh form, Div:
// the decomposed layer normalisation, Sigmoid: SiLU as x * Sigmoid(x)). A match that shares a node with an earlier one is
// dropped, so of two overlapping patterns the one whose starting node comes first wins.
// Every rewrite matches the model as read, never another rewrite's result, so this one
// pass is already the fixed point. Each lookup is a hash lookup (`Uses`) and each match
// looks at a bounded number of nodes, so the search is linear in the model's size.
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
    if (node.op_type() == "Sigmoid") match_silu(graph, uses, scalar, i, candidate);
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
