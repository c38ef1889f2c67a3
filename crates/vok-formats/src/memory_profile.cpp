/*
 * Turns a schedule's allocations into the live bytes of each tile over the phases, and picks the
 * tile with the highest recorded peak. memory_profile books two size changes per block and sweeps
 * them in phase order, while busiest_tile goes by the schedule's own peak_sram and needs no sweep.
 */
#include "vok_formats/memory_profile.hpp"

#include <algorithm>

namespace vok_formats {

namespace {

// A change of live bytes on one tile: `size` starts (or stops) counting at `phase`.
struct Event {
  std::uint64_t phase = 0;
  std::int64_t delta = 0;
};

}  // namespace

std::map<std::uint16_t, TileMemory> memory_profile(const vok_compiler::Schedule& schedule) {
  std::map<std::uint16_t, TileMemory> tiles;
  std::map<std::uint16_t, std::vector<Event>> events;
  for (const vok_compiler::Allocation& block : schedule.allocations) {
    std::vector<Event>& tile_events = events[block.tile];
    tile_events.push_back({block.live_from, static_cast<std::int64_t>(block.size)});
    // A block still counts in its last live phase, so its bytes leave one phase later: 100 bytes
    // live in phases 2 to 4 give +100 at 2 and -100 at 5.
    tile_events.push_back({last_live_phase(block) + 1, -static_cast<std::int64_t>(block.size)});
    ++tiles[block.tile].blocks;
  }

  for (auto& [tile, tile_events] : events) {
    std::sort(tile_events.begin(), tile_events.end(),
              [](const Event& a, const Event& b) { return a.phase < b.phase; });
    TileMemory& memory = tiles[tile];
    const auto peak = schedule.peak_sram.find(tile);
    memory.peak = peak == schedule.peak_sram.end() ? 0 : peak->second;

    // Sweep the events in phase order; all changes at one phase make one step.
    std::int64_t live = 0;
    for (std::size_t i = 0; i < tile_events.size();) {
      const std::uint64_t phase = tile_events[i].phase;
      for (; i < tile_events.size() && tile_events[i].phase == phase; ++i) {
        live += tile_events[i].delta;
      }
      const auto bytes = static_cast<std::uint64_t>(live);
      if (memory.steps.empty() && phase > 0) memory.steps.push_back({0, 0});
      // When one block ends just as another of equal size begins, the sum stays the same and no
      // step is added.
      if (memory.steps.empty() || memory.steps.back().bytes != bytes) {
        memory.steps.push_back({phase, bytes});
      }
      memory.lower_bound = std::max(memory.lower_bound, bytes);
    }
  }
  return tiles;
}

std::optional<std::uint16_t> busiest_tile(const vok_compiler::Schedule& schedule) {
  std::optional<std::uint16_t> busiest;
  std::uint32_t highest = 0;
  for (const auto& [tile, peak] : schedule.peak_sram) {
    // The first tile is taken even if its peak is 0; on a tie the one met first stays.
    if (!busiest || peak > highest) {
      busiest = tile;
      highest = peak;
    }
  }
  return busiest;
}

}  // namespace vok_formats
