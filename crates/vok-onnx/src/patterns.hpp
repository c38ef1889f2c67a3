// The node patterns that the importer rewrites as a whole before it maps nodes one by
// one: the erf and tanh forms of GELU, the decomposed layer and RMS normalisations, SiLU
// and a batch normalisation of a convolution. Each is found by one small function that
// matches the node kinds and constant operands it needs and checks that no node outside
// the pattern reads its inner results; applying it replaces the pattern's nodes in the
// importer's graph by one fused node, which the lowering table maps like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ir.hpp"

namespace vok_onnx::detail {

struct Patterns {
  std::set<int> inner;                    // nodes folded into a pattern that ends elsewhere
  std::map<int, Fused> ends;              // node index -> the pattern that ends there
  std::map<int, std::vector<int>> parts;  // node index -> the inner nodes of the pattern ending there
};

// The value of a scalar constant (a one-element float tensor from an initializer or a
// Constant node) named `name`, or nothing.
using ScalarOf = std::function<std::optional<float>(const std::string& name)>;

// Finds every pattern of `graph` that the rewrites of the table in patterns.cpp match,
// except those of the rewrites named in `disabled` (their nodes are then mapped one by
// one). Patterns never overlap.
[[nodiscard]] Patterns find_patterns(const ModelGraph& graph, const ScalarOf& scalar,
                                     const std::set<std::string, std::less<>>& disabled = {});

// Finds the patterns and applies them: each pattern's nodes become one fused node (see
// `ModelGraph::fuse`). Returns how many patterns were applied.
std::size_t rewrite_patterns(ModelGraph& graph, const ScalarOf& scalar,
                             const std::set<std::string, std::less<>>& disabled = {});

// The names of the pattern rewrites, in the order they are tried at a node.
[[nodiscard]] std::vector<std::string_view> pattern_rewrite_names();

}  // namespace vok_onnx::detail
