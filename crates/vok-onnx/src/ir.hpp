// The importer's own form of a model graph: its nodes (operator, domain, a unique name,
// the values read and written, attributes), the values it declares at its edges, and its
// constants (initializers by name). It is read once from the parsed file, the nodes moved
// out of the file's message, and from then on the rewrites and lowerings see only this:
// a pattern rewrite replaces the nodes it matched by one fused node (see patterns.hpp),
// and the lowering table maps each node, fused or not, to graph operations.
//
// Names: every node's name is unique and stable before anything reads it. A node keeps a
// name no earlier node has; an unnamed node is called "{operator}#{position}" and a
// repeated name becomes "{name}#{position}", with its position in the file's node list
// (and ".2", ".3"... in the rare case that is taken too). A fused node takes the name of
// the pattern's last node.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vok_onnx::detail {

// The default domain may be written "" or "ai.onnx".
inline bool default_domain_name(const std::string& domain) { return domain.empty() || domain == "ai.onnx"; }

// What a pattern rewrite found: the fused node computes `kind` of the value `input` (its
// first input).
struct Fused {
  enum class Kind : std::uint8_t { Gelu, LayerNorm, GeluErf, Silu, ConvBatchNorm, RmsNorm };  // Gelu: the tanh form
  Kind kind = Kind::Gelu;
  std::string input;       // the value the pattern starts from
  std::string name;        // the graph name of the fused operation
  float epsilon = 0;       // LayerNorm, RmsNorm and ConvBatchNorm
  std::int64_t axis = -1;  // LayerNorm and RmsNorm only: the reduced axis as the model gives it
};

// The domain of fused nodes: no model file can hold it with a meaning of its own, since
// a node of it is refused as unsupported when read from a file.
inline constexpr const char* kFusedDomain = "vok.fused";

// One node. The accessors read as the file's node does, so that a lowering reads the
// node it maps the same way whatever made it.
class Node {
 public:
  Node() = default;
  // Moves the node's strings and attributes out of `proto`.
  static Node take(onnx::NodeProto&& proto);
  // A fused node over `parts` (the matched nodes, in file order, the last the pattern's
  // end): it reads every value the parts read and none of them write, `fused.input`
  // first, and writes what the last part writes.
  static Node fuse(std::vector<Node> parts, Fused fused);

  [[nodiscard]] const std::string& op_type() const { return op_; }
  [[nodiscard]] const std::string& domain() const { return domain_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::string& input(int index) const { return inputs_[static_cast<std::size_t>(index)]; }
  [[nodiscard]] int input_size() const { return static_cast<int>(inputs_.size()); }
  [[nodiscard]] const std::vector<std::string>& input() const { return inputs_; }
  [[nodiscard]] const std::string& output(int index) const { return outputs_[static_cast<std::size_t>(index)]; }
  [[nodiscard]] int output_size() const { return static_cast<int>(outputs_.size()); }
  [[nodiscard]] const std::vector<std::string>& output() const { return outputs_; }
  [[nodiscard]] const std::vector<onnx::AttributeProto>& attribute() const { return attributes_; }
  // The pattern of a fused node, and the nodes it replaced; nothing for a node of the file.
  [[nodiscard]] const Fused* fused() const { return fused_ ? &*fused_ : nullptr; }
  [[nodiscard]] std::span<const Node> parts() const { return parts_; }

  void set_name(std::string name) { name_ = std::move(name); }

 private:
  std::string op_;
  std::string domain_;
  std::string name_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::vector<onnx::AttributeProto> attributes_;
  std::optional<Fused> fused_;
  std::vector<Node> parts_;
};

// The model's graph. Its edges (inputs and outputs) and initializers stay in the parsed
// file, which outlives it: the initializers' bytes are what the weights are views of.
class ModelGraph {
 public:
  // Takes the nodes out of `graph` (its node list is left empty) and names them.
  static ModelGraph take(onnx::GraphProto& graph);

  [[nodiscard]] const Node& node(int index) const { return nodes_[static_cast<std::size_t>(index)]; }
  [[nodiscard]] int node_size() const { return static_cast<int>(nodes_.size()); }
  [[nodiscard]] const std::vector<Node>& nodes() const { return nodes_; }
  [[nodiscard]] std::span<const onnx::ValueInfoProto* const> inputs() const { return inputs_; }
  [[nodiscard]] std::span<const onnx::ValueInfoProto* const> outputs() const { return outputs_; }
  [[nodiscard]] const std::map<std::string, onnx::TensorProto*>& initializers() const { return initializers_; }

  // Replaces the nodes at `inner` and `end` (the pattern's last node) by one fused node
  // at the place of the latest of them. Indices of other nodes stay valid until `compact`.
  void fuse(std::span<const int> inner, int end, const Fused& fused);
  // Drops the places the fused nodes' parts left.
  void compact();

 private:
  void name_nodes();

  std::vector<Node> nodes_;
  std::vector<bool> removed_;
  std::vector<const onnx::ValueInfoProto*> inputs_;
  std::vector<const onnx::ValueInfoProto*> outputs_;
  std::map<std::string, onnx::TensorProto*> initializers_;
};

}  // namespace vok_onnx::detail
