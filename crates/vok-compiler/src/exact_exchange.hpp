// The exchanges of exact schedules. Not part of the public interface.
#pragma once

#include <span>
#include <vector>

#include "vok_compiler/graph.hpp"
#include "vok_compiler/schedule.hpp"

namespace vok_compiler::internal {

// Fills in what each command of `compute` (one per tile of op's output layout, in layout
// order) computes and reads (partition.hpp), and returns the transfers that bring every
// tile what its command reads and its own shares do not hold: for each distinct input in
// op order and each range missing on the tile, one transfer from each tile whose share
// holds part of it, with the range's byte offset. Commands in layout order, then inputs,
// then ranges in ascending order. Memory "tile share too large for tensor {name}" when a
// range needs 32 or more bits of bytes.
[[nodiscard]] Result<std::vector<Transfer>> exact_exchange(const Graph& graph, const Op& op,
                                                           std::span<const Layout> layouts, Compute& compute);

// The transfers of exact_exchange for commands whose computes and reads are filled in
// (a step of a product split into steps records its step's reads).
[[nodiscard]] Result<std::vector<Transfer>> exact_transfers(const Graph& graph, const Op& op,
                                                            std::span<const Layout> layouts, const Compute& compute);

}  // namespace vok_compiler::internal
