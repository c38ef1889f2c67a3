// The compile driver with its memory planner as a parameter, so that the benchmarks can
// run the same driver with the straightforward planner. Not part of the public interface.
#pragma once

#include <span>
#include <vector>

#include "vok_compiler/graph.hpp"
#include "vok_compiler/schedule.hpp"

namespace vok_compiler::internal {

// A function with the contract of plan_memory.
using MemoryPlanner = Result<std::vector<Allocation>> (*)(const Graph&, std::span<const Layout>,
                                                           std::span<const Phase>,
                                                           const CompilerOptions&);

// compile(graph, options) with `planner` in place of plan_memory.
[[nodiscard]] Result<Schedule> compile_with_planner(const Graph& graph, const CompilerOptions& options,
                                                    MemoryPlanner planner);

}  // namespace vok_compiler::internal
