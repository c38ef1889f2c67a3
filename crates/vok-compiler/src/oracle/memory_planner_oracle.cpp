/*
 * Plans tensor memory by direct search: items are taken in placement order, and on each of an
 * item's tiles the address rises from the data base until no block alive at the same time is in
 * the way. Every attempt rescans all blocks already on that tile. Tiles are searched
 * independently, so one tensor may get different addresses on different tiles. The first error
 * abandons the whole plan.
 */
#include "oracle/memory_planner_oracle.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/memory_planner.hpp"
#include "memory_planner_internal.hpp"

namespace vok_compiler::tests {

Result<std::vector<Allocation>> plan_memory_oracle(const Graph& graph,
                                                   std::span<const Layout> layouts,
                                                   std::span<const Phase> phases,
                                                   const CompilerOptions& options) {
  // Has to run first, because the layouts are indexed by tensor id below without a bounds check.
  if (auto checked = internal::check_planner_input(graph, layouts, phases); !checked) {
    return std::unexpected(checked.error());
  }
  const std::vector<internal::Lifetime> live = internal::tensor_lifetimes(graph, phases);

  const internal::PlacementOrder order =
      internal::placement_order(graph, layouts, phases, live, plans_received_pieces(options));

  // Holds positions in the result rather than pointers, which would dangle when the vector grows.
  std::map<std::uint16_t, std::vector<std::size_t>> by_tile;
  std::vector<Allocation> result;
  for (const internal::PlacementItem& item : order.items) {
    const Tensor& tensor = graph.tensors[item.tensor.value];
    const Layout& layout = layouts[tensor.id.value];
    const Result<std::uint32_t> size = internal::block_size(tensor, layout);
    if (!size) return std::unexpected(size.error());
    const internal::Lifetime lifetime = item.life;
    for (const std::uint16_t tile : item.tiles) {
      std::vector<std::size_t>& existing = by_tile[tile];
      std::uint64_t address = options.data_base;
      for (;;) {
        if (address + *size >= internal::kAddressSpace) {
          return std::unexpected(internal::address_overflow());
        }
        const auto conflict = std::ranges::find_if(existing, [&](std::size_t index) {
          const Allocation& block = result[index];
          return lifetimes_overlap(lifetime.from, lifetime.until, block.live_from,
                                   block.live_until) &&
                 address < std::uint64_t{block.address} + block.size &&
                 block.address < address + *size;
        });
        if (conflict == existing.end()) break;
        const Allocation& block = result[*conflict];
        // Any address below this block's end would still overlap it, so the jump skips no fit.
        // With alignment 16, a block at 100 of size 20 moves the search to 128. The address rises
        // each time, so the loop ends.
        address = align_up(std::uint64_t{block.address} + block.size, layout.alignment);
      }
      // A block may end exactly at the data limit.
      if (address + *size > options.data_limit) {
        return std::unexpected(internal::data_limit_exceeded(tile, tensor.name));
      }
      existing.push_back(result.size());
      result.push_back(Allocation{tensor.id, tile, static_cast<std::uint32_t>(address), *size,
                                  lifetime.from, lifetime.until});
    }
  }
  return result;
}

}  // namespace vok_compiler::tests
