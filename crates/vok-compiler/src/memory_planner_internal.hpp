// Pieces of the memory planner that the planner and its straightforward test oracle
// share: the input check, the lifetimes, the block size and the planner's errors. Not
// part of the public interface; only the planner, its tests and the benchmarks use it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vok_compiler/checked_arithmetic.hpp"  // align_up
#include "vok_compiler/graph.hpp"
#include "vok_compiler/schedule.hpp"

namespace vok_compiler::internal {

// One past the largest 32-bit address: a block must end below it.
inline constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// The closed phase interval a tensor's blocks stay reserved for; until >= from.
struct Lifetime {
  std::uint64_t from = 0;
  std::uint64_t until = 0;
};

// Graph "invalid planner input" when a tensor's id is not its position, a layout is
// missing, has no tiles or a zero alignment, or a phase or output names an op or tensor
// that does not exist.
[[nodiscard]] Result<void> check_planner_input(const Graph& graph, std::span<const Layout> layouts,
                                               std::span<const Phase> phases);

// Entry i is the lifetime of TensorId(i): from the first phase that writes or reads the
// tensor (0 when no phase writes it) to the last phase that writes or reads it (the
// number of phases for a graph output), so it covers every phase that touches it.
// Precondition: check_planner_input passed.
[[nodiscard]] std::vector<Lifetime> tensor_lifetimes(const Graph& graph,
                                                     std::span<const Phase> phases);

// One step of placement: a block of `tensor`'s tile share on each of `tiles`, live over
// `life`. Either the tensor's own layout or pieces exchanges deliver.
struct PlacementItem {
  TensorId tensor;
  std::span<const std::uint16_t> tiles;
  Lifetime life;
  // A range an exact exchange delivers: its byte length and the tensor byte it starts
  // at; the block is that length raised to the alignment.
  std::optional<std::uint32_t> bytes = std::nullopt;
  std::optional<std::uint64_t> offset = std::nullopt;
};

// Everything the planner places, in placement order. The items of received pieces point
// into `received_tiles`, so the order must not be copied (moving keeps the spans valid).
struct PlacementOrder {
  std::vector<PlacementItem> items;
  std::vector<std::uint16_t> received_tiles;

  PlacementOrder() = default;
  PlacementOrder(PlacementOrder&&) = default;
  PlacementOrder& operator=(PlacementOrder&&) = default;
  PlacementOrder(const PlacementOrder&) = delete;
  PlacementOrder& operator=(const PlacementOrder&) = delete;
};

// The placement order: every tensor's own layout, in graph order; with `received`, also
// the pieces that exchanges deliver. A piece (tensor t arriving on tile d at exchange
// phase p) lives from p to the last compute phase on d that reads t before the next
// exchange delivers t to d again (p itself when none reads it). The pieces of one
// exchange, in transfer order, with consecutive pieces of one tensor and one lifetime
// forming one item, go right before the first tensor in graph order whose own lifetime
// begins after p (at the end when none does), so that lifetimes mostly begin in the
// order they are placed. With `exact`, every transfer's range is a piece of its own,
// with its length and offset. Precondition: check_planner_input passed; `live` is
// tensor_lifetimes.
[[nodiscard]] PlacementOrder placement_order(const Graph& graph, std::span<const Layout> layouts,
                                             std::span<const Phase> phases,
                                             std::span<const Lifetime> live, bool received, bool exact = false);

// The tensor's share on one tile of `layout` raised to the layout's alignment; Memory
// "tile share too large for tensor {name}" when that needs 32 or more bits.
[[nodiscard]] Result<std::uint32_t> block_size(const Tensor& tensor, const Layout& layout);

// Memory "address overflow".
[[nodiscard]] CompileError address_overflow();

// Memory "tile {tile} exceeds data limit allocating {name}".
[[nodiscard]] CompileError data_limit_exceeded(std::uint16_t tile, std::string_view name);

// A failed plan: the error plan_memory returns and, when a block would end past
// data_limit (the window's own failure, which a wider window may cure), the tile the
// block was for.
struct PlanFailure {
  CompileError error;
  std::optional<std::uint16_t> window_tile = std::nullopt;
};

// plan_memory, failing with a PlanFailure.
[[nodiscard]] std::expected<std::vector<Allocation>, PlanFailure> plan_memory_detailed(
    const Graph& graph, std::span<const Layout> layouts, std::span<const Phase> phases,
    const CompilerOptions& options);

}  // namespace vok_compiler::internal
