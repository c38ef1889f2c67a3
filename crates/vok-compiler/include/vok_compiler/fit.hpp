// How a graph fits the tiles: the memory figures of one compilation, what a tile needs
// at its busiest moment, and the search for the smallest tile count that fits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

// A block live on a tile at a given phase: its tensor and its size.
struct LiveBlock {
  TensorId tensor;
  std::uint32_t size = 0;

  friend bool operator==(const LiveBlock&, const LiveBlock&) = default;
};

// What one tile needs at its busiest moment under one plan.
struct TileNeed {
  std::uint16_t tile = 0;
  std::uint64_t phase = 0;  // the first phase at which the tile's highest block is live
  std::uint64_t bytes = 0;  // that block's end above data_base: what the window must hold
  std::vector<LiveBlock> largest;  // up to 3 blocks live there then, largest first (ties:
                                   // lower tensor id first)

  friend bool operator==(const TileNeed&, const TileNeed&) = default;
};

// The memory figures of a graph compiled at one tile count. When the window is too small,
// the figures are those of the same compilation with the window reaching up to the top of
// the 32-bit address space, and `fits` is false.
struct MemoryFigures {
  std::uint16_t tile_count = 0;
  bool fits = false;
  std::uint64_t highest_peak = 0;  // the highest peak_sram value
  std::uint64_t median_peak = 0;   // the lower median over all tile_count tiles, a tile
                                   // without blocks counting 0
  std::uint64_t balance_bound = 0; // perfect-balance bound (balance_bound below)
  TileNeed busiest;                // the tile with the highest peak (lowest number on ties)

  friend bool operator==(const MemoryFigures&, const MemoryFigures&) = default;
};

// The least any placement of the schedule's blocks could give its busiest tile: over all
// phases, the bytes of the blocks live at that phase summed over every tile, divided by
// the tile count and rounded up. It ignores that blocks are indivisible and that
// addresses fragment, so no plan of these blocks has a highest peak below it.
[[nodiscard]] std::uint64_t balance_bound(const Schedule& schedule);

// The need of `tile` under `schedule`. Precondition: the tile holds a block.
[[nodiscard]] TileNeed tile_need(const Schedule& schedule, std::uint16_t tile,
                                 const CompilerOptions& options);

// Compiles `graph` with `options` and gives its memory figures; when planning fails for
// the window, compiles once more with the window widened (data_limit 2^32 - 1, products
// keeping the steps the true window gives them) for them.
// Errors: every compile error except the window's own, unchanged (a graph error, or a
// Memory error that the widened window does not cure).
[[nodiscard]] Result<MemoryFigures> memory_figures(const Graph& graph, const CompilerOptions& options);

// "tile {tile} needs {bytes} bytes at phase {phase} against a window of {window} bytes
// (largest live there: {name} {size} bytes, ...)", the names those of `graph`'s tensors
// (the part in parentheses only when `need` lists blocks).
[[nodiscard]] std::string describe_tile_need(const Graph& graph, const TileNeed& need, std::uint64_t window);

// A Memory error of compile explained: "tile {tile} needs {bytes} bytes at phase {phase}
// against a window of {window} bytes (largest live there: {name} {size} bytes, ...)" for
// the tile the error names, from the compilation with the window widened. Nothing when
// the error names no tile or the widened compilation fails too.
[[nodiscard]] std::optional<std::string> explain_memory_error(const Graph& graph,
                                                              const CompilerOptions& options,
                                                              const CompileError& error);

// The answer of fit().
struct FitResult {
  // The smallest tile count the search found to fit; nothing when 65,535 tiles do not.
  std::optional<std::uint16_t> tile_count;
  // The figures at that tile count, or at 65,535 tiles when nothing fits.
  MemoryFigures figures;
  // No tile count below this can fit: the tensors no operation writes are all live at
  // the first phase and together need this many windows.
  std::uint16_t lower_bound = 1;
  // Every tile count compiled, in order, and whether it fitted.
  std::vector<std::pair<std::uint16_t, bool>> tried;
};

// Searches for the smallest tile count at which `graph` compiles within the window of
// `options` (whose tile_count is ignored). Starting at lower_bound, the tile count
// doubles until one fits (or 65,535 tiles do not), then a bisection between the last
// count that did not fit and the first that did finds a count T that fits while T - 1
// does not (or T is the lower bound). Fitting is not monotone in the tile count, so a
// count below T that the search did not try may fit too. `progress`, when given, hears
// of every compilation; a Memory error of compile counts as not fitting. Errors: a graph
// or option error of compile, unchanged, and when nothing fits, an error of
// memory_figures at 65,535 tiles.
[[nodiscard]] Result<FitResult> fit(
    const Graph& graph, const CompilerOptions& options,
    const std::function<void(std::uint16_t tile_count, bool fits)>& progress = {});

}  // namespace vok_compiler
