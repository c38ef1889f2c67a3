// The node patterns that the importer rewrites as a whole before it maps nodes one by
// one: the erf and tanh forms of GELU, the decomposed layer normalisation and SiLU. Each is
// found by one small function that matches the node kinds and constant operands it
// needs and checks that no node outside the pattern reads its inner results.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <onnx/onnx_pb.h>

namespace vok_onnx::detail {

// One matched pattern: the node it ends at computes `kind` of the value `input`.
struct Fused {
  enum class Kind : std::uint8_t { Gelu, LayerNorm, GeluErf, Silu, ConvBatchNorm, RmsNorm };  // Gelu: the tanh form
  Kind kind = Kind::Gelu;
  std::string input;   // the value the pattern starts from
  std::string name;    // the graph name of the fused operation
  float epsilon = 0;   // LayerNorm and RmsNorm only
  std::int64_t axis = -1;  // LayerNorm and RmsNorm only: the reduced axis as the model gives it
  int first = -1;          // ConvBatchNorm only: the index of the Conv node
};

struct Patterns {
  std::set<int> inner;          // nodes folded into a pattern that ends elsewhere
  std::map<int, Fused> ends;    // node index -> the pattern that ends there
};

// The value of a scalar constant (a one-element float tensor from an initializer or a
// Constant node) named `name`, or nothing.
using ScalarOf = std::function<std::optional<float>(const std::string& name)>;

// Finds every pattern of `graph` that the rewrites of the table in patterns.cpp match,
// except those of the rewrites named in `disabled` (their nodes are then mapped one by
// one). Patterns never overlap.
[[nodiscard]] Patterns find_patterns(const onnx::GraphProto& graph, const ScalarOf& scalar,
                                     const std::set<std::string, std::less<>>& disabled = {});

// The names of the pattern rewrites, in the order they are tried at a node.
[[nodiscard]] std::vector<std::string_view> pattern_rewrite_names();

}  // namespace vok_onnx::detail
