/*
 * Turns a parsed graph message into nodes the importer owns, then lets matched groups of nodes be
 * collapsed in place. Taking the graph moves the nodes out and names them, while edges and
 * initializers are kept as pointers into the message. Each fusion leaves flagged holes in the node
 * list rather than shifting it, so several can run on the same indices before compaction closes
 * the holes and renumbers what follows them.
 */
#include "ir.hpp"

#include <algorithm>
#include <unordered_set>

namespace vok_onnx::detail {

Node Node::take(onnx::NodeProto&& proto) {
  Node node;
  node.op_ = std::move(*proto.mutable_op_type());
  node.domain_ = std::move(*proto.mutable_domain());
  node.name_ = std::move(*proto.mutable_name());
  node.inputs_.reserve(static_cast<std::size_t>(proto.input_size()));
  for (std::string& input : *proto.mutable_input()) node.inputs_.push_back(std::move(input));
  node.outputs_.reserve(static_cast<std::size_t>(proto.output_size()));
  for (std::string& output : *proto.mutable_output()) node.outputs_.push_back(std::move(output));
  node.attributes_.reserve(static_cast<std::size_t>(proto.attribute_size()));
  for (onnx::AttributeProto& attribute : *proto.mutable_attribute()) node.attributes_.push_back(std::move(attribute));
  return node;
}

// Outputs of earlier parts are not carried over, so nothing outside the pattern may still read
// them. Attributes stay reachable only through the parts.
Node Node::fuse(std::vector<Node> parts, Fused fused) {
  Node node;
  node.op_ = parts.back().op_;
  node.domain_ = kFusedDomain;
  node.name_ = parts.back().name_;
  node.outputs_ = parts.back().outputs_;
  std::unordered_set<std::string> written;
  for (const Node& part : parts) written.insert(part.outputs_.begin(), part.outputs_.end());
  node.inputs_.push_back(fused.input);
  std::unordered_set<std::string> listed{fused.input};
  for (const Node& part : parts) {
    for (const std::string& input : part.inputs_) {
      // An empty name marks an omitted optional input. The insert keeps the first mention of each
      // outside value, so a value read by two parts is listed once.
      if (!input.empty() && !written.contains(input) && listed.insert(input).second) node.inputs_.push_back(input);
    }
  }
  node.fused_ = std::move(fused);
  node.parts_ = std::move(parts);
  return node;
}

ModelGraph ModelGraph::take(onnx::GraphProto& graph) {
  ModelGraph result;
  result.nodes_.reserve(static_cast<std::size_t>(graph.node_size()));
  for (onnx::NodeProto& node : *graph.mutable_node()) result.nodes_.push_back(Node::take(std::move(node)));
  graph.clear_node();
  for (const onnx::ValueInfoProto& input : graph.input()) result.inputs_.push_back(&input);
  for (const onnx::ValueInfoProto& output : graph.output()) result.outputs_.push_back(&output);
  for (onnx::TensorProto& initializer : *graph.mutable_initializer()) {
    // If two initializers share a name, emplace keeps the first.
    result.initializers_.emplace(initializer.name(), &initializer);
  }
  result.removed_.assign(result.nodes_.size(), false);
  result.name_nodes();
  return result;
}

void ModelGraph::name_nodes() {
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    if (!node.name().empty() && seen.insert(node.name()).second) continue;
    const std::string base = (node.name().empty() ? node.op_type() : node.name()) + "#" + std::to_string(i);
    std::string name = base;
    // Names "a#2", "a", "a" end as "a#2", "a", "a#2.2": the third node's base "a#2" is already
    // taken.
    for (std::uint64_t k = 2; !seen.insert(name).second; ++k) name = base + "." + std::to_string(k);
    node.set_name(name);
  }
}

void ModelGraph::fuse(std::span<const int> inner, int end, const Fused& fused) {
  std::vector<int> indices(inner.begin(), inner.end());
  std::sort(indices.begin(), indices.end());
  // Added after the sort because Node::fuse takes name and outputs from the last part, even when
  // an inner node sits later. With inner {7, 3} and end 5, the parts are 3, 7, 5 and the fused
  // node lands at 7.
  indices.push_back(end);
  std::vector<Node> parts;
  parts.reserve(indices.size());
  for (const int index : indices) {
    parts.push_back(std::move(nodes_[static_cast<std::size_t>(index)]));
    removed_[static_cast<std::size_t>(index)] = true;
  }
  const auto place = static_cast<std::size_t>(*std::max_element(indices.begin(), indices.end()));
  nodes_[place] = Node::fuse(std::move(parts), fused);
  removed_[place] = false;
}

void ModelGraph::compact() {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (removed_[i]) continue;
    // The guard avoids moving a node onto itself before the first hole.
    if (kept != i) nodes_[kept] = std::move(nodes_[i]);
    ++kept;
  }
  nodes_.resize(kept);
  removed_.assign(kept, false);
}

}  // namespace vok_onnx::detail
