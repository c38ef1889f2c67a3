// The compile driver: graph and options in, a complete schedule or an error out.
#pragma once

#include <span>

#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

// Compiles `graph` for `options`, in this order, the first failure ending the call:
//   1. graph.validate()                     its error, unchanged
//   2. producers and order, which validation does not test: every tensor that names a
//      producer is that op's output ("tensor {name}: producer names no op that writes
//      it"), then, per op in graph order and per input, the input is not written by
//      this op or a later one ("op {name}: reads tensor {name} before it is written");
//      both Graph
//   3. options check                        Graph "invalid compiler options"
//   4. choose_layouts: the layout of every tensor under options.placement
//   5. per op in graph order: an Exchange phase when an input's layout differs from the
//      output's (validate_transfers' errors; Memory "tile share too large for tensor
//      {name}" when a share needs 32 or more bits), then a Compute phase with one kernel
//      command per output tile. An input listed more than once (a concat of a tensor
//      with itself) is sent once, under either placement
//   6. plan_memory                          its error, unchanged (with blocks for
//                                            received pieces when
//                                            plans_received_pieces(options))
//   7. peak_sram from the allocations
// Never returns a partial schedule. Equal inputs give equal schedules.
[[nodiscard]] Result<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// Checks the transfers of one exchange phase in order:
//   source == destination or bytes == 0     Graph "invalid exchange transfer"
//   (destination, tensor, offset) seen before  Graph "multiple sends target one tensor
//                                            region in an epoch"
[[nodiscard]] Result<void> validate_transfers(std::span<const Transfer> transfers);

}  // namespace vok_compiler
