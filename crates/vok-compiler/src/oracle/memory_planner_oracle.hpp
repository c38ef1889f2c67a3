// The straightforward memory planner, kept beside the tests as the oracle that the fast
// planner is checked against, and measured beside it by the benchmarks.
#pragma once

#include <span>
#include <vector>

#include "vok_compiler/graph.hpp"
#include "vok_compiler/schedule.hpp"

namespace vok_compiler::tests {

// Same contract as plan_memory. Places every block by scanning all blocks already on
// its tile, in placement order, for the first conflict, moving past it and scanning
// again from the first block until no block conflicts.
[[nodiscard]] Result<std::vector<Allocation>> plan_memory_oracle(const Graph& graph,
                                                                 std::span<const Layout> layouts,
                                                                 std::span<const Phase> phases,
                                                                 const CompilerOptions& options);

}  // namespace vok_compiler::tests
