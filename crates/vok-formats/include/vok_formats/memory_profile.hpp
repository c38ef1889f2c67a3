// How much of each tile's memory a schedule keeps live, phase by phase, and the least
// any memory plan could use: at every phase the blocks live on a tile need their sizes
// added up, so the largest such sum is a lower bound for that tile's peak.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <vok_compiler/lib.hpp>

namespace vok_formats {

// From `phase` on, until the next step, `bytes` are live on the tile.
struct LiveStep {
  std::uint64_t phase = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const LiveStep&, const LiveStep&) = default;
};

struct TileMemory {
  std::uint32_t peak = 0;          // highest block end - data_base (Schedule::peak_sram)
  std::uint64_t lower_bound = 0;   // largest sum of block sizes live at one phase
  std::uint64_t blocks = 0;        // allocations on the tile
  std::vector<LiveStep> steps;     // live bytes from phase 0 on; the last step is 0 bytes
};

// The blocks' phases, as drawn and counted: [live_from, max(live_from, live_until)], so a
// block written but never read still counts in the phase that writes it.
[[nodiscard]] inline std::uint64_t last_live_phase(const vok_compiler::Allocation& block) {
  return block.live_until < block.live_from ? block.live_from : block.live_until;
}

// Every tile with at least one allocation, in ascending tile order.
[[nodiscard]] std::map<std::uint16_t, TileMemory> memory_profile(
    const vok_compiler::Schedule& schedule);

// The tile with the highest peak (the lowest such tile on a tie), or nothing when the
// schedule has no allocations.
[[nodiscard]] std::optional<std::uint16_t> busiest_tile(const vok_compiler::Schedule& schedule);

}  // namespace vok_formats
