// The memory planner: one block per (tensor, tile of its layout), first fit by lowest
// address among blocks whose lifetimes overlap, inside [data_base, data_limit).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

// Places every tensor share and returns the allocations, by tensor in graph order, then
// by tile in layout order.
//
// Received pieces, when plans_received_pieces(options): every piece an exchange copies
// gets a block of the tensor's block size on the destination tile too, live from the
// exchange phase to the last compute phase on that tile that reads the tensor before the
// next exchange delivers it there again (the exchange phase alone when none reads it).
// The pieces of one exchange are placed, in transfer order, right before the first
// tensor in graph order whose own lifetime begins after the exchange (after every tensor
// when none does), so their allocations stand there in the list too. A tile may then
// hold several blocks of one tensor: its own share and pieces it receives.
//
// Lifetimes: a tensor lives from the first phase that writes or reads it (0 when no
// compute phase writes it) to the last phase that writes or reads it, exchanges
// included (0 when none does); a graph output lives to phases.size(). So a block is
// reserved at every phase that touches its tensor, even in a phase list that reads a
// tensor before writing it, and a tensor written but never read lives while written.
//
// Block size: the tensor's tile share raised to a multiple of the layout's alignment.
// Address: the lowest s that is data_base or an aligned address above it such that
// [s, s + size) meets no block on that tile whose lifetime overlaps.
//
// Errors:
//   Memory "tile share too large for tensor {name}"   the aligned share needs 32+ bits
//   Memory "address overflow"                         the lowest start + size, or an
//                                                     aligned start, passes 2^32
//   Memory "tile {tile} exceeds data limit allocating {name}"
//   Graph  "invalid planner input"                    a tensor's id is not its position,
//                                                     layouts do not match the tensors
//                                                     (missing, empty tile list, zero
//                                                     alignment) or a phase names an op
//                                                     or tensor that does not exist
[[nodiscard]] Result<std::vector<Allocation>> plan_memory(const Graph& graph,
                                                          std::span<const Layout> layouts,
                                                          std::span<const Phase> phases,
                                                          const CompilerOptions& options);

// True when the closed intervals [a_start, a_end] and [b_start, b_end] meet; intervals
// that only touch at one phase overlap.
[[nodiscard]] constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end,
                                               std::uint64_t b_start, std::uint64_t b_end) {
  return a_start <= b_end && b_start <= a_end;
}

// The smallest multiple of `alignment` not below `value`. Precondition: alignment > 0
// and the result fits 32 bits; an alignment of 0 returns `value` unchanged and a result
// beyond 32 bits keeps its low 32 bits. The planner itself never relies on either.
[[nodiscard]] std::uint32_t align_u32(std::uint32_t value, std::uint32_t alignment);

}  // namespace vok_compiler
