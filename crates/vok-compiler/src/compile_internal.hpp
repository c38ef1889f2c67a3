// The compile driver with its memory planner as a parameter, so that the benchmarks can
// run the same driver with the straightforward planner, and with its failure told apart
// for fit. Not part of the public interface.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "memory_planner_internal.hpp"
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

// compile(graph, options), whose failure also says on which tile a block would end past
// data_limit when that is what failed.
[[nodiscard]] std::expected<Schedule, PlanFailure> compile_detailed(const Graph& graph,
                                                                    const CompilerOptions& options);

}  // namespace vok_compiler::internal
