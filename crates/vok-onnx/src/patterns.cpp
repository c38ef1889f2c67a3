#include "patterns.hpp"

#include <array>
#include <deque>
#include <unordered_map>

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

namespace {

// ---- Adding a pattern rewrite -------------------------------------------------------------
// A rewrite that replaces a group of nodes by one graph operation is one file in rewrites/
// holding its match function (see rewrite.hpp: it looks at the model through `Uses` and
// the `scalar` lookup, checks every constant exactly and that no node outside the pattern
// reads an inner value, and records the pattern in `found`), its declaration in
// rewrite.hpp, its source in CMakeLists.txt, one line in the table below (its name, the
// operator it starts at) and, when it ends in a new kind of operation, a `Fused::Kind` and
// its line in the importer's table of fused lowerings. Its tests go in rewrites_test.cpp: the positive case
// and a table of near misses that must be left alone.
//
// ---- The order rules ------------------------------------------------------------------------
// 1. The worklist holds every node once, in file order; a node is taken from the front.
// 2. At a node, the rewrites that start at its operator are tried in table order; the
//    first whose match shares no node with an accepted pattern wins, so of two
//    overlapping patterns the one whose starting node comes first in the file wins, and
//    at one node the earlier table line wins.
// 3. Nodes of another domain, and nodes already inside an accepted pattern, start
//    nothing.
// 4. Every rewrite matches the model as read, never another rewrite's result, and a
//    refused or overlapping match changes nothing: so nothing is ever put back on the
//    worklist and the single pass over it is the fixed point. A rewrite that matched
//    another's result would put the readers of that result back on the worklist.
// Each lookup is a hash lookup (`Uses`) and each match looks at a bounded number of
// nodes, so the search is linear in the model's size (30,000 Div+Erf pairs included).
struct PatternRewrite {
  std::string_view name;
  std::string_view starts_at;  // the operator of the node the match starts from
  MatchFunction match;
};

constexpr std::array<PatternRewrite, 6> kPatternRewrites = {{
    {"gelu_erf", "Erf", &match_gelu_erf},
    {"gelu_tanh", "Tanh", &match_gelu_tanh},
    {"layer_norm", "Div", &match_layer_norm},
    {"silu", "Sigmoid", &match_silu},
    {"conv_batch_norm", "BatchNormalization", &match_conv_batch_norm},
    {"rms_norm", "Pow", &match_rms_norm},
}};

bool overlaps(const Patterns& found, const Patterns& candidate) {
  for (const int index : candidate.inner) {
    if (found.inner.contains(index) || found.ends.contains(index)) return true;
  }
  for (const auto& entry : candidate.ends) {
    if (found.inner.contains(entry.first) || found.ends.contains(entry.first)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> pattern_rewrite_names() {
  std::vector<std::string_view> names;
  for (const PatternRewrite& rewrite : kPatternRewrites) names.push_back(rewrite.name);
  return names;
}

Patterns find_patterns(const ModelGraph& graph, const ScalarOf& scalar,
                       const std::set<std::string, std::less<>>& disabled) {
  // The rewrites by the operator they start at, in table order.
  std::unordered_map<std::string_view, std::vector<const PatternRewrite*>> by_operator;
  for (const PatternRewrite& rewrite : kPatternRewrites) {
    if (!disabled.contains(rewrite.name)) by_operator[rewrite.starts_at].push_back(&rewrite);
  }
  Patterns found;
  if (by_operator.empty()) return found;
  const Uses uses(graph);
  std::deque<int> worklist;
  for (int i = 0; i < graph.node_size(); ++i) worklist.push_back(i);
  while (!worklist.empty()) {
    const int i = worklist.front();
    worklist.pop_front();
    const Node& node = graph.node(i);
    if (!default_domain(node) || found.inner.contains(i) || found.ends.contains(i)) continue;
    const auto rewrites = by_operator.find(node.op_type());
    if (rewrites == by_operator.end()) continue;
    for (const PatternRewrite* rewrite : rewrites->second) {
      Patterns candidate;
      rewrite->match(graph, uses, scalar, i, candidate);
      if (candidate.ends.empty() || overlaps(found, candidate)) continue;
      found.inner.insert(candidate.inner.begin(), candidate.inner.end());
      found.ends.insert(candidate.ends.begin(), candidate.ends.end());
      found.parts[candidate.ends.begin()->first].assign(candidate.inner.begin(), candidate.inner.end());
      break;
    }
  }
  return found;
}

std::size_t rewrite_patterns(ModelGraph& graph, const ScalarOf& scalar,
                             const std::set<std::string, std::less<>>& disabled) {
  const Patterns found = find_patterns(graph, scalar, disabled);
  for (const auto& [end, fused] : found.ends) graph.fuse(found.parts.at(end), end, fused);
  graph.compact();
  return found.ends.size();
}

}  // namespace vok_onnx::detail
